// Alertmanager's webhook notification (payload version 4) and the robot texts made of it.
//
// A notification is one group of alerts as Alertmanager sends it to a webhook receiver: the
// group's status ("firing" while any of its alerts fires, else "resolved"), the group labels in
// the order the payload gives them, the labels common to every alert, the number of alerts left
// out for the receiver's max_alerts, and the alerts with their own status, labels, "summary"
// annotation and start. Parsing takes bytes and returns a value or an error, and the texts are a
// pure function of the value, so that tests and the fuzzer call both from strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alarm/alarm_text.h"
#include "utils/error.h"

namespace gw {

// Label pairs, in the payload's order.
using LabelPairs = std::vector<std::pair<std::string, std::string>>;

struct WebhookAlert {
  bool firing = false;  // "status": "firing" (true) or "resolved"
  LabelPairs labels;
  std::string summary;    // the "summary" annotation; the other annotations are not kept
  std::string starts_at;  // "startsAt" as sent (RFC 3339), "" when missing
};

struct WebhookNotification {
  bool firing = false;  // "status"
  LabelPairs group_labels;
  LabelPairs common_labels;
  int64_t truncated = 0;  // "truncatedAlerts": alerts of the group left out of the payload
  std::vector<WebhookAlert> alerts;
};

// Parses a version-4 payload: a JSON object with "version": "4", "status" "firing" or "resolved",
// "alerts" a non-empty array of objects each with such a "status" and a "labels" object of texts,
// and, when present, "groupLabels", "commonLabels" and each alert's "annotations" objects of
// texts, "truncatedAlerts" a number. Other members are ignored. The body is read as a stream of
// events and only the members above are kept, so that a payload of many alerts costs little more
// than the labels it holds. The error says what is wrong ("not JSON", "version is not \"4\"",
// "alerts[2].labels is not an object of texts", ...), never quoting the body.
Result<WebhookNotification> ParseWebhookPayload(std::string_view body);

// The value of the first pair called name; "" when there is none.
std::string_view LabelValue(const LabelPairs& pairs, std::string_view name);

// Whether the host with this `instance` label is silent (its heartbeat has left Alertmanager).
using HostSilent = std::function<bool(std::string_view instance)>;

// The robot texts of a notification, each at most cap bytes, in order; one text unless it does not
// fit, then parts whose first lines carry "(i/k)", each whole. Every alert is named exactly once.
//   [FIRING:<n>] <alertname> <k>=<v> ...     n: the firing alerts and those Alertmanager left out
//   <k>=<v> ...                              the labels every alert shares beyond the group's
//   instance[region] -> off                  the labels in which the alerts differ (see below)
//   10.1.0.1~10.1.0.100[bj] -> 10.2.0.1~10.2.0.10
//   <count> x <summary>                      each distinct summary, most carried first
//   first started <YYYY-MM-DD HH:MM:SS>      local time
//   请及时处理                                firing texts only
// Alerts that differ in one label are one line of its values; in two, lines "<values> ->
// <values>", one per set of left values that share the same right values; a label whose value
// follows from another's is written beside it in brackets and not counted. Values are listed in
// order, IPv4 addresses (with the same port) that follow each other as "first~last". Alerts that
// differ in three labels or more are one numbered line each, with those labels. Resolved alerts
// follow under "[RESOLVED:<m>]" the same way; resolved alerts of a silent host (they expired:
// their host stopped reporting them) under "[no longer reported (host silent):<m>]" instead. A
// resolved notification starts with "[RESOLVED:<m>]" (or, when every alert is of a silent host,
// the other) and has no closing line. Labels and summaries are written through OneLine.
std::vector<std::string> NotificationTexts(const WebhookNotification& n,
                                           const HostSilent& silent = {},
                                           size_t cap = kMaxAlarmBytes);

}  // namespace gw
