// The operator commands of the command line: -t (check the configuration), -probe (probe every
// monitored pair once) and -test-alarm (send one text through the robot). Each prints its result
// and returns the process's exit status; none of them starts the daemon.
#pragma once

#include <string>

#include "config/config.h"

namespace gw {

// -t: the checks start-up makes before it opens anything, then a summary on standard output; 0,
// or 1 after the start-up failure line on standard error. Never prints a secret.
int CheckConfiguration(const std::string& path, const Config& config);

// -probe: every monitored pair once, one line per pair on standard output; 0 when every pair is
// healthy, 1 otherwise.
int ProbeOnce(const Config& config);

// -test-alarm: text once through the configured robot, waited for; prints "sent" (0) or the
// masked error of the send (1).
int SendTestAlarm(const Config& config, const std::string& text);

}  // namespace gw
