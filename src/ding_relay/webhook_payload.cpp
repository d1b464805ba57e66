#include "ding_relay/webhook_payload.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

namespace gw {
namespace {

using Json = nlohmann::json;

// The payload read as a stream of events: a stack of the containers open, and for each object the
// member its next value belongs to. Only the members the texts use are kept; the rest is skipped
// without building anything.
class PayloadReader final : public nlohmann::json_sax<Json> {
 public:
  Result<WebhookNotification> Finish(bool parsed);

  bool null() override { return Scalar(Kind::kNull, nullptr, 0); }
  bool boolean(bool) override { return Scalar(Kind::kOther, nullptr, 0); }
  bool number_integer(number_integer_t v) override { return Scalar(Kind::kNumber, nullptr, v); }
  bool number_unsigned(number_unsigned_t v) override {
    return Scalar(Kind::kNumber, nullptr,
                  static_cast<int64_t>(std::min<number_unsigned_t>(v, INT64_MAX)));
  }
  bool number_float(number_float_t v, const string_t&) override {
    return Scalar(Kind::kNumber, nullptr, v >= 0 && v < 9e18 ? static_cast<int64_t>(v) : 0);
  }
  bool string(string_t& v) override { return Scalar(Kind::kString, &v, 0); }
  bool binary(binary_t&) override { return Scalar(Kind::kOther, nullptr, 0); }
  bool start_object(std::size_t) override { return Open(true); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override;
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Kind { kNull, kString, kNumber, kOther };
  // What a value is for.
  enum class Slot {
    kSkip,
    kVersion,
    kStatus,
    kTruncated,
    kGroupLabels,
    kCommonLabels,
    kAlerts,
    kAlert,  // an element of alerts
    kAlertStatus,
    kAlertLabels,
    kAlertAnnotations,
    kAlertStartsAt,
    kPair,  // a member of an object of texts
  };
  // An open container.
  enum class Frame { kSkip, kRoot, kAlerts, kAlert, kGroupLabels, kCommonLabels, kLabels, kNotes };
  struct Open_ {
    Frame frame;
    Slot slot = Slot::kSkip;  // of the next member's value (objects)
    std::string key;          // of that member, inside an object of texts
  };
  enum class Pairs { kMissing, kOk, kBad };

  Slot NextSlot() const;
  bool Scalar(Kind kind, std::string* s, int64_t number);
  bool Open(bool object);
  bool Close();
  void Pair(std::string* value);
  void BadPairs();
  void EndAlert();

  std::vector<Open_> stack_;
  bool root_object_ = false;
  bool version_ok_ = false;
  std::optional<bool> status_;
  bool group_bad_ = false, common_bad_ = false;
  enum class AlertsState { kMissing, kNotArray, kArray } alerts_state_ = AlertsState::kMissing;
  size_t alert_index_ = 0;
  std::string alert_error_;  // the first alert's fault
  // The alert being read.
  WebhookAlert alert_;
  std::optional<bool> alert_status_;
  Pairs alert_labels_ = Pairs::kMissing;
  bool alert_notes_bad_ = false;
  WebhookNotification n_;
};

PayloadReader::Slot PayloadReader::NextSlot() const {
  if (stack_.empty()) return Slot::kSkip;
  const Open_& top = stack_.back();
  if (top.frame == Frame::kAlerts) return Slot::kAlert;
  if (top.frame == Frame::kSkip) return Slot::kSkip;
  return top.slot;
}

bool PayloadReader::key(string_t& k) {
  if (stack_.empty()) return true;
  Open_& top = stack_.back();
  switch (top.frame) {
    case Frame::kRoot:
      top.slot = k == "version"           ? Slot::kVersion
                 : k == "status"          ? Slot::kStatus
                 : k == "truncatedAlerts" ? Slot::kTruncated
                 : k == "groupLabels"     ? Slot::kGroupLabels
                 : k == "commonLabels"    ? Slot::kCommonLabels
                 : k == "alerts"          ? Slot::kAlerts
                                          : Slot::kSkip;
      break;
    case Frame::kAlert:
      top.slot = k == "status"        ? Slot::kAlertStatus
                 : k == "labels"      ? Slot::kAlertLabels
                 : k == "annotations" ? Slot::kAlertAnnotations
                 : k == "startsAt"    ? Slot::kAlertStartsAt
                                      : Slot::kSkip;
      break;
    case Frame::kGroupLabels:
    case Frame::kCommonLabels:
    case Frame::kLabels:
    case Frame::kNotes:
      top.slot = Slot::kPair;
      top.key = std::move(k);
      break;
    default:
      break;
  }
  return true;
}

std::optional<bool> StatusOf(const std::string& s) {
  if (s == "firing") return true;
  if (s == "resolved") return false;
  return std::nullopt;
}

bool PayloadReader::Scalar(Kind kind, std::string* s, int64_t number) {
  if (stack_.empty()) {
    return true;
  }
  switch (NextSlot()) {
    case Slot::kVersion:
      version_ok_ = kind == Kind::kString && *s == "4";
      break;
    case Slot::kStatus:
      status_ = kind == Kind::kString ? StatusOf(*s) : std::nullopt;
      break;
    case Slot::kTruncated:
      if (kind == Kind::kNumber) n_.truncated = std::max<int64_t>(0, number);
      break;
    case Slot::kGroupLabels:
      if (kind != Kind::kNull) group_bad_ = true;
      n_.group_labels.clear();
      break;
    case Slot::kCommonLabels:
      if (kind != Kind::kNull) common_bad_ = true;
      n_.common_labels.clear();
      break;
    case Slot::kAlerts:
      alerts_state_ = AlertsState::kNotArray;
      break;
    case Slot::kAlert:
      if (alert_error_.empty())
        alert_error_ = fmt::format("alerts[{}] is not an object", alert_index_);
      ++alert_index_;
      break;
    case Slot::kAlertStatus:
      alert_status_ = kind == Kind::kString ? StatusOf(*s) : std::nullopt;
      break;
    case Slot::kAlertLabels:
      alert_labels_ = Pairs::kBad;
      break;
    case Slot::kAlertAnnotations:
      if (kind != Kind::kNull) alert_notes_bad_ = true;
      break;
    case Slot::kAlertStartsAt:
      if (kind == Kind::kString) alert_.starts_at = std::move(*s);
      break;
    case Slot::kPair:
      if (kind == Kind::kString) {
        Pair(s);
      } else {
        BadPairs();
      }
      break;
    case Slot::kSkip:
      break;
  }
  return true;
}

void PayloadReader::Pair(std::string* value) {
  Open_& top = stack_.back();
  switch (top.frame) {
    case Frame::kGroupLabels:
      n_.group_labels.emplace_back(std::move(top.key), std::move(*value));
      break;
    case Frame::kCommonLabels:
      n_.common_labels.emplace_back(std::move(top.key), std::move(*value));
      break;
    case Frame::kLabels:
      if (alert_error_.empty()) alert_.labels.emplace_back(std::move(top.key), std::move(*value));
      break;
    case Frame::kNotes:
      if (top.key == "summary") alert_.summary = std::move(*value);
      break;
    default:
      break;
  }
}

void PayloadReader::BadPairs() {
  switch (stack_.back().frame) {
    case Frame::kGroupLabels:
      group_bad_ = true;
      break;
    case Frame::kCommonLabels:
      common_bad_ = true;
      break;
    case Frame::kLabels:
      alert_labels_ = Pairs::kBad;
      break;
    case Frame::kNotes:
      alert_notes_bad_ = true;
      break;
    default:
      break;
  }
}

bool PayloadReader::Open(bool object) {
  if (stack_.empty()) {
    root_object_ = object;
    stack_.push_back({object ? Frame::kRoot : Frame::kSkip, Slot::kSkip, {}});
    return true;
  }
  Frame frame = Frame::kSkip;
  switch (NextSlot()) {
    case Slot::kGroupLabels:
      if (object) {
        frame = Frame::kGroupLabels;
        n_.group_labels.clear();
      } else {
        group_bad_ = true;
      }
      break;
    case Slot::kCommonLabels:
      if (object) {
        frame = Frame::kCommonLabels;
        n_.common_labels.clear();
      } else {
        common_bad_ = true;
      }
      break;
    case Slot::kAlerts:
      if (object) {
        alerts_state_ = AlertsState::kNotArray;
      } else {
        frame = Frame::kAlerts;
        alerts_state_ = AlertsState::kArray;
        n_.alerts.clear();
        alert_index_ = 0;
        alert_error_.clear();
      }
      break;
    case Slot::kAlert:
      if (object) {
        frame = Frame::kAlert;
        alert_ = WebhookAlert{};
        alert_status_.reset();
        alert_labels_ = Pairs::kMissing;
        alert_notes_bad_ = false;
      } else {
        if (alert_error_.empty()) {
          alert_error_ = fmt::format("alerts[{}] is not an object", alert_index_);
        }
        ++alert_index_;
      }
      break;
    case Slot::kAlertLabels:
      if (object) {
        frame = Frame::kLabels;
        alert_labels_ = Pairs::kOk;
        alert_.labels.clear();
      } else {
        alert_labels_ = Pairs::kBad;
      }
      break;
    case Slot::kAlertAnnotations:
      if (object) {
        frame = Frame::kNotes;
      } else {
        alert_notes_bad_ = true;
      }
      break;
    case Slot::kPair:
      BadPairs();
      break;
    case Slot::kVersion:
      version_ok_ = false;
      break;
    case Slot::kStatus:
      status_.reset();
      break;
    case Slot::kAlertStatus:
      alert_status_.reset();
      break;
    default:
      break;
  }
  stack_.push_back({frame, Slot::kSkip, {}});
  return true;
}

bool PayloadReader::Close() {
  if (stack_.empty()) return false;
  const Frame frame = stack_.back().frame;
  stack_.pop_back();
  if (frame == Frame::kAlert) EndAlert();
  return true;
}

void PayloadReader::EndAlert() {
  const size_t i = alert_index_++;
  if (!alert_error_.empty()) return;  // only the first fault is told, and nothing more is kept
  const std::string where = fmt::format("alerts[{}].", i);
  if (!alert_status_) {
    alert_error_ = where + "status is not \"firing\" or \"resolved\"";
  } else if (alert_labels_ == Pairs::kMissing) {
    alert_error_ = where + "labels is missing";
  } else if (alert_labels_ == Pairs::kBad) {
    alert_error_ = where + "labels is not an object of texts";
  } else if (alert_notes_bad_) {
    alert_error_ = where + "annotations is not an object of texts";
  } else {
    alert_.firing = *alert_status_;
    n_.alerts.push_back(std::move(alert_));
    return;
  }
  std::vector<WebhookAlert>().swap(n_.alerts);
}

Result<WebhookNotification> PayloadReader::Finish(bool parsed) {
  if (!parsed || !stack_.empty()) return Fail("not JSON");
  if (!root_object_) return Fail("not a JSON object");
  if (!version_ok_) return Fail("version is not \"4\"");
  if (!status_) return Fail("status is not \"firing\" or \"resolved\"");
  if (group_bad_) return Fail("groupLabels is not an object of texts");
  if (common_bad_) return Fail("commonLabels is not an object of texts");
  if (alerts_state_ != AlertsState::kArray || alert_index_ == 0) {
    return Fail("alerts is not a non-empty array");
  }
  if (!alert_error_.empty()) return Fail(alert_error_);
  n_.firing = *status_;
  return std::move(n_);
}

}  // namespace

std::string_view LabelValue(const LabelPairs& pairs, std::string_view name) {
  for (const auto& [k, v] : pairs) {
    if (k == name) return v;
  }
  return {};
}

Result<WebhookNotification> ParseWebhookPayload(std::string_view body) {
  PayloadReader reader;
  const bool parsed = Json::sax_parse(body.begin(), body.end(), &reader);
  return reader.Finish(parsed);
}

}  // namespace gw
