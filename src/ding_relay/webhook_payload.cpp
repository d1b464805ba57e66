#include "ding_relay/webhook_payload.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "alarm/alarm_text.h"

namespace gw {
namespace {

using Json = nlohmann::ordered_json;  // keeps the members in the payload's order

// An object of texts into pairs; a missing member is empty when optional.
Status ReadPairs(const Json& parent, const char* member, bool optional, std::string_view where,
                 LabelPairs* out) {
  auto it = parent.find(member);
  if (it == parent.end() || (optional && it->is_null())) {
    if (optional) return {};
    return Fail(fmt::format("{}{} is missing", where, member));
  }
  if (!it->is_object()) return Fail(fmt::format("{}{} is not an object of texts", where, member));
  out->reserve(it->size());
  for (const auto& [key, value] : it->items()) {
    if (!value.is_string()) {
      return Fail(fmt::format("{}{} is not an object of texts", where, member));
    }
    out->emplace_back(key, value.get<std::string>());
  }
  return {};
}

Result<bool> ReadStatus(const Json& parent, std::string_view where) {
  auto it = parent.find("status");
  if (it != parent.end() && it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    if (s == "firing") return true;
    if (s == "resolved") return false;
  }
  return Fail(fmt::format("{}status is not \"firing\" or \"resolved\"", where));
}

std::string JoinPairs(const LabelPairs& pairs, std::string_view skip = {}) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!skip.empty() && k == skip) continue;
    if (!out.empty()) out += ' ';
    out += fmt::format("{}={}", k, v);
  }
  return out;
}

// "<i>. <summary>\n", the summary (else the labels) on one line, cut to the line limit.
std::string AlertLine(size_t i, const WebhookAlert& a) {
  std::string what(LabelValue(a.annotations, "summary"));
  if (what.empty()) what = JoinPairs(a.labels);
  for (char& c : what) {
    if (c == '\n' || c == '\r') c = ' ';  // one alert, one line
  }
  return CutAlarmLine(fmt::format("{}. {}", i, what)) + "\n";
}

}  // namespace

std::string_view LabelValue(const LabelPairs& pairs, std::string_view name) {
  for (const auto& [k, v] : pairs) {
    if (k == name) return v;
  }
  return {};
}

Result<WebhookNotification> ParseWebhookPayload(std::string_view body) {
  Json doc = Json::parse(body, /*cb=*/nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("not JSON");
  if (!doc.is_object()) return Fail("not a JSON object");
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string() || version->get<std::string>() != "4") {
    return Fail("version is not \"4\"");
  }
  WebhookNotification n;
  auto status = ReadStatus(doc, "");
  if (!status) return Fail(status.error());
  n.firing = *status;
  if (auto st = ReadPairs(doc, "groupLabels", true, "", &n.group_labels); !st) {
    return Fail(st.error());
  }
  if (auto st = ReadPairs(doc, "commonLabels", true, "", &n.common_labels); !st) {
    return Fail(st.error());
  }
  auto alerts = doc.find("alerts");
  if (alerts == doc.end() || !alerts->is_array() || alerts->empty()) {
    return Fail("alerts is not a non-empty array");
  }
  n.alerts.reserve(alerts->size());
  for (size_t i = 0; i < alerts->size(); ++i) {
    const Json& a = (*alerts)[i];
    const std::string where = fmt::format("alerts[{}].", i);
    if (!a.is_object()) return Fail(fmt::format("alerts[{}] is not an object", i));
    WebhookAlert alert;
    auto alert_status = ReadStatus(a, where);
    if (!alert_status) return Fail(alert_status.error());
    alert.firing = *alert_status;
    if (auto st = ReadPairs(a, "labels", false, where, &alert.labels); !st) return Fail(st.error());
    if (auto st = ReadPairs(a, "annotations", true, where, &alert.annotations); !st) {
      return Fail(st.error());
    }
    n.alerts.push_back(std::move(alert));
  }
  return n;
}

std::string NotificationText(const WebhookNotification& n) {
  std::vector<const WebhookAlert*> firing, resolved;
  for (const WebhookAlert& a : n.alerts) (a.firing ? firing : resolved).push_back(&a);

  std::string_view alertname = LabelValue(n.group_labels, "alertname");
  if (alertname.empty()) alertname = LabelValue(n.common_labels, "alertname");
  std::string title = n.firing ? fmt::format("[FIRING:{}]", firing.size())
                               : fmt::format("[RESOLVED:{}]", n.alerts.size());
  if (!alertname.empty()) title += fmt::format(" {}", alertname);
  if (std::string labels = JoinPairs(n.group_labels, "alertname"); !labels.empty()) {
    title += ' ' + labels;
  }
  for (char& c : title) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  const std::string head = CutAlarmLine(title) + "\n";

  std::vector<std::string> lines;
  lines.reserve(n.alerts.size() + 1);
  if (n.firing) {
    for (size_t i = 0; i < firing.size(); ++i) lines.push_back(AlertLine(i + 1, *firing[i]));
    if (!resolved.empty()) lines.push_back(fmt::format("[RESOLVED:{}]\n", resolved.size()));
  }
  for (size_t i = 0; i < resolved.size(); ++i) lines.push_back(AlertLine(i + 1, *resolved[i]));
  if (!n.firing) {
    // Every alert of a resolved group is resolved; firing ones cannot be here, but a payload that
    // says otherwise still shows them.
    for (size_t i = 0; i < firing.size(); ++i) {
      lines.push_back(AlertLine(resolved.size() + i + 1, *firing[i]));
    }
  }
  std::string text = JoinAlarmLines(head, lines, n.firing ? "请及时处理" : "", [](size_t k) {
    return fmt::format("... 另有 {} 条告警\n", k);
  });
  if (!n.firing && text.ends_with('\n')) text.pop_back();
  return text;
}

}  // namespace gw
