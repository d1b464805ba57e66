#include "monitor/mutes.h"

#include <fmt/format.h>

#include <algorithm>

#include "monitor/state_json.h"

namespace gw {

using namespace state_json;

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

}  // namespace gw
