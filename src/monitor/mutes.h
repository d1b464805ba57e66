// Maintenance mutes as values: a mute's selector, the list the operator commands keep in the
// state directory (mutes.json, machine-written JSON, times as Unix seconds) and the question
// which mute applies to a pair. What is read is checked; the file's I/O is StateDir's.
// Thread-safety: no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace gw {

// A mute's selector: every part that is set must match.
struct MuteSelector {
  std::string name, up, off;  // empty: any
  bool operator==(const MuteSelector&) const = default;
};

// "name=<entry>", "up=<host:port>", "off=<host:port>" joined by commas, each part at most once.
// Error: the reason ("empty selector", "unknown selector part \"x\"", ...).
Result<MuteSelector> ParseMuteSelector(std::string_view text);
std::string SelectorText(const MuteSelector& selector);
bool SelectorMatches(const MuteSelector& selector, std::string_view name, std::string_view up,
                     std::string_view off);

struct Mute {
  int64_t id = 0;
  MuteSelector selector;
  int64_t until = 0;  // Unix seconds
  std::string reason;
};

struct MuteList {
  int64_t next_id = 1;
  std::vector<Mute> mutes;
};

std::string EncodeMutes(const MuteList& list);
Result<MuteList> DecodeMutes(std::string_view json);

// The mute in force (until after now) that applies to the pair and lasts longest; none if none.
const Mute* FindMute(const std::vector<Mute>& mutes, std::string_view name, std::string_view up,
                     std::string_view off, int64_t now);

}  // namespace gw
