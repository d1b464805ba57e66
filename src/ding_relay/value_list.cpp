/*
 * Orders a label's values and shortens them for display. ParseIpv4 decides which values are
 * addresses, and both ValueLess and ValueTokens sort by its result. ValueTokens then folds runs of
 * neighbours in the sorted list into one token, and Pieces packs such tokens into strings of
 * limited size.
 */
#include "ding_relay/value_list.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include "alarm/alarm_text.h"
#include "utils/printable.h"

namespace gw {
namespace {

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

}  // namespace

bool ValueLess::operator()(std::string_view a, std::string_view b) const {
  const auto ia = ParseIpv4(a), ib = ParseIpv4(b);
  if (ia.has_value() != ib.has_value()) return ia.has_value();
  if (ia) {
    // Ports compare as text: "10250" comes before "9100", and an address without a port, holding
    // "", comes before both.
    if (ia->second != ib->second) return ia->second < ib->second;
    return ia->first < ib->first;
  }
  return a < b;
}

std::vector<std::string> ValueTokens(std::vector<Item> items) {
  struct Keyed {
    const Item* item;
    std::optional<std::pair<uint32_t, std::string_view>> ip;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(items.size());
  // Each value is parsed once here, not at every comparison. Keyed points into items, which must
  // stay unchanged until the tokens are built.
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
    // The 2 is the separator's length: with a budget of 10, two tokens of 4 bytes fit exactly.
    // Testing cur first keeps an overlong token from pushing an empty piece before it.
    if (!cur.empty() && cur.size() + 2 + t.size() > budget) {
      out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is emptied before reuse.
      cur.clear();
    }
    if (!cur.empty()) cur += ", ";
    cur += t;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace gw
