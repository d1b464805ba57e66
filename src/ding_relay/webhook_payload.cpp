#include "ding_relay/webhook_payload.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "utils/printable.h"
#include "utils/state_files.h"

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

// "a.b.c.d" or "a.b.c.d:port" as a number and the port ("" when none).
std::optional<std::pair<uint32_t, std::string_view>> ParseIpv4(std::string_view s) {
  std::string_view port;
  if (size_t colon = s.find(':'); colon != std::string_view::npos) {
    port = s.substr(colon + 1);
    s = s.substr(0, colon);
    if (port.empty() || port.size() > 5 ||
        !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
  }
  uint32_t ip = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    unsigned v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    const size_t digits = static_cast<size_t>(end - s.data());
    if (ec != std::errc() || digits == 0 || digits > 3 || v > 255) return std::nullopt;
    s.remove_prefix(digits);
    ip = (ip << 8) | v;
  }
  if (!s.empty()) return std::nullopt;
  return std::pair{ip, port};
}

// The order values are listed in: IPv4 addresses first (by port, then number), then the others.
struct ValueLess {
  bool operator()(std::string_view a, std::string_view b) const {
    const auto ia = ParseIpv4(a), ib = ParseIpv4(b);
    if (ia.has_value() != ib.has_value()) return ia.has_value();
    if (ia) {
      if (ia->second != ib->second) return ia->second < ib->second;
      return ia->first < ib->first;
    }
    return a < b;
  }
};

// One value of a label with the values of the labels that follow from it.
struct Item {
  std::string_view value;
  std::string beside;  // "[v w]" (already through OneLine), or ""
};

