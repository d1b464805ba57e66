#include "monitor/state_dir.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <tuple>

#include "log/log.h"

namespace gw {
namespace {

constexpr std::string_view kStateFileName = "state.json";
constexpr std::string_view kMutesFileName = "mutes.json";
constexpr std::string_view kMutesLockName = ".mutes.lock";
constexpr mode_t kStateFileMode = 0640;
// How long a command waits for the mutes lock; the daemon never waits for it.
constexpr std::chrono::seconds kCommandLockWait{5};

}  // namespace

std::string StateDir::StatePath() const { return path_ + "/" + std::string(kStateFileName); }
std::string StateDir::MutesPath() const { return path_ + "/" + std::string(kMutesFileName); }

Status StateDir::Check() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return Fail(ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return Fail("not a directory");
  const uid_t me = ::geteuid();
  const bool any_owner = role_ == Role::kCommand && me == 0;
  if (!any_owner && st.st_uid != 0 && st.st_uid != me) {
    return Fail(fmt::format("owned by uid {} (neither root nor uid {})", st.st_uid, me));
  }
  // Whoever can add a file here can plant mutes that silence a failing pair.
  if ((st.st_mode & S_IWOTH) != 0) return Fail("writable by others");
  if ((st.st_mode & S_IWGRP) != 0) return Fail("writable by its group");
  if (::access(path_.c_str(), W_OK | X_OK) != 0) {
    return Fail(fmt::format("not writable: {}", ErrnoText(errno)));
  }
  return {};
}

TrustedOwners StateDir::Trusted() const {
  TrustedOwners owners;
  struct stat st {};
  if (role_ == Role::kCommand && ::geteuid() == 0 && ::stat(path_.c_str(), &st) == 0) {
    owners.also = st.st_uid;
  }
  return owners;
}

std::optional<FileOwner> StateDir::WriteAs() const {
  struct stat st {};
  if (role_ != Role::kCommand || ::geteuid() != 0 || ::stat(path_.c_str(), &st) != 0 ||
      st.st_uid == 0) {
    return std::nullopt;
  }
  return FileOwner{st.st_uid, st.st_gid};
}

Result<std::optional<StateFile>> StateDir::ReadState(const StateBudget& budget) const {
  const std::string path = StatePath();
  auto text = ReadSmallFile(path, kMaxStateFileBytes, Trusted());
  if (!text) return Fail(text.error());
  if (!*text) return std::optional<StateFile>();
  auto state = DecodeState(**text, budget);
  if (!state) return Fail(fmt::format("{}: {}", path, state.error()));
  return std::optional<StateFile>(std::move(*state));
}

Status StateDir::WriteState(const StateFile& state) const {
  return WriteFileAtomically(StatePath(), EncodeState(state), kStateFileMode, WriteAs());
}

Result<MuteList> StateDir::ReadMutes() const {
  const std::string path = MutesPath();
  auto text = ReadSmallFile(path, kMaxMutesFileBytes, Trusted());
  if (!text) return Fail(text.error());
  if (!*text) return MuteList{};
  auto list = DecodeMutes(**text);
  if (!list) return Fail(fmt::format("{}: {}", path, list.error()));
  return list;
}

Result<MuteList> StateDir::UpdateMutes(int64_t now,
                                       const std::function<Status(MuteList&)>& change) const {
  const std::optional<FileOwner> owner = WriteAs();
  auto lock = FileLock::Take(path_ + "/" + std::string(kMutesLockName), kStateFileMode,
                             role_ == Role::kDaemon ? std::chrono::milliseconds(0)
                                                    : std::chrono::milliseconds(kCommandLockWait),
                             owner);
  if (!lock) return Fail(lock.error());
  auto list = ReadMutes();
  if (!list) return Fail(list.error());
  MuteList next = *list;
  if (change) {
    if (Status st = change(next); !st) return Fail(st.error());
  }
  std::erase_if(next.mutes, [now](const Mute& m) { return m.until <= now; });
  const bool changed = next.next_id != list->next_id || next.mutes.size() != list->mutes.size() ||
                       static_cast<bool>(change);
  if (changed) {
    if (Status st = WriteFileAtomically(MutesPath(), EncodeMutes(next), kStateFileMode, owner);
        !st) {
      return Fail(st.error());
    }
  }
  return next;
}

StateDir::Stamp StateDir::MutesStamp() const {
  struct stat st {};
  if (::stat(MutesPath().c_str(), &st) != 0) return Stamp{};
  return Stamp{st.st_ino, st.st_size,
               static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

StateBudget StateBudgetFor(const Config& config) {
  using Key = std::tuple<std::string, std::string, std::string>;
  auto pairs = std::make_shared<std::set<Key>>();
  for (const GaAddrInfo& e : config.ga_addr) {
    if (!e.enabled) continue;
    for (const std::string& up : e.up_addr) {
      for (const std::string& off : e.off_addr) pairs->emplace(e.name, up, off);
    }
  }
  const int64_t every = config.ga_alarm_time;
  StateBudget budget;
  budget.max_fail_msg = every == 0  ? 1
                        : every < 0 ? static_cast<size_t>(0 - static_cast<uint64_t>(every))
                                    : static_cast<size_t>(every);
  budget.max_fail_msg = std::min<size_t>(budget.max_fail_msg, StateBudget{}.max_fail_msg);
  budget.keep = [pairs](const PairRecord& r) { return pairs->contains({r.name, r.up, r.off}); };
  return budget;
}

Status CheckStateDir(const Config& config, StateDir::Role role) {
  if (config.state_dir.empty()) return {};
  if (Status st = StateDir(config.state_dir, role).Check(); !st) {
    return Fail(fmt::format("state_dir {}: {}", config.state_dir, st.error()));
  }
  return {};
}

const std::vector<Mute>& MuteWatcher::Refresh(int64_t now) {
  const StateDir::Stamp stamp = dir_.MutesStamp();
  if (!seen_ || !(*seen_ == stamp)) {
    seen_ = stamp;
    auto list = dir_.ReadMutes();
    if (list) {
      mutes_ = std::move(list->mutes);
    } else {
      // Whatever is wrong with the new file, the mutes the operator set stay in force.
      log::Warnf("[Mutes] ignored {}; keeping the {} mutes in force", list.error(), mutes_.size());
    }
  }
  // Expired mutes stop applying at once; the file loses them under its lock.
  if (std::any_of(mutes_.begin(), mutes_.end(), [now](const Mute& m) { return m.until <= now; })) {
    std::erase_if(mutes_, [now](const Mute& m) { return m.until <= now; });
    prune_ = true;
  }
  if (prune_) {
    if (auto pruned = dir_.UpdateMutes(now, nullptr); pruned) {
      prune_ = prune_failed_ = false;
    } else if (!prune_failed_) {
      prune_failed_ = true;
      log::Warnf("[Mutes] remove expired mutes: {}; trying again at the next pass", pruned.error());
    }
  }
  return mutes_;
}

}  // namespace gw
