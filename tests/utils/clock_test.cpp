#include "utils/clock.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/fake_clock.h"

namespace gw {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(ConfiguredPauseTest, NoneBelowOneAndAtMostACentury) {
  constexpr hours kCentury{24 * 365 * 100};
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(ConfiguredPause<seconds>(0), nanoseconds::zero());
  EXPECT_EQ(ConfiguredPause<minutes>(-5), nanoseconds::zero());
  EXPECT_EQ(ConfiguredPause<seconds>(60), seconds(60));
  EXPECT_EQ(ConfiguredPause<minutes>(60), minutes(60));
  EXPECT_EQ(ConfiguredPause<seconds>(kMax), kCentury);
  EXPECT_EQ(ConfiguredPause<minutes>(kMax), kCentury);
  EXPECT_EQ(ConfiguredPause<minutes>(kCentury / minutes(1) - 1), kCentury - minutes(1));
}

TEST(PauseUnlessStoppedTest, ZeroTouchesNoClockAndStopEndsAPause) {
  testing::FakeClock clock;
  std::stop_source stop;
  EXPECT_TRUE(PauseUnlessStopped(clock, nanoseconds::zero(), stop.get_token()));
  EXPECT_TRUE(clock.Sleeps().empty());
  EXPECT_TRUE(PauseUnlessStopped(clock, seconds(4), stop.get_token()));
  EXPECT_EQ(clock.Sleeps(), std::vector<nanoseconds>{seconds(4)});
  stop.request_stop();
  EXPECT_FALSE(PauseUnlessStopped(clock, seconds(4), stop.get_token()));
  EXPECT_FALSE(PauseUnlessStopped(Clock::Real(), hours(1), stop.get_token()));  // at once
}

}  // namespace
}  // namespace gw
