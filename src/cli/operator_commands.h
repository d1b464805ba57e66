// The operator commands of the command line: -t (check the configuration), -probe (probe every
// monitored pair once) and -test-alarm (send one text through the robot). Each prints its result
// and returns the process's exit status; none of them starts the daemon.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace gw {

// -t: every unknown key and every problem of config_checks.h, then the checks start-up makes
// before it opens anything, then a summary on standard output (with a line saying so when run as
// root); 0, or 1 after the lines of what failed on standard error. Never prints a secret.
int CheckConfiguration(const std::string& path, const Config& config,
                       const std::vector<std::string>& unknown_keys);

// -probe: every monitored pair once, one line per pair on standard output; 0 when every pair is
// healthy, 1 otherwise.
int ProbeOnce(const Config& config);

// -test-alarm: text once through the configured robot, waited for; prints "sent" (0) or the
// masked error of the send (1).
int SendTestAlarm(const Config& config, const std::string& text);

}  // namespace gw
