#include "monitor/pair_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "monitor/state_json.h"

namespace gw {
namespace {

using namespace state_json;

std::optional<PairRecord> DecodePair(const json& p) {
  if (!p.is_object()) return std::nullopt;
  PairRecord r;
  bool ok = GetText(p, "name", &r.name) && GetText(p, "up", &r.up) && GetText(p, "off", &r.off) &&
            GetInt(p, "last_alarm", &r.last_alarm) &&
            GetInt(p, "suppression_count", &r.suppression_count) &&
            GetInt(p, "run_failures", &r.run_failures) &&
            GetBool(p, "run_alarmed", &r.run_alarmed) && GetInt(p, "last_probe", &r.last_probe) &&
            GetBool(p, "last_ok", &r.last_ok) && GetInt(p, "last_status", &r.last_status) &&
            GetInt(p, "last_duration_ms", &r.last_duration_ms) &&
            GetText(p, "last_error", &r.last_error) && GetText(p, "state", &r.state) &&
            GetInt(p, "since", &r.since);
  if (!ok || r.up.empty() || r.off.empty()) return std::nullopt;
  if (auto it = p.find("fail_msg"); it != p.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const json& m : *it) {
      if (!m.is_string()) return std::nullopt;
      r.fail_msg.push_back(m.get<std::string>());
    }
  }
  if (r.suppression_count < 0 || r.run_failures < 0 || r.last_alarm < 0 || r.since < 0)
    return std::nullopt;
  return r;
}

}  // namespace

std::string EncodeState(const StateFile& state) {
  json pairs = json::array();
  for (const PairRecord& r : state.pairs) {
    pairs.push_back({{"name", r.name},
                     {"up", r.up},
                     {"off", r.off},
                     {"fail_msg", r.fail_msg},
                     {"last_alarm", r.last_alarm},
                     {"suppression_count", r.suppression_count},
                     {"run_failures", r.run_failures},
                     {"run_alarmed", r.run_alarmed},
                     {"last_probe", r.last_probe},
                     {"last_ok", r.last_ok},
                     {"last_status", r.last_status},
                     {"last_duration_ms", r.last_duration_ms},
                     {"last_error", r.last_error},
                     {"state", r.state},
                     {"since", r.since}});
  }
  json j = {{"version", 1},
            {"pid", state.pid},
            {"written", state.written},
            {"stopped", state.stopped},
            {"pairs", std::move(pairs)}};
  return Dump(j) + "\n";
}

namespace {

// The most values and text bytes one pair entry may hold while it is decoded: far more than any
// failure texts a configuration can use, and a bound on what one hostile entry can make us hold.
constexpr size_t kMaxPairValues = 4096;
constexpr size_t kMaxPairBytes = 4 << 20;

// Whether the text has a string or a number longer than kMaxStateTokenBytes: the parser holds a
// whole token (twice) before it is handed over, so such tokens are refused before parsing.
bool HasLongToken(std::string_view text) {
  size_t run = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        run = 0;
        continue;
      }
    } else if (c == '"') {
      in_string = true;
      run = 0;
      continue;
    } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == ',' || c == ':' ||
               c == '[' || c == ']' || c == '{' || c == '}') {
      run = 0;
      continue;
    }
    if (++run > kMaxStateTokenBytes) return true;
  }
  return false;
}

