// Test helpers for the log tests: a fixed local time zone for the life of a scope, and local
// wall-clock times built in it.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include "utils/clock.h"

namespace gw::testing {

class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = ::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

// The moment that the local wall clock shows as the given date and time (plus microseconds).
inline Clock::WallTime LocalTime(int year, int month, int day, int hour = 12, int min = 0,
                                 int sec = 0, int64_t micros = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  return Clock::WallTime(std::chrono::seconds(std::mktime(&tm))) +
         std::chrono::microseconds(micros);
}

}  // namespace gw::testing
