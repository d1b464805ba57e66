// The state directory (state_dir): the one owner of what the daemon and its operator commands
// keep there, and of the rules for it. It alone joins the files' paths, caps their sizes, gives
// their modes and checks who owns them:
//   state.json    the pairs' state, written by the daemon after every pass (pair_state.h)
//   mutes.json    the maintenance mutes, written by -mute/-unmute and pruned by the daemon
//                 (mutes.h), its read-modify-write serialised across processes by .mutes.lock
// The directory must belong to the daemon's user or root and be writable by nobody else; a file
// in it is read only when it belongs to one of them. Nothing in it makes the caller wait: a file
// that is not a regular file is refused (its open does not block), and the daemon tries a lock
// that is taken once and again at its next pass, where a command waits a few seconds for it.
// An operator command run as root takes the directory's owner for the daemon's user: it trusts
// that user's files and writes its own as that user, so that the daemon can go on reading and
// replacing them.
// Thread-safety: a StateDir is a value without state of its own (each call looks at the
// directory afresh); MuteWatcher is for the one thread that owns it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "monitor/mutes.h"
#include "monitor/pair_state.h"
#include "utils/error.h"
#include "utils/state_files.h"

namespace gw {

// Beyond this a state file is refused: a state of 40,000 pairs without failure texts fits, and
// reading one of this size stays within a few times it.
inline constexpr size_t kMaxStateFileBytes = 16 << 20;
inline constexpr size_t kMaxMutesFileBytes = 4 << 20;

class StateDir {
 public:
  // Who the process is: the daemon itself, or an operator command.
  enum class Role { kDaemon, kCommand };

  StateDir(std::string path, Role role) : path_(std::move(path)), role_(role) {}

  const std::string& path() const { return path_; }

  // Whether the directory may hold the daemon's state: it exists, is a directory, belongs to
  // root or this user (for a command run as root: to anyone, who is then the daemon's user), is
  // writable by neither its group nor others, and this process can create files in it. Error: the
  // reason ("No such file or directory", "not a directory", "owned by uid N (neither root nor
  // uid M)", "writable by others", "writable by its group", "not writable: <errno text>").
  Status Check() const;

  // The state file; none when there is none. The budget bounds what is kept (pair_state.h).
  // Error: "<path>: <reason>".
  Result<std::optional<StateFile>> ReadState(const StateBudget& budget = {}) const;
  // Writes the state file atomically (mode 0640). Error: "write <path>: <reason>".
  Status WriteState(const StateFile& state) const;

  // The mutes; an absent file is an empty list. Error: "<path>: <reason>".
  Result<MuteList> ReadMutes() const;
  // Reads the mutes under the lock file, lets change edit them, drops those expired at now and
  // writes the file back atomically (mode 0640) when anything changed. Returns the list written.
  // Error: the lock's ("lock <path>: held by another process", ...), the read's, change's or the
  // write's.
  Result<MuteList> UpdateMutes(int64_t now, const std::function<Status(MuteList&)>& change) const;

  // What tells one version of the mutes file from another without reading it: its inode, size
  // and modification time (one stat); all zero when there is no file.
  struct Stamp {
    ino_t ino = 0;
    off_t size = -1;
    int64_t mtime_ns = -1;
    bool operator==(const Stamp&) const = default;
  };
  Stamp MutesStamp() const;
  std::string MutesPath() const;
  std::string StatePath() const;

 private:
  TrustedOwners Trusted() const;
  std::optional<FileOwner> WriteAs() const;

  std::string path_;
  Role role_;
};

// What a state read for this configuration keeps: the pairs its switched-on entries name, each
// with at most |ga_alarm_time| failure texts (one when it is 0).
StateBudget StateBudgetFor(const Config& config);

// Start-up, reload and -t: the configuration's state_dir, when it has one, passes
// StateDir::Check. Error: "state_dir <path>: <reason>".
Status CheckStateDir(const Config& config, StateDir::Role role);

// Notices a change of the mutes file by its stamp and keeps the mutes last read. For the one
// thread that owns it.
class MuteWatcher {
 public:
  explicit MuteWatcher(StateDir dir) : dir_(std::move(dir)) {}

  // Re-reads the file when it changed since the last call and removes expired mutes from it.
  // A changed file that cannot be read or parsed keeps the mutes in force and says so once:
  // "[Mutes] ignored <path>: <reason>; keeping the N mutes in force". A lock that is taken
  // leaves the expired mutes in the file until a later call ("[Mutes] remove expired mutes:
  // <reason>; trying again at the next pass", once until it succeeds). Returns the mutes in force.
  const std::vector<Mute>& Refresh(int64_t now);

 private:
  StateDir dir_;
  std::optional<StateDir::Stamp> seen_;
  std::vector<Mute> mutes_;
  bool prune_ = false;         // expired mutes are still in the file
  bool prune_failed_ = false;  // and the last try said why
};

}  // namespace gw
