/*
 * Turns an RFC 3339 text into Unix seconds: sscanf reads the date and time, a fraction is skipped,
 * and the zone's offset is subtracted from the time taken as UTC. A step that does not fit gives
 * nullopt.
 */
#include "ding_relay/rfc3339.h"

#include <time.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace gw {

std::optional<int64_t> ParseRfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  char zone[8] = {};
  if (s.size() < 20 || s.size() > 64) return std::nullopt;
  std::string text(s);
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &sec) != 6) {
    return std::nullopt;
  }
  // Within the years the system clock can hold (its nanoseconds end in 2262), as any real start is.
  if (y < 1970 || y > 2200 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 ||
      mi > 59 || sec < 0 || sec > 60) {
    return std::nullopt;
  }
  // "2027-01-02T03:04:05" is 19 characters, so the fraction or the zone starts here.
  size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  }
  int64_t offset = 0;
  const std::string_view rest = std::string_view(text).substr(at);
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = 0, om = 0;
    std::memcpy(zone, rest.data(), 6);
    if (std::sscanf(zone + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    // For 03:04:05+08:00 the offset is 28800, and subtracting it below gives 19:04:05 UTC of the
    // day before.
    offset = (oh * 3600 + om * 60) * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  const time_t t = timegm(&tm);
  // As a time, -1 is the last second of 1969, which the year check has excluded, so here it means
  // failure.
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(t) - offset;
}

}  // namespace gw