// Reads the state without a tree of the whole text: the top level's pid, written and stopped are
// taken as they come, anything else at the top level is skipped, and each entry of "pairs" is
// built alone (within kMaxPairValues and kMaxPairBytes), decoded, kept or dropped.
class StateReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  StateReader(StateFile& out, const StateBudget& budget) : out_(out), budget_(budget) {}

  bool null() { return Scalar(json(nullptr)); }
  bool boolean(bool v) { return Scalar(json(v)); }
  bool number_integer(number_integer_t v) { return Scalar(json(v)); }
  bool number_unsigned(number_unsigned_t v) { return Scalar(json(v)); }
  bool number_float(number_float_t v, const string_t&) { return Scalar(json(v)); }
  bool string(string_t& v) {
    pair_bytes_ += v.size();
    return Scalar(json(std::move(v)));
  }
  bool binary(binary_t&) { return Scalar(json()); }
  bool key(string_t& k) {
    if (entry_) {
      pair_bytes_ += k.size();
      return Note() && entry_->key(k);
    }
    if (depth_ == 1) top_key_ = k;
    return true;
  }
  bool start_object(std::size_t) { return Open(true); }
  bool start_array(std::size_t) { return Open(false); }
  bool end_object() { return Close(true); }
  bool end_array() { return Close(false); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  const std::string& problem() const { return problem_; }
  bool saw_pairs() const { return saw_pairs_; }

 private:
  // The entry of "pairs" being built: its tree and the parser that builds it.
  struct Entry {
    Entry() : dom(value, false) {}
    json value;
    nlohmann::detail::json_sax_dom_parser<json> dom;
    bool key(string_t& k) { return dom.key(k); }
  };

  bool Note() {
    if (++pair_values_ > kMaxPairValues || pair_bytes_ > kMaxPairBytes) entry_too_big_ = true;
    return true;
  }
  bool Scalar(json v) {
    if (entry_) {
      if (Note(), entry_too_big_) return true;
      switch (v.type()) {
        case json::value_t::null:
          return entry_->dom.null();
        case json::value_t::boolean:
          return entry_->dom.boolean(v.get<bool>());
        case json::value_t::number_integer:
          return entry_->dom.number_integer(v.get<number_integer_t>());
        case json::value_t::number_unsigned:
          return entry_->dom.number_unsigned(v.get<number_unsigned_t>());
        case json::value_t::number_float:
          return entry_->dom.number_float(v.get<number_float_t>(), "");
        case json::value_t::string:
          return entry_->dom.string(v.get_ref<string_t&>());
        default:
          return entry_->dom.null();
      }
    }
    if (depth_ == 2 && in_pairs_) return true;  // an entry that is no object: left out
    if (depth_ != 1) return true;
    // The members are read as the tree's readers read them, from a one-member object.
    const json member = {{top_key_, std::move(v)}};
    const bool ok = GetInt(member, "pid", &out_.pid) && GetInt(member, "written", &out_.written) &&
                    GetBool(member, "stopped", &out_.stopped);
    if (!ok) problem_ = "pid, written or stopped of the wrong type";
    if (top_key_ == "pairs") problem_ = "no list of pairs";
    return problem_.empty();
  }
  bool Open(bool object) {
    ++depth_;
    if (depth_ == 1) {
      if (!object) problem_ = "not a JSON object";
      return object;
    }
    if (depth_ == 2 && top_key_ == "pairs") {
      if (!object) {
        in_pairs_ = true;
        saw_pairs_ = true;
        out_.pairs.clear();  // as a tree would, the last "pairs" counts
        return true;
      }
      problem_ = "no list of pairs";
      return false;
    }
    if (depth_ == 3 && in_pairs_) {
      entry_.emplace();
      pair_values_ = pair_bytes_ = 0;
      entry_too_big_ = false;
    }
    if (!entry_ || (Note(), entry_too_big_)) return true;
    return object ? entry_->dom.start_object(static_cast<std::size_t>(-1))
                  : entry_->dom.start_array(static_cast<std::size_t>(-1));
  }
  bool Close(bool object) {
    bool ok = true;
    if (entry_ && !entry_too_big_) ok = object ? entry_->dom.end_object() : entry_->dom.end_array();
    if (depth_ == 3 && entry_) Finish();
    if (depth_ == 2) in_pairs_ = false;
    --depth_;
    return ok;
  }
  void Finish() {
    if (!entry_too_big_) {
      if (auto r = DecodePair(entry_->value)) {
        if (r->fail_msg.size() > budget_.max_fail_msg) {
          r->fail_msg.erase(r->fail_msg.begin(),
                            r->fail_msg.end() - static_cast<std::ptrdiff_t>(budget_.max_fail_msg));
        }
        if (!budget_.keep || budget_.keep(*r)) out_.pairs.push_back(std::move(*r));
      }
    }
    entry_.reset();
  }

  StateFile& out_;
  const StateBudget& budget_;
  int depth_ = 0;
  std::string top_key_;
  bool in_pairs_ = false, saw_pairs_ = false;
  std::optional<Entry> entry_;
  size_t pair_values_ = 0, pair_bytes_ = 0;
  bool entry_too_big_ = false;
  std::string problem_;
};

}  // namespace

Result<StateFile> DecodeState(std::string_view text, const StateBudget& budget) {
  if (HasLongToken(text)) {
    return Fail(fmt::format("a text or number longer than {} bytes", kMaxStateTokenBytes));
  }
  StateFile s;
  StateReader reader(s, budget);
  if (!json::sax_parse(text, &reader, json::input_format_t::json, false)) {
    if (!reader.problem().empty()) return Fail(reader.problem());
    return Fail("not valid JSON");
  }
  if (!reader.saw_pairs()) return Fail("no list of pairs");
  return s;
}

}  // namespace gw
