// What the daemon keeps about its GA pairs between runs, in files of the state directory:
// state.json (written by the daemon after every pass: its process id, the time, and per pair the
// failure accounting and the last probe) and mutes.json (maintenance mutes, written by the
// operator commands and pruned by the daemon). Both are machine-written JSON with times as Unix
// seconds; what is read is checked, and entries of the wrong shape are left out.
// Thread-safety: no state; the mutes file's read-modify-write is serialised across processes by
// a lock file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace gw {

inline constexpr std::string_view kStateFileName = "state.json";
inline constexpr std::string_view kMutesFileName = "mutes.json";
inline constexpr std::string_view kMutesLockName = ".mutes.lock";
inline constexpr mode_t kStateFileMode = 0640;
// Files beyond this are not read: a state of 100,000 pairs with full failure texts fits.
inline constexpr size_t kMaxStateFileBytes = 64 << 20;
inline constexpr size_t kMaxMutesFileBytes = 4 << 20;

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

std::string EncodeState(const StateFile& state);
// Error: what is wrong with the whole text; a pair entry of the wrong shape is left out.
Result<StateFile> DecodeState(std::string_view json);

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

// The mutes of <dir>/mutes.json; an absent file is an empty list. Error: "<path>: <reason>".
Result<MuteList> ReadMutes(const std::string& dir);
// Reads the mutes under the lock file, lets change edit them, drops those expired at now and
// writes the file back atomically (mode 0640) when anything changed. Returns the list written.
Result<MuteList> UpdateMutes(const std::string& dir, int64_t now,
                             const std::function<Status(MuteList&)>& change);

// Notices a change of <dir>/mutes.json by its inode, size and modification time (one stat), and
// keeps the mutes last read. For the one thread that owns it.
class MuteWatcher {
 public:
  explicit MuteWatcher(std::string dir) : dir_(std::move(dir)) {}

  // Re-reads the file when it changed since the last call (a file that cannot be read or parsed
  // gives no mutes and the warning "[Mutes] ignored <path>: <reason>"), and removes expired
  // mutes from it. Returns the mutes in force.
  const std::vector<Mute>& Refresh(int64_t now);

 private:
  struct Seen {
    ino_t ino = 0;
    off_t size = -1;
    int64_t mtime_ns = -1;
    bool operator==(const Seen&) const = default;
  };
  std::string dir_;
  std::optional<Seen> seen_;
  std::vector<Mute> mutes_;
};

}  // namespace gw
