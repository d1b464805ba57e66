#include "cli/state_commands.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "alarm/alertmanager.h"
#include "monitor/ga_pair.h"
#include "monitor/state_dir.h"
#include "repository/dsn.h"
#include "utils/clock.h"
#include "utils/fd.h"
#include "utils/printable.h"
#include "utils/state_files.h"

namespace gw {
namespace {

int NeedsStateDir(std::string_view command) {
  WriteAll(STDERR_FILENO, fmt::format("{} needs state_dir in the configuration\n", command));
  return 1;
}

std::string TimeText(int64_t unix_seconds) {
  return LocalTimeText(Clock::WallTime(std::chrono::seconds(unix_seconds)));
}

// "45s", "3m7s", "2h5m", "4d3h".
std::string Age(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m{}s", seconds / 60, seconds % 60);
  if (seconds < 86400) return fmt::format("{}h{}m", seconds / 3600, seconds % 3600 / 60);
  return fmt::format("{}d{}h", seconds / 86400, seconds % 86400 / 3600);
}

// The state a pair record names; a file written before states were kept gives the last probe's.
PairCondition ConditionOf(const PairRecord& p) {
  if (!p.state.empty()) return ConditionFromName(p.state);
  if (p.last_probe == 0) return PairCondition::kUnknown;
  return p.last_ok ? PairCondition::kOk : PairCondition::kFailing;
}

// " since 15:04:05" (today) or " since 2024-01-02 15:04:05"; nothing when not known.
std::string SinceText(int64_t since, int64_t now) {
  if (since <= 0) return {};
  const std::string at = TimeText(since);
  const bool today = at.compare(0, 10, TimeText(now), 0, 10) == 0;
  return " since " + (today ? at.substr(11) : at);
}

bool ProcessRunning(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

StateDir CommandDir(const Config& config) {
  return StateDir(config.state_dir, StateDir::Role::kCommand);
}

// Whether a switched-on entry of the configuration has a pair that the selector matches.
bool MatchesConfiguredPair(const Config& config, const MuteSelector& selector) {
  for (const GaAddrInfo& e : config.ga_addr) {
    if (!e.enabled) continue;
    for (const std::string& up : e.up_addr) {
      for (const std::string& off : e.off_addr) {
        if (SelectorMatches(selector, e.name, up, off)) return true;
      }
    }
  }
  return false;
}

}  // namespace

Result<std::chrono::seconds> ParseMuteDuration(std::string_view text) {
  auto d = ParseDuration(text);
  if (!d) return Fail(fmt::format("invalid duration \"{}\" (for example 30m, 2h, 1h30m)", text));
  if (*d <= std::chrono::nanoseconds::zero()) return Fail("the duration must be positive");
  if (*d > kMaxMute) return Fail("the duration is longer than 30 days");
  return std::chrono::ceil<std::chrono::seconds>(*d);
}

int ShowStatus(const Config& config, bool as_json) {
  if (config.state_dir.empty()) return NeedsStateDir("-status");
  const StateDir dir = CommandDir(config);
  auto read = dir.ReadState(StateBudgetFor(config));
  if (read && !*read) read = Fail(fmt::format("{}: no state written yet", dir.StatePath()));
  if (!read) {
    WriteAll(STDERR_FILENO, fmt::format("status: {}\n", read.error()));
    return 1;
  }
  const std::optional<StateFile>& state = *read;
  // Mutes are shown as the daemon applies them; a mutes file that cannot be read shows none.
  std::vector<Mute> mutes;
  if (auto list = dir.ReadMutes()) mutes = std::move(list->mutes);
  const int64_t now = UnixSeconds(Clock::Real().Now());
  const bool running = !state->stopped && ProcessRunning(state->pid);

  if (as_json) {
    nlohmann::json pairs = nlohmann::json::array();
    for (const PairRecord& p : state->pairs) {
      const Mute* mute = FindMute(mutes, p.name, p.up, p.off, now);
      const std::string_view st = mute ? "muted" : ConditionName(ConditionOf(p));
      pairs.push_back({{"name", p.name},
                       {"up", p.up},
                       {"off", p.off},
                       {"state", st},
                       {"since", p.since > 0 ? nlohmann::json(Rfc3339Millis(
                                                   Clock::WallTime(std::chrono::seconds(p.since))))
                                             : nlohmann::json()},
                       {"consecutive_failures", p.run_failures},
                       {"last_probe", p.last_probe},
                       {"last_duration_ms", p.last_duration_ms},
                       {"last_error", p.last_error},
                       {"last_alarm", p.last_alarm},
                       {"muted_until", mute ? mute->until : 0}});
    }
    nlohmann::json out = {{"pid", state->pid},
                          {"running", running},
                          {"written", state->written},
                          {"pairs", std::move(pairs)}};
    WriteAll(STDOUT_FILENO,
             out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    return running ? 0 : 3;
  }

  std::string out = fmt::format("gatewarden pid {}: {}, state written {} ago ({})\n", state->pid,
                                running ? "running" : "not running", Age(now - state->written),
                                TimeText(state->written));
  for (const PairRecord& p : state->pairs) {
    std::string line =
        fmt::format("{} {} -> {}: ", Printable(p.name), Printable(p.up), Printable(p.off));
    if (const Mute* mute = FindMute(mutes, p.name, p.up, p.off, now)) {
      line += fmt::format("MUTED until {}", TimeText(mute->until));
    } else {
      switch (ConditionOf(p)) {
        case PairCondition::kUnknown:
          line += "unknown";
          break;
        case PairCondition::kOk:
          line += "ok";
          break;
        case PairCondition::kFailing:
          line += fmt::format("FAILING {}", p.run_failures);
          break;
        case PairCondition::kSlow:
          line += "SLOW";
          break;
        case PairCondition::kFlapping:
          line += "FLAPPING";
          break;
      }
      line += SinceText(p.since, now);
    }
    if (p.last_probe != 0) {
      line += fmt::format(", last probe {}ms {} ago", p.last_duration_ms, Age(now - p.last_probe));
      if (!p.last_ok && !p.last_error.empty()) {
        line += fmt::format(" ({})", Printable(p.last_error));
      }
    }
    line += fmt::format(", last alarm {}\n", p.last_alarm > 0 ? TimeText(p.last_alarm) : "never");
    out += line;
  }
  WriteAll(STDOUT_FILENO, out);
  return running ? 0 : 3;
}

int AddMute(const Config& config, const MuteSelector& selector, std::chrono::seconds duration,
            const std::string& reason) {
  if (config.state_dir.empty()) return NeedsStateDir("-mute");
  if (!MatchesConfiguredPair(config, selector)) {
    WriteAll(STDERR_FILENO,
             fmt::format("no configured pair matches {}\n", Printable(SelectorText(selector))));
    return 1;
  }
  const int64_t now = UnixSeconds(Clock::Real().Now());
  Mute added;
  auto list = CommandDir(config).UpdateMutes(now, [&](MuteList& l) -> Status {
    added = Mute{l.next_id++, selector, now + duration.count(), reason};
    l.mutes.push_back(added);
    return {};
  });
  if (!list) {
    WriteAll(STDERR_FILENO, fmt::format("mute failed: {}\n", list.error()));
    return 1;
  }
  WriteAll(STDOUT_FILENO, fmt::format("muted {} until {} (id {})\n", SelectorText(selector),
                                      TimeText(added.until), added.id));
  return 0;
}

int ListMutes(const Config& config) {
  if (config.state_dir.empty()) return NeedsStateDir("-mutes");
  auto list = CommandDir(config).ReadMutes();
  if (!list) {
    WriteAll(STDERR_FILENO, fmt::format("mutes: {}\n", list.error()));
    return 1;
  }
  const int64_t now = UnixSeconds(Clock::Real().Now());
  std::string out;
  for (const Mute& m : list->mutes) {
    if (m.until <= now) continue;
    out += fmt::format("{}\t{}\tuntil {}\t{}\n", m.id, Printable(SelectorText(m.selector)),
                       TimeText(m.until), Printable(m.reason));
  }
  if (out.empty()) out = "no mutes in force\n";
  WriteAll(STDOUT_FILENO, out);
  return 0;
}

int RemoveMutes(const Config& config, std::optional<int64_t> id) {
  if (config.state_dir.empty()) return NeedsStateDir("-unmute");
  size_t removed = 0;
  auto list =
      CommandDir(config).UpdateMutes(UnixSeconds(Clock::Real().Now()), [&](MuteList& l) -> Status {
        const size_t before = l.mutes.size();
        std::erase_if(l.mutes, [&](const Mute& m) { return !id || m.id == *id; });
        removed = before - l.mutes.size();
        if (id && removed == 0) return Fail(fmt::format("no mute with id {}", *id));
        return {};
      });
  if (!list) {
    WriteAll(STDERR_FILENO, fmt::format("unmute failed: {}\n", list.error()));
    return 1;
  }
  WriteAll(STDOUT_FILENO,
           id ? fmt::format("unmuted {}\n", *id) : fmt::format("unmuted all ({})\n", removed));
  return 0;
}

}  // namespace gw
