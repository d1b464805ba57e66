// The operator commands over the state directory: -status (what the daemon thinks of each pair,
// from its state file) and the maintenance mutes (-mute, -mutes, -unmute). Each prints its result
// and returns the process's exit status; none of them starts the daemon or signals it (the daemon
// notices a change of the mutes file within one pass).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "config/config.h"
#include "monitor/mutes.h"
#include "utils/error.h"

namespace gw {

// The longest mute.
inline constexpr std::chrono::hours kMaxMute{24 * 30};

// -for: a duration as in the data source name, positive and at most kMaxMute, in whole seconds
// (rounded up). Error: the reason.
Result<std::chrono::seconds> ParseMuteDuration(std::string_view text);

// -status [-json]: 0 when the daemon that wrote the state is running, 3 when it is not, 1 without
// state_dir or a readable state (the reason on standard error).
int ShowStatus(const Config& config, bool json);

// -mute: adds the mute and prints "muted <selector> until <time> (id <n>)"; 1 without state_dir,
// when no switched-on pair of the configuration matches ("no configured pair matches
// <selector>", nothing written) or when the file cannot be written.
int AddMute(const Config& config, const MuteSelector& selector, std::chrono::seconds duration,
            const std::string& reason);

// -mutes: one line per mute in force: id, selector, until, reason. 1 without state_dir.
int ListMutes(const Config& config);

// -unmute: removes the mute with the id, or every mute (none); 1 when there is no such mute.
int RemoveMutes(const Config& config, std::optional<int64_t> id);


}  // namespace gw
