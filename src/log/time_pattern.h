// A file-name pattern with strftime conversions, as the rotating log writer names its files:
// "/var/log/gw/run.log.%Y%m%d%H%M" expands to "/var/log/gw/run.log.202603070000" for a time on
// 7 March 2026 at midnight. Only the conversions of standard C strftime are accepted (with their E
// and O modifiers) plus %%; any other percent sign rejects the pattern, so that a stray % in a
// configured directory is caught at start-up rather than expanded by libc's own extensions.
#pragma once

#include <ctime>
#include <regex>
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

  // Whether name has the shape of an expansion: the literal text as it stands and, in place of
  // each conversion, what strftime writes for it in the C locale ("%Y" four digits, "%m" two, "%e"
  // a space or digit then a digit, ...; a conversion whose text depends on the locale, such as
  // "%b", any non-empty text). For "run.log.%Y%m%d%H%M": "run.log." and twelve digits.
  bool CanProduce(const std::string& name) const;

  const std::string& pattern() const { return pattern_; }

 private:
  TimePattern(std::string pattern, std::regex shape)
      : pattern_(std::move(pattern)), shape_(std::move(shape)) {}
  std::string pattern_;
  std::regex shape_;  // matched whole by every expansion
};

}  // namespace gw::log
