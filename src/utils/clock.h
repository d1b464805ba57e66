// Time behind one narrow interface: the wall clock, the monotonic clock and sleeping. Production
// code takes a Clock& (defaulting to Clock::Real()) so that schedules, suppression windows and log
// rotation can be tested with a fake clock, without waiting.
// Thread-safety: the real clock is stateless and safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

namespace gw {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual WallTime Now() = 0;
  virtual MonoTime Monotonic() = 0;
  // Sleeps for d; a zero or negative duration returns at once.
  virtual void Sleep(std::chrono::nanoseconds d) = 0;
  // Sleeps for d or until a stop is requested, whichever comes first; false when stopped. The
  // real clock wakes at once on the request; others sleep through it.
  virtual bool SleepUnlessStopped(std::chrono::nanoseconds d, std::stop_token stop) {
    if (stop.stop_requested()) return false;
    Sleep(d);
    return !stop.stop_requested();
  }

  // The process's real clock.
  static Clock& Real();
};

// The pause for a configured count of units (seconds, minutes): none (zero) when the count is
// not positive, and at most a century, so that a huge count cannot overflow in nanoseconds.
template <typename Unit>
std::chrono::nanoseconds ConfiguredPause(int64_t count) {
  constexpr std::chrono::hours kLongestPause{24 * 365 * 100};
  if (count <= 0) return std::chrono::nanoseconds::zero();
  if (count >= std::chrono::duration_cast<Unit>(kLongestPause).count()) return kLongestPause;
  return Unit(count);
}

// The monitors' pause between rounds: sleeps for d or until a stop is requested; false when
// stopped. A zero pause returns true at once without touching the clock (the loop's own stop
// check ends it).
inline bool PauseUnlessStopped(Clock& clock, std::chrono::nanoseconds d, std::stop_token stop) {
  return d <= std::chrono::nanoseconds::zero() || clock.SleepUnlessStopped(d, std::move(stop));
}

// Whole Unix seconds of a wall-clock time.
inline int64_t UnixSeconds(Clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A wall-clock time as local "YYYY-MM-DD HH:MM:SS": the one form of a local time in operators'
// output, log texts and alarm texts.
std::string LocalTimeText(Clock::WallTime t);

}  // namespace gw
