#include "log/time_pattern.h"

#include <vector>

namespace gw::log {
namespace {

// The conversions of the C standard's strftime.
constexpr std::string_view kConversions = "aAbBcCdDeFgGhHIjmMnprRStTuUVwWxXyYzZ%";
// Those that take the E or the O modifier.
constexpr std::string_view kEConversions = "cCxXyY";
constexpr std::string_view kOConversions = "deHImMSuUVwWy";

// Length of the conversion starting at pattern[i] (a '%'), or 0 when it is not a known one.
size_t ConversionLength(std::string_view pattern, size_t i) {
  if (i + 1 >= pattern.size()) return 0;
  char c = pattern[i + 1];
  if (c == 'E' || c == 'O') {
    if (i + 2 >= pattern.size()) return 0;
    std::string_view allowed = c == 'E' ? kEConversions : kOConversions;
    return allowed.find(pattern[i + 2]) != std::string_view::npos ? 3 : 0;
  }
  return kConversions.find(c) != std::string_view::npos ? 2 : 0;
}

// What strftime writes for each conversion in the C locale, as a regular expression (the E and O
// modifiers change nothing there). The rest (names of days and months, AM/PM, zones, the locale's
// forms) is any non-empty text.
struct ConversionShape {
  std::string_view conversions;
  std::string_view shape;
};
constexpr ConversionShape kShapes[] = {
    {"dHImMSUWVygC", "[0-9]{2}"},
    {"YG", "[0-9]{4}"},
    {"j", "[0-9]{3}"},
    {"uw", "[0-9]"},
    {"e", "[ 0-9][0-9]"},
    {"D", "[0-9]{2}/[0-9]{2}/[0-9]{2}"},
    {"F", "[0-9]{4}-[0-9]{2}-[0-9]{2}"},
    {"R", "[0-9]{2}:[0-9]{2}"},
    {"T", "[0-9]{2}:[0-9]{2}:[0-9]{2}"},
    {"n", "\\n"},
    {"t", "\\t"},
    {"%", "%"},
};

std::string_view ShapeOfConversion(char c) {
  for (const ConversionShape& s : kShapes) {
    if (s.conversions.find(c) != std::string_view::npos) return s.shape;
  }
  return ".+";
}

std::regex ShapeOf(std::string_view pattern) {
  std::string re;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%') {
      size_t n = ConversionLength(pattern, i);
      re.append(ShapeOfConversion(pattern[i + n - 1]));
      i += n - 1;
      continue;
    }
    if (std::string_view("\\^$.|?*+()[]{}").find(pattern[i]) != std::string_view::npos) {
      re.push_back('\\');
    }
    re.push_back(pattern[i]);
  }
  return std::regex(re, std::regex::ECMAScript | std::regex::optimize);
}

}  // namespace

Result<TimePattern> TimePattern::Parse(std::string pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    size_t n = ConversionLength(pattern, i);
    if (n == 0) {
      if (i + 1 >= pattern.size()) {
        return Fail("unknown conversion: a trailing % in log file pattern " + pattern);
      }
      return Fail("unknown conversion %" + pattern.substr(i + 1, 1) + " in log file pattern " +
                  pattern);
    }
    i += n - 1;
  }
  std::regex shape = ShapeOf(pattern);
  return TimePattern(std::move(pattern), std::move(shape));
}

bool TimePattern::CanProduce(const std::string& name) const {
  return std::regex_match(name, shape_);
}

std::string TimePattern::Expand(const std::tm& tm) const {
  // strftime gives 0 both for "too small" and for an empty result; a pattern without conversions
  // that is empty is the only empty result, and it needs no buffer at all.
  if (pattern_.empty()) return {};
  std::vector<char> buf(pattern_.size() * 2 + 64);
  for (;;) {
    size_t n = std::strftime(buf.data(), buf.size(), pattern_.c_str(), &tm);
    if (n > 0) return std::string(buf.data(), n);
    if (buf.size() > 1 << 20) return {};  // only conversions that expand to nothing: give up
    buf.resize(buf.size() * 2);
  }
}

std::string TimePattern::GlobPattern() const {
  std::string out;
  for (size_t i = 0; i < pattern_.size(); ++i) {
    char c = pattern_[i];
    if (c == '%') {
      size_t n = ConversionLength(pattern_, i);
      if (pattern_[i + 1] == '%') {
        out.push_back('%');
      } else {
        out.push_back('*');
      }
      i += n - 1;
      continue;
    }
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace gw::log
