// The robot's rate limit kept in real time, end to end: the daemon with a pair that fails every
// second and a limit of 3 sends a minute, against the robot endpoint sink. The one test here waits
// a little over a minute; it is a test of its own so that it runs beside the others.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "support/daemon_harness.h"

namespace gw::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The arrival times the sink printed ("=== message <n> at YYYY-MM-DD HH:MM:SS.mmm"), in
// milliseconds on one scale.
std::vector<int64_t> ArrivalMillis(const std::string& sink_output) {
  static const std::regex kLine(
      R"(=== message \d+ at (\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}))");
  std::vector<int64_t> out;
  for (std::sregex_iterator it(sink_output.begin(), sink_output.end(), kLine), end; it != end;
       ++it) {
    std::tm tm{};
    tm.tm_year = std::stoi((*it)[1]) - 1900;
    tm.tm_mon = std::stoi((*it)[2]) - 1;
    tm.tm_mday = std::stoi((*it)[3]);
    tm.tm_hour = std::stoi((*it)[4]);
    tm.tm_min = std::stoi((*it)[5]);
    tm.tm_sec = std::stoi((*it)[6]);
    out.push_back(static_cast<int64_t>(::timegm(&tm)) * 1000 + std::stoi((*it)[7]));
  }
  return out;
}

TEST(AlarmRateRealTime, NoMoreThanTheLimitReachesTheRobotInAnyMinute) {
  TempDir dir;
  TestCert cert = MakeSelfSignedCert(dir.path(), "sink");
  const std::string secret = "SEC-rate-secret";
  Sink sink(TlsSinkArgs(cert, secret));
  NodeSim failing("ga-rate-key-0123456789",
                  {"--mode", "code", "--code", "3", "--errmsg", "off address unreachable"});
  json c = RobotKeys(sink, cert, secret);
  c.update({{"local_ip", "10.0.0.9"},
            {"ding_max_per_minute", 3},
            {"ga_secret", "ga-rate-key-0123456789"},
            {"ga_frequency", 1},
            {"ga_alarm_time", 1},
            {"ga_suppress_time", -1},
            {"ga_addr", json::array({{{"name", "path-a"},
                                      {"switch", true},
                                      {"up_addr", {failing.addr()}},
                                      {"off_addr", {"10.0.0.1:443"}}}})}});
  Daemon d(dir.path(), c);

  // The start-up notice and two alarms at once; the fourth text waits for the first to leave the
  // window, a minute later.
  ASSERT_TRUE(Eventually([&] { return ArrivalMillis(sink.Out()).size() >= 3; }, 30s))
      << sink.Out() << d.Stderr();
  ASSERT_TRUE(Eventually([&] { return ArrivalMillis(sink.Out()).size() >= 4; }, 120s))
      << sink.Out();
  std::vector<int64_t> t = ArrivalMillis(sink.Out());
  for (size_t i = 3; i < t.size(); ++i) EXPECT_GE(t[i] - t[i - 3], 60000) << i;
  // Not held back longer than the window needs (a generous bound for a busy machine).
  EXPECT_LT(t[3] - t[0], 100000);
  // Alarms kept coming meanwhile: the queue filled and the overflow was dropped with a warning.
  EXPECT_FALSE(d.LinesWith("[DingAlarm] msgChan is full").empty());
  EXPECT_TRUE(sink.Messages().at(0).starts_with("[gatewarden] restarting"));
}

}  // namespace
}  // namespace gw::testing
