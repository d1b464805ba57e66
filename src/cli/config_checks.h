// The checks of -t beyond those start-up makes: what a machine can tell about a configuration
// before the daemon meets it (a level that is no level, a log directory that cannot be made, a
// CA file without a certificate). Each returns "<key> ...: <reason>" naming the key; none prints.
// They look at the file system as this process sees it. Stateless; call from the main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace gw {

// Every problem of the configuration's log_level, log_path, ding_ca_file and
// alertmanager_ca_file, in that order; empty when there is none.
std::vector<std::string> CheckBeyondStartUp(const Config& config);

// "log_level \"<level>\" is no level (one of ...)", or nothing.
std::optional<std::string> CheckLogLevel(const std::string& level);

// Whether the daemon could make and write the directory of the daily files of log_path (its
// conversions expanded for now): the deepest existing directory on the way must be one this
// process may write. "log_path <path>: <reason>", or nothing.
std::optional<std::string> CheckLogPath(const std::string& log_path);

// Whether the file at path can be read and holds a PEM certificate: "<key> <path>: <reason>",
// or nothing for an empty path.
std::optional<std::string> CheckCaFile(std::string_view key, const std::string& path);

}  // namespace gw
