#include "monitor/pair_state.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "log/log.h"
#include "utils/state_files.h"

namespace gw {
namespace {

using nlohmann::json;

// Text that came from a node may hold anything; invalid UTF-8 becomes U+FFFD rather than an
// exception.
std::string Dump(const json& j) { return j.dump(1, ' ', false, json::error_handler_t::replace); }

Result<json> ParseObject(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail("not valid JSON");
  if (!j.is_object()) return Fail("not a JSON object");
  return j;
}

// Member readers: false when the member is there with the wrong type.
bool GetInt(const json& o, const char* key, int64_t* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  *out = it->get<int64_t>();
  return true;
}
bool GetBool(const json& o, const char* key, bool* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  *out = it->get<bool>();
  return true;
}
bool GetText(const json& o, const char* key, std::string* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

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

std::string MutesPath(const std::string& dir) { return dir + "/" + std::string(kMutesFileName); }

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

Result<StateFile> DecodeState(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return Fail(j.error());
  StateFile s;
  if (!GetInt(*j, "pid", &s.pid) || !GetInt(*j, "written", &s.written) ||
      !GetBool(*j, "stopped", &s.stopped)) {
    return Fail("pid, written or stopped of the wrong type");
  }
  auto pairs = j->find("pairs");
  if (pairs == j->end() || !pairs->is_array()) return Fail("no list of pairs");
  for (const json& p : *pairs) {
    if (auto r = DecodePair(p)) s.pairs.push_back(std::move(*r));
  }
  return s;
}

Result<MuteSelector> ParseMuteSelector(std::string_view text) {
  if (text.empty()) return Fail("empty selector");
  MuteSelector s;
  bool any = false;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (comma != std::string_view::npos && text.empty()) return Fail("selector ends with a comma");
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      return Fail(fmt::format("selector part \"{}\" is not key=value", part));
    }
    const std::string_view key = part.substr(0, eq), value = part.substr(eq + 1);
    std::string* target = key == "name"  ? &s.name
                          : key == "up"  ? &s.up
                          : key == "off" ? &s.off
                                         : nullptr;
    if (target == nullptr) {
      return Fail(fmt::format("unknown selector key \"{}\" (name, up or off)", key));
    }
    if (value.empty()) return Fail(fmt::format("empty value for {}", key));
    if (!target->empty()) return Fail(fmt::format("{} given twice", key));
    if (key != "name") {
      // host:port with one colon and a port in 1..65535, as the configuration's addresses.
      const size_t colon = value.find(':');
      int port = 0;
      bool port_ok = colon != std::string_view::npos && colon > 0 &&
                     value.find(':', colon + 1) == std::string_view::npos &&
                     colon + 1 < value.size() && value.size() - colon - 1 <= 5;
      for (size_t i = colon + 1; port_ok && i < value.size(); ++i) {
        port_ok = value[i] >= '0' && value[i] <= '9';
        port = port * 10 + (value[i] - '0');
      }
      if (!port_ok || port < 1 || port > 65535) {
        return Fail(fmt::format("{} must be host:port, not \"{}\"", key, value));
      }
    }
    *target = std::string(value);
    any = true;
  }
  if (!any) return Fail("empty selector");
  return s;
}

std::string SelectorText(const MuteSelector& s) {
  std::string out;
  auto add = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    if (!out.empty()) out += ',';
    out += fmt::format("{}={}", key, v);
  };
  add("name", s.name);
  add("up", s.up);
  add("off", s.off);
  return out;
}

bool SelectorMatches(const MuteSelector& s, std::string_view name, std::string_view up,
                     std::string_view off) {
  return (s.name.empty() || s.name == name) && (s.up.empty() || s.up == up) &&
         (s.off.empty() || s.off == off);
}

std::string EncodeMutes(const MuteList& list) {
  json mutes = json::array();
  for (const Mute& m : list.mutes) {
    json sel = json::object();
    if (!m.selector.name.empty()) sel["name"] = m.selector.name;
    if (!m.selector.up.empty()) sel["up"] = m.selector.up;
    if (!m.selector.off.empty()) sel["off"] = m.selector.off;
    mutes.push_back({{"id", m.id}, {"selector", sel}, {"until", m.until}, {"reason", m.reason}});
  }
  return Dump(json{{"next_id", list.next_id}, {"mutes", std::move(mutes)}}) + "\n";
}

