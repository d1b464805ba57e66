// The robot's rate limit kept in real time, end to end: the daemon with a pair that fails every
// second and a limit of 3 sends a minute, against the robot endpoint sink. That test waits a
// little over a minute; it is a test of its own so that it runs beside the others. Then a robot's
// bad minute, end to end: failing answers, slow answers and a refused token.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_harness.h"
#include "support/http_probe.h"
#include "support/loopback.h"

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
  // Alarms kept coming meanwhile, one a second: the queue holds what the robot takes in a few
  // minutes, so none of them was dropped.
  EXPECT_TRUE(d.LinesWith("[DingAlarm] msgChan is full").empty());
  EXPECT_TRUE(sink.Messages().at(0).starts_with("[gatewarden] restarting"));
}

// The sink's blocks: each request's answer line and content, in arrival order.
struct SinkRequest {
  std::string answer;  // "200 {...}"
  std::string content;
};
std::vector<SinkRequest> Requests(const std::string& out) {
  std::vector<SinkRequest> got;
  std::istringstream in(out);
  std::string line;
  bool in_content = false;
  while (std::getline(in, line)) {
    if (line.starts_with("=== message ")) {
      got.emplace_back();
      in_content = false;
    } else if (got.empty()) {
      continue;
    } else if (line.starts_with("answer:       ")) {
      got.back().answer = line.substr(14);
    } else if (line == "content:") {
      in_content = true;
    } else if (in_content && line.starts_with("    ")) {
      if (!got.back().content.empty()) got.back().content += "\n";
      got.back().content += line.substr(4);
    }
  }
  return got;
}

class RobotBadMinuteTest : public ::testing::Test {
 protected:
  void SetUp() override { cert_ = MakeSelfSignedCert(dir_.path(), "sink"); }

  // A daemon with one pair that fails at once, alarmed once (suppressed for 10 minutes).
  std::unique_ptr<Daemon> Start(const Sink& sink) {
    json c = RobotKeys(sink, cert_, kSecret);
    c.update({{"local_ip", "10.0.0.9"},
              {"ga_secret", "ga-faults-key-0123456789"},
              {"ga_frequency", 1},
              {"ga_alarm_time", 1},
              {"ga_suppress_time", 10},
              {"metrics_listen", fmt::format("127.0.0.1:{}", metrics_port_)},
              {"ga_addr", json::array({{{"name", "path-a"},
                                        {"switch", true},
                                        {"up_addr", {dead_.addr()}},
                                        {"off_addr", {"10.0.0.1:443"}}}})}});
    return std::make_unique<Daemon>(dir_.path(), c);
  }
  // A sample of the metrics endpoint ("name{labels}" as written there); -1 when absent.
  int64_t Metric(const std::string& name) const {
    const std::string body =
        HttpBody(HttpExchange(fmt::format("127.0.0.1:{}", metrics_port_),
                              "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(name + " ")) return std::stoll(line.substr(name.size() + 1));
    }
    return -1;
  }
  static size_t Tries(const std::vector<SinkRequest>& reqs, std::string_view starts) {
    return std::count_if(reqs.begin(), reqs.end(),
                         [&](const SinkRequest& r) { return r.content.starts_with(starts); });
  }

  static constexpr const char* kSecret = "SEC-faults-secret";
  static constexpr const char* kAlarm = "10.0.0.9[path-a]跨境最近 1 次失败";
  TempDir dir_;
  TestCert cert_;
  LoopbackSocket dead_ = BindLoopbackPort();          // nothing listens: every probe fails
  const int metrics_port_ = BindLoopbackPort().port;  // free a moment ago
};

// A robot behind a gateway that answers 502 twice, then works: the start-up notice is tried
// again after 2 and 4 s, the alarm follows, and nothing is lost.
TEST_F(RobotBadMinuteTest, TwoBadGatewayAnswersThenEveryTextArrives) {
  Sink sink(TlsSinkArgs(cert_, kSecret, {"--fail-first", "2", "--fail-status", "502"}));
  auto d = Start(sink);
  ASSERT_TRUE(Eventually(
      [&] {
        auto reqs = Requests(sink.Out());
        return Tries(reqs, kAlarm) >= 1 && Tries(reqs, "[gatewarden] restarting") >= 1 &&
               reqs.back().answer.starts_with("200 ");
      },
      60s))
      << sink.Out() << d->Tail();
  // The first text queued (the start-up notice, or the alarm when the pass was quicker) is tried
  // three times, the other once.
  const auto reqs = Requests(sink.Out());
  ASSERT_EQ(reqs.size(), 4u) << sink.Out();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reqs[i].content, reqs[0].content);
    EXPECT_TRUE(reqs[i].answer.starts_with(i < 2 ? "502 " : "200 ")) << reqs[i].answer;
  }
  EXPECT_NE(reqs[3].content, reqs[0].content);
  EXPECT_TRUE(reqs[3].answer.starts_with("200 "));
  EXPECT_EQ(Tries(reqs, kAlarm) + Tries(reqs, "[gatewarden] restarting"), 4u);
  EXPECT_EQ(d->LinesWith("retrying in").size(), 2u);
  EXPECT_TRUE(d->LinesWith("条告警未能发送").empty());
}

