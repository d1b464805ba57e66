// A clock for tests: time moves only when the test (or a Sleep call) moves it. Sleep advances both
// clocks by the requested duration and records it, so a loop's schedule can be read back.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "utils/clock.h"

namespace gw::testing {

class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)))
      : wall_(start) {}

  WallTime Now() override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  MonoTime Monotonic() override {
    std::lock_guard lock(mu_);
    return mono_;
  }
  void Sleep(std::chrono::nanoseconds d) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    if (d > std::chrono::nanoseconds::zero()) {
      wall_ += std::chrono::duration_cast<WallTime::duration>(d);
      mono_ += d;
    }
    cv_.notify_all();
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    mono_ += d;
  }
  void SetWall(WallTime t) {
    std::lock_guard lock(mu_);
    wall_ = t;
  }
  std::vector<std::chrono::nanoseconds> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;  // guards every member below
  std::condition_variable cv_;
  WallTime wall_;
  MonoTime mono_{};
  std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace gw::testing