Result<MuteList> DecodeMutes(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return Fail(j.error());
  MuteList list;
  if (!GetInt(*j, "next_id", &list.next_id)) return Fail("next_id of the wrong type");
  auto mutes = j->find("mutes");
  if (mutes == j->end() || !mutes->is_array()) return Fail("no list of mutes");
  for (const json& m : *mutes) {
    Mute mute;
    if (!m.is_object() || !GetInt(m, "id", &mute.id) || !GetInt(m, "until", &mute.until) ||
        !GetText(m, "reason", &mute.reason)) {
      return Fail("a mute of the wrong shape");
    }
    auto sel = m.find("selector");
    if (sel == m.end() || !sel->is_object() || !GetText(*sel, "name", &mute.selector.name) ||
        !GetText(*sel, "up", &mute.selector.up) || !GetText(*sel, "off", &mute.selector.off) ||
        (mute.selector.name.empty() && mute.selector.up.empty() && mute.selector.off.empty())) {
      return Fail("a mute without a selector");
    }
    list.next_id = std::max(list.next_id, mute.id + 1);
    list.mutes.push_back(std::move(mute));
  }
  return list;
}

const Mute* FindMute(const std::vector<Mute>& mutes, std::string_view name, std::string_view up,
                     std::string_view off, int64_t now) {
  const Mute* best = nullptr;
  for (const Mute& m : mutes) {
    if (m.until <= now || !SelectorMatches(m.selector, name, up, off)) continue;
    if (best == nullptr || m.until > best->until) best = &m;
  }
  return best;
}

Result<MuteList> ReadMutes(const std::string& dir) {
  const std::string path = MutesPath(dir);
  auto text = ReadSmallFile(path, kMaxMutesFileBytes);
  if (!text) return Fail(text.error());
  if (!*text) return MuteList{};
  auto list = DecodeMutes(**text);
  if (!list) return Fail(fmt::format("{}: {}", path, list.error()));
  return list;
}

Result<MuteList> UpdateMutes(const std::string& dir, int64_t now,
                             const std::function<Status(MuteList&)>& change) {
  auto lock = FileLock::Take(dir + "/" + std::string(kMutesLockName), kStateFileMode);
  if (!lock) return Fail(lock.error());
  auto list = ReadMutes(dir);
  if (!list) return Fail(list.error());
  MuteList next = *list;
  if (change) {
    if (Status st = change(next); !st) return Fail(st.error());
  }
  std::erase_if(next.mutes, [now](const Mute& m) { return m.until <= now; });
  const bool changed = next.next_id != list->next_id || next.mutes.size() != list->mutes.size() ||
                       static_cast<bool>(change);
  if (changed) {
    if (Status st = WriteFileAtomically(MutesPath(dir), EncodeMutes(next), kStateFileMode); !st) {
      return Fail(st.error());
    }
  }
  return next;
}

const std::vector<Mute>& MuteWatcher::Refresh(int64_t now) {
  const std::string path = MutesPath(dir_);
  struct stat st {};
  Seen seen;
  if (::stat(path.c_str(), &st) == 0) {
    seen = Seen{st.st_ino, st.st_size,
                static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  if (!seen_ || !(*seen_ == seen)) {
    seen_ = seen;
    auto list = ReadMutes(dir_);
    if (list) {
      mutes_ = std::move(list->mutes);
    } else {
      mutes_.clear();
      log::Warnf("[Mutes] ignored {}: {}", path, list.error());
    }
  }
  // Expired mutes stop applying at once; the file loses them under its lock.
  if (std::any_of(mutes_.begin(), mutes_.end(), [now](const Mute& m) { return m.until <= now; })) {
    std::erase_if(mutes_, [now](const Mute& m) { return m.until <= now; });
    if (auto pruned = UpdateMutes(dir_, now, nullptr); !pruned) {
      log::Warnf("[Mutes] remove expired mutes: {}", pruned.error());
    }
  }
  return mutes_;
}

}  // namespace gw
