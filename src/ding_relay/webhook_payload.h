// Alertmanager's webhook notification (payload version 4) and the robot text made of it.
//
// A notification is one group of alerts as Alertmanager sends it to a webhook receiver: the
// group's status ("firing" while any of its alerts fires, else "resolved"), the group labels in
// the order the payload gives them, the labels common to every alert, and the alerts with their
// own status, labels and annotations. Parsing takes bytes and returns a value or an error, and
// the text is a pure function of the value, so that tests and the fuzzer call both from strings.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace gw {

// Label or annotation pairs, in the payload's order.
using LabelPairs = std::vector<std::pair<std::string, std::string>>;

struct WebhookAlert {
  bool firing = false;  // "status": "firing" (true) or "resolved"
  LabelPairs labels;
  LabelPairs annotations;
};

struct WebhookNotification {
  bool firing = false;  // "status"
  LabelPairs group_labels;
  LabelPairs common_labels;
  std::vector<WebhookAlert> alerts;
};

// Parses a version-4 payload: a JSON object with "version": "4", "status" "firing" or "resolved",
// "alerts" a non-empty array of objects each with such a "status" and a "labels" object of texts,
// and, when present, "groupLabels", "commonLabels" and each alert's "annotations" objects of
// texts. Other members are ignored. The error says what is wrong ("not JSON: ...", "version is
// not \"4\"", "alerts[2].labels is not an object of texts", ...), never quoting the body.
Result<WebhookNotification> ParseWebhookPayload(std::string_view body);

// The value of the first pair called name; "" when there is none.
std::string_view LabelValue(const LabelPairs& pairs, std::string_view name);

// The robot text of a notification:
//   [FIRING:<n>] <alertname> <k>=<v> ...      (n: the firing alerts; the group labels but
//   1. <summary>                               alertname, in the payload's order)
//   ...                                        one line per firing alert: its "summary"
//   请及时处理                                  annotation, else its labels as k=v ...
// For a resolved notification the first line is [RESOLVED:<n>] (n: every alert) and the closing
// line is left out. Alerts that resolved within a firing group follow the firing ones under a
// line "[RESOLVED:<m>]", numbered from 1 again. The alertname is the group's, else the one common
// to every alert. Within the robot's limit (kMaxAlarmBytes) the first line and the closing line
// are always kept; alerts that do not fit are counted in "... 另有 <k> 条告警".
std::string NotificationText(const WebhookNotification& n);

}  // namespace gw
