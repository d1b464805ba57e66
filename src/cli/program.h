// What the entries of the daemon and of the relay share: reading the command line, and the opening
// lines of -t's summary. Stateless; call from the main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/flags.h"

namespace gw {

// Parses the command line with flags (argv[0], the program's name, left out). After -h the listing,
// after a bad option the message and the listing, go to standard error; returns the status to exit
// with then (0 after -h, 2 after a bad option), or nothing when the program goes on.
std::optional<int> ParseCommandLine(FlagSet& flags, int argc, char** argv);

// -t's first lines: "configuration: <path>\n" and "log: <log_path, or standard error>, level
// <log_level>\n", each text as Printable shows it.
std::string CheckSummaryHead(std::string_view config_path, std::string_view log_path,
                             std::string_view log_level);

}  // namespace gw
