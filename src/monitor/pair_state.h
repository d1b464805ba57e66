// What the daemon keeps about its GA pairs between runs: the record of the state file
// (state.json, written by the daemon after every pass: its process id, the time, and per pair the
// failure accounting and the last probe), machine-written JSON with times as Unix seconds. What
// is read is checked, entries of the wrong shape are left out, and decoding keeps within a budget
// whatever the text holds. The file's I/O is StateDir's (state_dir.h).
// Thread-safety: no state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace gw {

// One pair in the state file.
struct PairRecord {
  std::string name, up, off;
  std::vector<std::string> fail_msg;  // the texts of the consecutive failures not yet alarmed
  int64_t last_alarm = 0;             // Unix seconds of the last alarm text; 0: none
  int64_t suppression_count = 0;
  int64_t run_failures = 0;  // failures since the last healthy probe
  bool run_alarmed = false;  // an alarm went out during those failures
  int64_t last_probe = 0;    // Unix seconds; 0: not probed yet
  bool last_ok = false;
  int64_t last_status = 0;
  int64_t last_duration_ms = 0;
  std::string last_error;
  // The pair's state ("ok", "failing", "slow", "flapping", "unknown") and when it began (Unix
  // seconds); empty and 0 in files written before they were kept.
  std::string state;
  int64_t since = 0;
};

struct StateFile {
  int64_t pid = 0;
  int64_t written = 0;   // Unix seconds
  bool stopped = false;  // written by a daemon that was stopping
  std::vector<PairRecord> pairs;
};

// The longest text (a name, an address, a failure text) and the longest number a state file may
// hold: the daemon writes none near it, and the parser then never holds more than this at once.
inline constexpr size_t kMaxStateTokenBytes = 64 << 10;

// What a decoded state keeps: the pairs that keep() accepts (all without it), each with at most
// the last max_fail_msg failure texts (what a configuration's ga_alarm_time can use).
struct StateBudget {
  std::function<bool(const PairRecord&)> keep;
  size_t max_fail_msg = 1024;
};

std::string EncodeState(const StateFile& state);
// Error: what is wrong with the whole text ("a text or number longer than N bytes" included); a
// pair entry of the wrong shape is left out. A pair is decoded one at a time and dropped unless
// kept, so that what is held stays within the text's size whatever it holds.
Result<StateFile> DecodeState(std::string_view json, const StateBudget& budget = {});

}  // namespace gw