// The values in order, IPv4 addresses first (by port, then number), runs of addresses with the
// same port and the same values beside them as "first~last".
std::vector<std::string> ValueTokens(std::vector<Item> items) {
  struct Keyed {
    const Item* item;
    std::optional<std::pair<uint32_t, std::string_view>> ip;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(items.size());
  for (const Item& it : items) keyed.push_back({&it, ParseIpv4(it.value)});
  std::ranges::sort(keyed, [](const Keyed& a, const Keyed& b) {
    if (a.ip.has_value() != b.ip.has_value()) return a.ip.has_value();
    if (a.ip) {
      if (a.ip->second != b.ip->second) return a.ip->second < b.ip->second;
      return a.ip->first < b.ip->first;
    }
    return a.item->value < b.item->value;
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < keyed.size();) {
    size_t j = i + 1;
    if (keyed[i].ip) {
      while (j < keyed.size() && keyed[j].ip && keyed[j].ip->second == keyed[i].ip->second &&
             keyed[j].ip->first == keyed[j - 1].ip->first + 1 &&
             keyed[j].item->beside == keyed[i].item->beside) {
        ++j;
      }
    }
    std::string token = keyed[i].item->value.empty() ? "\"\"" : OneLine(keyed[i].item->value);
    if (j - i > 1) token += "~" + OneLine(keyed[j - 1].item->value);
    token += keyed[i].item->beside;
    out.push_back(CutAlarmLine(token));
    i = j;
  }
  return out;
}

// The tokens joined by ", " in pieces of at most budget bytes (a longer token is a piece alone).
std::vector<std::string> Pieces(const std::vector<std::string>& tokens, size_t budget) {
  std::vector<std::string> out;
  std::string cur;
  for (const std::string& t : tokens) {
    if (!cur.empty() && cur.size() + 2 + t.size() > budget) {
      out.push_back(std::move(cur));
      cur.clear();
    }
    if (!cur.empty()) cur += ", ";
    cur += t;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// A part of a text: lines that open it again when a text is split inside it (its header, the
// labels shared, the legend), then its own lines. Each line ends with its line feed.
struct Section {
  std::vector<std::string> context;
  std::vector<std::string> body;
};

void AppendPairs(std::string* out, std::string_view k, std::string_view v) {
  if (!out->empty()) *out += ' ';
  AppendOneLine(out, k);
  *out += '=';
  AppendOneLine(out, v);
}

// startsAt (RFC 3339) as seconds since the epoch; none when it is not that.
std::optional<int64_t> ParseRfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  char zone[8] = {};
  if (s.size() < 20 || s.size() > 64) return std::nullopt;
  std::string text(s);
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &sec) != 6) {
    return std::nullopt;
  }
  size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  }
  int64_t offset = 0;
  const std::string_view rest = std::string_view(text).substr(at);
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = 0, om = 0;
    std::memcpy(zone, rest.data(), 6);
    if (std::sscanf(zone + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  const time_t t = timegm(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(t) - offset;
}

constexpr size_t kMaxSummaries = 20;

// The lines of a set of alerts (see NotificationTexts).
Section Describe(std::string header, const std::vector<const WebhookAlert*>& alerts,
                 const LabelPairs& group, size_t budget) {
  Section s;
  if (!header.empty()) s.context.push_back(header + "\n");
  // The labels in order of first appearance, the group's left out.
  std::vector<std::string_view> names;
  for (const WebhookAlert* a : alerts) {
    for (const auto& [k, v] : a->labels) {
      if (std::ranges::find(group, k, &LabelPairs::value_type::first) == group.end() &&
          std::ranges::find(names, std::string_view(k)) == names.end()) {
        names.push_back(k);
      }
    }
  }
  struct Column {
    std::string_view name;
    std::vector<std::string_view> values;  // one per alert
    size_t distinct = 0;
  };
  std::vector<Column> differ;
  std::string common;
  for (std::string_view name : names) {
    Column c{name, {}, 0};
    c.values.reserve(alerts.size());
    for (const WebhookAlert* a : alerts) c.values.push_back(LabelValue(a->labels, name));
    std::vector<std::string_view> sorted = c.values;
    std::ranges::sort(sorted);
    c.distinct = static_cast<size_t>(std::ranges::unique(sorted).begin() - sorted.begin());
    if (c.distinct <= 1) {
      AppendPairs(&common, name, c.values.front());
    } else {
      differ.push_back(std::move(c));
    }
  }
  if (!common.empty()) s.context.push_back(common + "\n");

  // The labels counted: the most varied first, each unless its values follow from one already
  // counted.
  auto follows = [&](const Column& dep, const Column& from) {
    std::map<std::string_view, std::string_view> seen;
    for (size_t i = 0; i < alerts.size(); ++i) {
      auto [it, fresh] = seen.emplace(from.values[i], dep.values[i]);
      if (!fresh && it->second != dep.values[i]) return false;
    }
    return true;
  };
  std::vector<size_t> order(differ.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(
      order, [&](size_t a, size_t b) { return differ[a].distinct > differ[b].distinct; });
  std::vector<size_t> counted;
  std::vector<std::vector<size_t>> beside(differ.size());
  for (size_t i : order) {
    auto from =
        std::ranges::find_if(counted, [&](size_t p) { return follows(differ[i], differ[p]); });
    if (from != counted.end()) {
      beside[*from].push_back(i);
    } else {
      counted.push_back(i);
    }
  }
  std::ranges::sort(counted);  // written in the labels' order
  for (auto& b : beside) std::ranges::sort(b);

  auto legend_of = [&](size_t p) {
    std::string out = OneLine(differ[p].name);
    if (!beside[p].empty()) {
      out += '[';
      for (size_t k = 0; k < beside[p].size(); ++k) {
        if (k > 0) out += ' ';
        AppendOneLine(&out, differ[beside[p][k]].name);
      }
      out += ']';
    }
    return out;
  };
  auto beside_of = [&](size_t p, size_t alert) {
    if (beside[p].empty()) return std::string();
    std::string out = "[";
    for (size_t k = 0; k < beside[p].size(); ++k) {
      if (k > 0) out += ' ';
      AppendOneLine(&out, differ[beside[p][k]].values[alert]);
    }
    return out + "]";
  };
  // Each distinct value of column p, with what is beside it, in alert order.
  auto items_of = [&](size_t p, const std::vector<size_t>& which) {
    std::vector<Item> items;
    std::map<std::string_view, bool> seen;
    for (size_t i : which) {
      if (seen.emplace(differ[p].values[i], true).second) {
        items.push_back({differ[p].values[i], beside_of(p, i)});
      }
    }
    return items;
  };

  if (counted.size() == 1) {
    s.context.push_back(legend_of(counted[0]) + "\n");
    std::vector<size_t> all(alerts.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    for (std::string& piece : Pieces(ValueTokens(items_of(counted[0], all)), 2 * budget)) {
      s.body.push_back(piece + "\n");
    }
  } else if (counted.size() == 2) {
    const size_t a = counted[0], b = counted[1];
    s.context.push_back(legend_of(a) + " -> " + legend_of(b) + "\n");
    // Each left value's right values, then the left values that share the same right values.
    std::map<std::string_view, std::vector<size_t>, ValueLess> by_left;
    for (size_t i = 0; i < alerts.size(); ++i) by_left[differ[a].values[i]].push_back(i);
    std::map<std::string, std::vector<size_t>> by_right;  // the right set -> an alert of each left
    std::vector<std::string> right_order;
    std::map<std::string, std::vector<size_t>> right_alerts;
    for (const auto& [left, rows] : by_left) {
      std::vector<std::string_view> rights;
      for (size_t i : rows) rights.push_back(differ[b].values[i]);
      std::ranges::sort(rights);
      rights.erase(std::ranges::unique(rights).begin(), rights.end());
      std::string key;
      for (std::string_view r : rights) {
        key += r;
        key += '\0';
      }
      auto [it, fresh] = by_right.try_emplace(key);
      if (fresh) {
        right_order.push_back(key);
        right_alerts[key] = rows;
      }
      it->second.push_back(rows.front());
    }
    // Lines in the order of their first left value (right_order follows by_left's).
    std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> lines;
    for (const std::string& key : right_order) {
      lines.emplace_back(ValueTokens(items_of(a, by_right[key])),
                         ValueTokens(items_of(b, right_alerts[key])));
    }
    for (const auto& [left, right] : lines) {
      for (const std::string& l : Pieces(left, budget)) {
        for (const std::string& r : Pieces(right, budget)) s.body.push_back(l + " -> " + r + "\n");
      }
    }
  } else if (counted.size() >= 3) {
    for (size_t i = 0; i < alerts.size(); ++i) {
      std::string line = fmt::format("{}.", i + 1);
      std::string pairs;
      for (const Column& c : differ) AppendPairs(&pairs, c.name, c.values[i]);
      s.body.push_back(CutAlarmLine(line + " " + pairs) + "\n");
    }
  }

  // The summaries, each with how many alerts carry it, most first.
  std::vector<std::pair<std::string_view, size_t>> summaries;
  std::map<std::string_view, size_t> at;
  for (const WebhookAlert* a : alerts) {
    if (a->summary.empty()) continue;
    auto [it, fresh] = at.emplace(a->summary, summaries.size());
    if (fresh) summaries.emplace_back(a->summary, 0);
    ++summaries[it->second].second;
  }
  std::ranges::stable_sort(summaries,
                           [](const auto& x, const auto& y) { return x.second > y.second; });
  size_t more = 0, more_alerts = 0;
  for (size_t i = 0; i < summaries.size(); ++i) {
    if (i >= kMaxSummaries) {
      ++more;
      more_alerts += summaries[i].second;
      continue;
    }
    s.body.push_back(
        CutAlarmLine(fmt::format("{} x {}", summaries[i].second, OneLine(summaries[i].first))) +
        "\n");
  }
  if (more > 0)
    s.body.push_back(fmt::format("... {} more summaries ({} alerts)\n", more, more_alerts));

  std::optional<int64_t> first;
  for (const WebhookAlert* a : alerts) {
    if (auto t = ParseRfc3339(a->starts_at); t && (!first || *t < *first)) first = t;
  }
  if (first) {
    s.body.push_back(
        "first started " +
        LocalTimeText(std::chrono::system_clock::from_time_t(static_cast<time_t>(*first))) + "\n");
  }
  return s;
}

// The sections packed into texts of at most cap bytes: each starts with the title (with "(i/k)"
// when there are several), each section's context is repeated where a text starts inside it, and
// each ends with the tail.
std::vector<std::string> Pack(std::string_view tag, std::string_view rest,
                              const std::vector<Section>& sections, std::string_view tail,
                              size_t cap) {
  constexpr size_t kMarkReserve = 24;  // " (9999/9999)" and room
  const size_t fixed = tag.size() + rest.size() + 1 + tail.size() + kMarkReserve;
  const size_t room = cap > fixed ? cap - fixed : 0;
  std::vector<std::string> bodies(1);
  for (const Section& s : sections) {
    size_t context = 0;
    for (const std::string& c : s.context) context += c.size();
    bool opened = false;
    auto open = [&] {
      for (const std::string& c : s.context) bodies.back() += c;
      opened = true;
    };
    if (s.body.empty()) {
      if (!bodies.back().empty() && bodies.back().size() + context > room) bodies.emplace_back();
      open();
      continue;
    }
    for (const std::string& line : s.body) {
      const size_t need = line.size() + (opened ? 0 : context);
      if (!bodies.back().empty() && bodies.back().size() + need > room) {
        bodies.emplace_back();
        opened = false;
      }
      if (!opened) open();
      bodies.back() += line;
    }
  }
  std::vector<std::string> texts;
  const size_t k = bodies.size();
  for (size_t i = 0; i < k; ++i) {
    std::string t(tag);
    if (k > 1) t += fmt::format(" ({}/{})", i + 1, k);
    t += rest;
    t += '\n';
    t += bodies[i];
    if (tail.empty()) {
      if (t.ends_with('\n')) t.pop_back();
    } else {
      t += tail;
    }
    texts.push_back(std::move(t));
  }
  return texts;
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

std::vector<std::string> NotificationTexts(const WebhookNotification& n, const HostSilent& silent,
                                           size_t cap) {
  constexpr std::string_view kSilentTag = "no longer reported (host silent)";
  std::vector<const WebhookAlert*> firing, resolved, expired;
  for (const WebhookAlert& a : n.alerts) {
    if (a.firing) {
      firing.push_back(&a);
    } else if (silent && silent(LabelValue(a.labels, "instance"))) {
      expired.push_back(&a);
    } else {
      resolved.push_back(&a);
    }
  }
  const size_t budget = std::clamp<size_t>(cap / 5, 64, 4000);
  const auto truncated = static_cast<size_t>(n.truncated);
  std::string tag;
  std::vector<Section> sections;
  auto add = [&](std::string header, const std::vector<const WebhookAlert*>& alerts) {
    if (!alerts.empty())
      sections.push_back(Describe(std::move(header), alerts, n.group_labels, budget));
  };
  if (n.firing) {
    tag = fmt::format("[FIRING:{}]", firing.size() + truncated);
    add("", firing);
    add(fmt::format("[RESOLVED:{}]", resolved.size()), resolved);
    add(fmt::format("[{}:{}]", kSilentTag, expired.size()), expired);
  } else if (!resolved.empty() || expired.empty()) {
    tag = fmt::format("[RESOLVED:{}]", resolved.size() + truncated);
    add("", resolved);
    add(fmt::format("[{}:{}]", kSilentTag, expired.size()), expired);
    add(fmt::format("[FIRING:{}]", firing.size()), firing);
  } else {
    tag = fmt::format("[{}:{}]", kSilentTag, expired.size() + truncated);
    add("", expired);
    add(fmt::format("[FIRING:{}]", firing.size()), firing);
  }
  if (truncated > 0) {
    sections.push_back(
        {{}, {fmt::format("{} more alerts left out by Alertmanager (max_alerts)\n", truncated)}});
  }
  std::string_view alertname = LabelValue(n.group_labels, "alertname");
  if (alertname.empty()) alertname = LabelValue(n.common_labels, "alertname");
  std::string rest;
  if (!alertname.empty()) {
    rest += ' ';
    AppendOneLine(&rest, alertname);
  }
  for (const auto& [k, v] : n.group_labels) {
    if (k == "alertname") continue;
    rest += ' ';
    AppendOneLine(&rest, k);
    rest += '=';
    AppendOneLine(&rest, v);
  }
  rest = CutAlarmLine(rest);
  return Pack(tag, rest, sections, n.firing ? "请及时处理" : "", cap);
}

}  // namespace gw
