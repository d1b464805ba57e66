// RFC 3339 times as Alertmanager writes and reads them ("2027-01-02T03:04:05.123Z",
// "...+08:00"), to and from Unix seconds, for the relay's texts and its heartbeat watch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gw {

// t as "YYYY-MM-DDTHH:MM:SSZ".
std::string Rfc3339(int64_t unix_seconds);

// An RFC 3339 time as Unix seconds (the fraction dropped); none when it is not one, or when it
// lies outside the years 1970 to 2200 (the system clock's nanoseconds end in 2262).
std::optional<int64_t> ParseRfc3339(std::string_view s);

}  // namespace gw
