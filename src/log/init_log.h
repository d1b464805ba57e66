// Start-up configuration of the process-wide logger.
#pragma once

#include <string>

#include "log/log.h"

namespace gw::log {

// What start-up takes from the configuration for the logger.
struct LogOptions {
  std::string path;      // log_path: the directory of the daily files; empty: standard error
  std::string level;     // log_level
  std::string region;    // region, a default field of every entry
  std::string local_ip;  // local_ip as configured, the default field src
  std::string app_name = "gatewarden";  // the default field app_name
  bool keep_empty_region = true;        // false: an empty region is left out of the entries
};

// Configures the process-wide logger once, before other threads exist, in this order:
//   1. output: the daily rotating files under log_path (log/rotating_writer.h), or standard error
//      when log_path is empty. A log_path the file-name pattern rejects (a % that starts no known
//      conversion) keeps standard error, and one line there says why;
//   2. form: JSON lines (log/json_formatter.h);
//   3. threshold: log_level matched ignoring case; anything else gives debug and the warning
//      "init log level:<log_level> failed, set to debug";
//   4. the DefaultFieldHook with region and local_ip, registered last so that the warning of step 3
//      carries no default fields;
//   5. gathering of lines (Logger::SetGathering, Logger::kDefaultGatherBytes), written out at the
//      latest when the process exits through exit() or returns from main.
// Never fails and never ends the process.
void InitLog(const LogOptions& options);

// Applies what changed from before to after to the running logger, as InitLog would have set it
// (a new log_path opens its files, or keeps the output it has after the line that says why). Safe
// while other threads log. Never fails.
void ReconfigureLog(const LogOptions& before, const LogOptions& after);

// Logs the line that ends start-up (exit status 1) and writes the logger out; when the logger
// writes to files, the same line goes to standard error too, in the unconfigured logger's plain
// form, so that a service manager's journal shows why the process ended.
void LogStartupFailure(Level level, std::string message);

}  // namespace gw::log
