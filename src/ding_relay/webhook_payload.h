// Alertmanager's webhook notification (payload version 4), as read from its body.
//
// A notification is one group of alerts as Alertmanager sends it to a webhook receiver: the
// group's status ("firing" while any of its alerts fires, else "resolved"), the group labels in
// the order the payload gives them, the labels common to every alert, the number of alerts left
// out for the receiver's max_alerts, and the alerts with their own status, labels, "summary"
// annotation and start. Parsing takes bytes and returns a value or an error, so that tests and the
// fuzzer call it from strings; the robot texts made of the value are notification_texts.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

}  // namespace gw
