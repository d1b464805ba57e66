// RFC 3339 times as Alertmanager writes them ("2027-01-02T03:04:05.123Z", "...+08:00"), read as
// Unix seconds, for the relay's texts and its heartbeat watch (they are written with
// alarm/alertmanager.h's Rfc3339Millis, as the daemon's posts are).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace gw {

// An RFC 3339 time as Unix seconds (the fraction dropped); none when it is not one, or when it
// lies outside the years 1970 to 2200 (the system clock's nanoseconds end in 2262).
std::optional<int64_t> ParseRfc3339(std::string_view s);

}  // namespace gw
