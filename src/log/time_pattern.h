// A file-name pattern with strftime conversions, as the rotating log writer names its files:
// "/var/log/gw/run.log.%Y%m%d%H%M" expands to "/var/log/gw/run.log.202603070000" for a time on
// 7 March 2026 at midnight. Only the conversions of standard C strftime are accepted (with their E
// and O modifiers) plus %%; any other percent sign rejects the pattern, so that a stray % in a
// configured directory is caught at start-up rather than expanded by libc's own extensions.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include "utils/error.h"

namespace gw::log {

// Immutable after Parse; safe to share between threads.
class TimePattern {
 public:
  // Checks every conversion. Error: "unknown conversion %<c> in log file pattern <pattern>"
  // (or "... a trailing %" when the pattern ends in a lone percent sign).
  static Result<TimePattern> Parse(std::string pattern);

  // The pattern with every conversion expanded for tm, by strftime's rules.
  std::string Expand(const std::tm& tm) const;

  // A glob(3) pattern matching every expansion: each conversion is a "*", %% a "%", and glob's
  // own special characters in the literal text are escaped.
  std::string GlobPattern() const;

  const std::string& pattern() const { return pattern_; }

 private:
  explicit TimePattern(std::string pattern) : pattern_(std::move(pattern)) {}
  std::string pattern_;
};

}  // namespace gw::log