// A robot that answers in 2.5 s is given its time: both texts arrive once and both sends are
// counted good; nothing is logged as failed or counted lost.
TEST_F(RobotBadMinuteTest, ASlowRobotGetsEveryTextAndNothingIsLost) {
  Sink sink(TlsSinkArgs(cert_, kSecret, {"--delay-ms", "2500"}));
  auto d = Start(sink);
  ASSERT_TRUE(
      Eventually([&] { return Metric(R"(gatewarden_alarm_sends_total{result="ok"})") >= 2; }, 60s))
      << sink.Out() << d->Tail();
  const auto reqs = Requests(sink.Out());
  EXPECT_EQ(Tries(reqs, "[gatewarden] restarting"), 1u);
  EXPECT_EQ(Tries(reqs, kAlarm), 1u);
  EXPECT_EQ(Metric("gatewarden_alarm_texts_dropped_total"), 0);
  EXPECT_TRUE(d->LinesWith("send message failed").empty()) << d->Tail();
  EXPECT_TRUE(d->LinesWith("条告警未能发送").empty());
}

// A robot that refuses the token: each text is tried once, logged and counted lost at once; the
// lost-text notice tells of them (refused too, and tried again only a minute later).
TEST_F(RobotBadMinuteTest, ARefusedTokenLosesEachTextAtOnce) {
  Sink sink(TlsSinkArgs(cert_, kSecret, {"--errcode", "300001", "--errmsg", "token is not exist"}));
  auto d = Start(sink);
  ASSERT_TRUE(Eventually(
      [&] {
        auto reqs = Requests(sink.Out());
        return Tries(reqs, kAlarm) >= 1 && Tries(reqs, "[gatewarden] 1 条告警未能发送") +
                                                   Tries(reqs, "[gatewarden] 2 条告警未能发送") >=
                                               1;
      },
      60s))
      << sink.Out() << d->Tail();
  ASSERT_TRUE(Eventually([&] { return Metric("gatewarden_alarm_texts_dropped_total") >= 2; }, 10s))
      << d->Tail();
  const auto reqs = Requests(sink.Out());
  EXPECT_EQ(Tries(reqs, "[gatewarden] restarting"), 1u);
  EXPECT_EQ(Tries(reqs, kAlarm), 1u);
  EXPECT_TRUE(d->LinesWith("retrying in").empty()) << d->Tail();
  EXPECT_GE(
      d->LinesWith("[DingAlarm] send message failed: send msg err. err msg: token is not exist")
          .size(),
      2u);
}

}  // namespace
}  // namespace gw::testing
