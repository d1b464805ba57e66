// The robot texts of an Alertmanager notification (webhook_payload.h): the status line, the labels
// the alerts share, their differing labels as lines of values, the summaries and the first start,
// split into parts "(i/k)" when they do not fit one message. A pure function of the notification
// and of whether a host is silent, so that tests and the fuzzer call it from strings.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "alarm/alarm_text.h"
#include "ding_relay/webhook_payload.h"

namespace gw {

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
