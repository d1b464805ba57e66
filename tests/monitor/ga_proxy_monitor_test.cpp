// The GA proxy monitor's failure accounting, alarm texts, suppression, node list and schedule,
// with a fake clock and a scripted probe (the probe itself is tested against real peers).
#include "monitor/ga_proxy_monitor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "alarm/https_peer.h"
#include "alarm/paced_sender.h"
#include "support/alarm_recorder.h"
#include "support/built_robot.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"
#include "utils/state_files.h"

namespace gw {
namespace {

using std::chrono::seconds;
using testing::FakeClock;
using testing::LogCapture;

using testing::Alarms;

ProbeResult FailedProbe(std::string text) { return {7, Error(std::move(text))}; }
ProbeResult Healthy() { return {0, std::nullopt}; }

GaPair Node(std::string name = "n1", std::string up = "10.1.1.1:7000",
            std::string off = "8.8.8.8:53") {
  GaPair n;
  n.name = std::move(name);
  n.up_addr = std::move(up);
  n.off_addr = std::move(off);
  return n;
}

// The settings of the tests' monitors: a pass a minute, region "hk".
GaSettings Settings(int64_t alarm_time = 3, int64_t suppress_minutes = 10,
                    std::string local_ip = "192.168.0.9") {
  GaSettings s;
  s.frequency = 60;
  s.alarm_time = alarm_time;
  s.suppression_time = suppress_minutes;
  s.local_ip = std::move(local_ip);
  s.region = "hk";
  return s;
}

GaSetup MonitorSetup(std::vector<GaPair> pairs, GaSettings s = Settings()) {
  return {*NewCipher("k"), std::move(pairs), std::move(s)};
}

// A monitor over one pair whose probe answers from a script; its alerts go to alert_to when set.
struct Fixture {
  explicit Fixture(int64_t alarm_time = 3, int64_t suppress_minutes = 10,
                   std::string local_ip = "192.168.0.9")
      : mon(MonitorSetup({Node()}, Settings(alarm_time, suppress_minutes, std::move(local_ip))),
            {alarms.Func(),
             [this](AlertUpdate u) {
               if (alert_to) alert_to(std::move(u));
             }},
            clock) {
    mon.SetProbeForTesting([this](const std::string&, const std::string&, const std::string&) {
      ProbeResult r = script.front();
      script.pop_front();
      return r;
    });
  }
  // Runs one probe with the given outcome.
  void Probe(ProbeResult r) {
    script.push_back(std::move(r));
    mon.GaMonitor(node());
  }
  // Runs n failing probes; their texts are "<tag>1", "<tag>2", ...
  void Failures(int n, const std::string& tag = "e") {
    for (int i = 1; i <= n; ++i) Probe(FailedProbe(tag + std::to_string(i)));
  }
  GaPair& node() { return mon.pairs()[0]; }
  // Changes the settings as a reload would, keeping the pair's accounting.
  void Tune(const std::function<void(GaSettings&)>& change) {
    GaSettings s = mon.settings();
    change(s);
    mon.Reconfigure({std::nullopt, {Node()}, std::move(s)});
    mon.ApplyPending();
  }
  std::vector<log::Record> CallEntries() const {
    std::vector<log::Record> out;
    for (const auto& r : cap.Records()) {
      if (LogCapture::Str(r, "alarm") == "call") out.push_back(r);
    }
    return out;
  }

  LogCapture cap;
  FakeClock clock;
  Alarms alarms;
  std::deque<ProbeResult> script;
  AlertFunc alert_to;
  GaProxyMonitor mon;
};

std::string Expected(std::string_view prefix, const std::vector<std::string>& lines) {
  std::string s =
      fmt::format("{}[n1]跨境最近 {} 次失败: [10.1.1.1:7000]->[8.8.8.8:53]", prefix, lines.size());
  for (size_t i = 0; i < lines.size(); ++i) s += fmt::format("\n{}. {}", i + 1, lines[i]);
  return s + "\n请及时处理";
}

TEST(GaProxyMonitor, AlarmOnThirdFailureThenNextDecisionOnSixth) {
  Fixture f;
  f.Failures(2);
  EXPECT_TRUE(f.alarms.Get().empty());
  f.Probe(FailedProbe("e3"));
  const std::string text = Expected("192.168.0.9", {"e1", "e2", "e3"});
  ASSERT_EQ(f.alarms.Get(), std::vector<std::string>{text});
  auto calls = f.CallEntries();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].level, log::Level::kWarning);
  EXPECT_EQ(calls[0].message, text);
  EXPECT_TRUE(f.node().failure.fail_msg.empty());
  EXPECT_EQ(f.node().failure.gate.last_alert, f.clock.Monotonic());

  f.Failures(2, "x");  // 4th and 5th: nothing
  EXPECT_EQ(f.alarms.Get().size(), 1u);
  EXPECT_EQ(f.node().failure.fail_msg, (std::vector<std::string>{"x1", "x2"}));
  f.clock.Advance(seconds(601));
  f.Probe(FailedProbe("x3"));  // 6th: the next decision
  ASSERT_EQ(f.alarms.Get().size(), 2u);
  EXPECT_EQ(f.alarms.Get()[1], Expected("192.168.0.9", {"x1", "x2", "x3"}));

  // Every failure is logged with the region, both addresses and the error.
  auto failed = f.cap.WithMessage("[GaProxyMonitor] hk check failed: ");
  ASSERT_EQ(failed.size(), 6u);
  EXPECT_EQ(failed[0].message,
            "[GaProxyMonitor] hk check failed: 10.1.1.1:7000 To 8.8.8.8:53, err: e1");
  EXPECT_EQ(failed[0].level, log::Level::kWarning);
}

TEST(GaProxyMonitor, HealthyProbeEmptiesTheList) {
  Fixture f;
  f.Failures(2);
  f.Probe(Healthy());
  EXPECT_TRUE(f.node().failure.fail_msg.empty());
  f.Failures(2);
  EXPECT_TRUE(f.alarms.Get().empty());
  EXPECT_EQ(f.node().failure.fail_msg.size(), 2u);
  EXPECT_TRUE(f.CallEntries().empty());
}

// A probe that this host could not make (out of descriptors) is not the node's failure: it
// neither adds to the run of failures nor breaks it, and raises nothing.
TEST(GaProxyMonitor, HostShortageIsNotANodeFailure) {
  Fixture f;
  const ProbeResult shortage{
      1, Error("[id] dial upAddr failed: this host is out of file descriptors, the node was not "
               "asked: dial tcp 10.1.1.1:7000: socket: too many open files",
               Error::Kind::kNoDescriptors)};
  for (int i = 0; i < 5; ++i) f.Probe(shortage);
  EXPECT_TRUE(f.alarms.Get().empty());
  EXPECT_TRUE(f.node().failure.fail_msg.empty());
  EXPECT_EQ(f.node().failure.run_failures, 0);
  EXPECT_TRUE(f.cap.WithMessage("[GaProxyMonitor] hk check failed").empty());
  auto skipped =
      f.cap.WithMessage("[GaProxyMonitor] hk check skipped: 10.1.1.1:7000 To 8.8.8.8:53");
  ASSERT_EQ(skipped.size(), 5u);
  EXPECT_EQ(skipped[0].level, log::Level::kWarning);

  // Between real failures it changes nothing: the third real one raises the alarm.
  f.Failures(2);
  f.Probe(shortage);
  f.Probe(FailedProbe("e3"));
  ASSERT_EQ(f.alarms.Get(), std::vector<std::string>{Expected("192.168.0.9", {"e1", "e2", "e3"})});
}

// Code 0 with an error text is a failure like any other.
TEST(GaProxyMonitor, StatusZeroWithErrorCountsAsFailure) {
  Fixture f;
  for (int i = 0; i < 3; ++i) f.Probe({0, Error("[id] resp code: 0, err: x")});
  ASSERT_EQ(f.alarms.Get().size(), 1u);
}

TEST(GaProxyMonitor, SuppressionWindowIsInclusive) {
  Fixture f(3, 10);
  f.Failures(3);  // the first alert is never suppressed
  ASSERT_EQ(f.alarms.Get().size(), 1u);
  const Clock::MonoTime first = *f.node().failure.gate.last_alert;

  f.clock.Advance(seconds(600));  // exactly 10 minutes later: suppressed
  f.Failures(3);
  EXPECT_EQ(f.alarms.Get().size(), 1u);
  EXPECT_EQ(f.CallEntries().size(), 1u);
  EXPECT_EQ(f.node().failure.gate.suppression_count, 1);
  EXPECT_TRUE(f.node().failure.fail_msg.empty());
  EXPECT_EQ(f.node().failure.gate.last_alert, first);
  auto info = f.cap.WithMessage("alert suppression count");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].level, log::Level::kInfo);
  EXPECT_EQ(info[0].message, "[10.1.1.1:7000]->[8.8.8.8:53] alert suppression count: 1 ...");

  f.clock.Advance(seconds(1));  // one second more: goes out
  f.Failures(3, "y");
  ASSERT_EQ(f.alarms.Get().size(), 2u);
  EXPECT_EQ(f.alarms.Get()[1], Expected("192.168.0.9", {"y1", "y2", "y3"}));
  EXPECT_EQ(f.node().failure.gate.suppression_count, 0);
  EXPECT_EQ(f.node().failure.gate.last_alert, first + seconds(601));
}

TEST(GaProxyMonitor, SuppressionCountContinuesAfterRecovery) {
  Fixture f(3, 10);
  f.Failures(3);
  f.clock.Advance(seconds(60));
  f.Failures(3);
  EXPECT_EQ(f.node().failure.gate.suppression_count, 1);
  f.Probe(Healthy());  // keeps the count and the last alert time
  EXPECT_EQ(f.node().failure.gate.suppression_count, 1);
  f.clock.Advance(seconds(60));
  f.Failures(3);
  EXPECT_EQ(f.node().failure.gate.suppression_count, 2);
  EXPECT_EQ(f.alarms.Get().size(), 1u);
  EXPECT_EQ(f.cap.WithMessage("alert suppression count: 2 ...").size(), 1u);
}

// With the recovery notice on, a healthy probe after a run during which an alarm went out sends
// one text with the length of that run; a run whose alarms were all suppressed, a run too short for
// an alarm, and every run with the notice off end silently.
TEST(GaProxyMonitor, RecoveryTextFollowsARaisedAlarmOnly) {
  auto recovered = [](int n) {
    return fmt::format(
        "192.168.0.9[n1]跨境已恢复: [10.1.1.1:7000]->[8.8.8.8:53], 此前连续失败 {} 次", n);
  };
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    Fixture f(3, 10);
    f.Tune([&](GaSettings& s) { s.recovery_notice = on; });
    f.Failures(4);  // raised at the 3rd
    f.Probe(Healthy());
    f.Probe(Healthy());
    f.clock.Advance(seconds(60));
    f.Failures(3);  // suppressed
    f.Probe(Healthy());
    f.Failures(2);  // no decision
    f.Probe(Healthy());
    f.clock.Advance(seconds(601));
    f.Failures(7);  // raised at the 3rd, suppressed at the 6th
    f.Probe(Healthy());

    auto alarms = f.alarms.Get();
    std::vector<log::Record> recover;
    for (const auto& r : f.cap.Records()) {
      if (LogCapture::Str(r, "alarm") == "recover") recover.push_back(r);
    }
    if (!on) {
      EXPECT_EQ(alarms.size(), 2u);
      EXPECT_TRUE(recover.empty());
      continue;
    }
    ASSERT_EQ(alarms.size(), 4u);
    EXPECT_EQ(alarms[1], recovered(4));
    EXPECT_EQ(alarms[3], recovered(7));
    ASSERT_EQ(recover.size(), 2u);
    EXPECT_EQ(recover[0].level, log::Level::kInfo);
    EXPECT_EQ(recover[0].message, recovered(4));
    EXPECT_EQ(recover[1].message, recovered(7));
  }
}

// An 8 KB node error with an alarm after 3 failures, through the real sender to a TLS peer: the
// robot gets the header, all three numbered lines (each cut short) and the closing line, under its
// limit; the log entry keeps the whole text.
TEST(GaProxyMonitor, LongErrorsArriveUnderTheRobotLimitWithEveryLine) {
  testing::TempDir dir;
  testing::TestCert cert = testing::MakeSelfSignedCert(dir.path());
  testing::HttpsPeer peer(cert.cert_file, cert.key_file);
  auto sender = NewPacedSender(test::NewBuiltRobotClient, "token", "SECsecret", {}, peer.Endpoint(),
                               cert.cert_file)
                    .value();
  LogCapture cap;
  FakeClock clock;
  GaProxyMonitor mon(MonitorSetup({Node()}), {[&](std::string t) { sender->SendMsg(t); }, {}},
                     clock);
  std::string error = "[0] resp code: 7, err: ";
  while (error.size() < 8192) error += "节点错误";
  mon.SetProbeForTesting([&](const std::string&, const std::string&, const std::string&) {
    return FailedProbe(error);
  });
  for (int i = 0; i < 3; ++i) mon.GaMonitor(mon.pairs()[0]);
  ASSERT_TRUE(peer.WaitForRequests(1));

  std::string got =
      nlohmann::json::parse(peer.Requests().at(0).body)["text"]["content"].get<std::string>();
  EXPECT_LE(got.size(), 18000u);
  std::vector<std::string> lines;
  for (size_t start = 0;;) {
    size_t end = got.find('\n', start);
    lines.push_back(got.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "192.168.0.9[n1]跨境最近 3 次失败: [10.1.1.1:7000]->[8.8.8.8:53]");
  for (int i = 1; i <= 3; ++i) {
    EXPECT_LE(lines[i].size(), 1024u);
    EXPECT_GT(lines[i].size(), 1024u - 3);
    EXPECT_TRUE(lines[i].starts_with(fmt::format("{}. [0] resp code: 7, err: 节点错误", i)));
    EXPECT_TRUE(lines[i].ends_with("..."));
  }
  EXPECT_EQ(lines[4], "请及时处理");

  std::vector<log::Record> calls;
  for (const auto& r : cap.Records()) {
    if (LogCapture::Str(r, "alarm") == "call") calls.push_back(r);
  }
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].message, Expected("192.168.0.9", {error, error, error}));
}

TEST(GaProxyMonitor, EmptyLocalAddressStartsWithTheEntryName) {
  Fixture f(3, 10, "");
  f.Failures(3);
  ASSERT_EQ(f.alarms.Get().size(), 1u);
  EXPECT_EQ(f.alarms.Get()[0], Expected("", {"e1", "e2", "e3"}));
  EXPECT_TRUE(f.alarms.Get()[0].starts_with("[n1]"));
}

TEST(GaProxyMonitor, NegativeAlarmTimeUsesItsMagnitude) {
  Fixture f(-2, -1);
  f.Probe(FailedProbe("e1"));
  EXPECT_TRUE(f.alarms.Get().empty());
  f.Probe(FailedProbe("e2"));
  f.Probe(FailedProbe("e3"));
  f.Probe(FailedProbe("e4"));
  EXPECT_EQ(f.alarms.Get(), (std::vector<std::string>{Expected("192.168.0.9", {"e1", "e2"}),
                                                      Expected("192.168.0.9", {"e3", "e4"})}));
}

// Built directly with 0 (the configuration never gives it): every failure is a decision.
TEST(GaProxyMonitor, ZeroAlarmTimeDecidesOnEveryFailure) {
  Fixture f(0, -1);
  f.Failures(3);
  ASSERT_EQ(f.alarms.Get().size(), 3u);
  EXPECT_EQ(f.alarms.Get()[2], Expected("192.168.0.9", {"e3"}));
}

TEST(GaProxyMonitor, NegativeSuppressionTimeSuppressesNothing) {
  Fixture f(1, -5);
  f.Failures(3);  // all in the same second
  EXPECT_EQ(f.alarms.Get().size(), 3u);
  EXPECT_EQ(f.node().failure.gate.suppression_count, 0);
  EXPECT_TRUE(f.cap.WithMessage("alert suppression count").empty());
}

ProbeResult HealthyIn(std::chrono::nanoseconds took) { return {0, std::nullopt, took}; }

// The entries of one alarm kind ("slow", "flap") in the log.
std::vector<log::Record> KindEntries(const LogCapture& cap, std::string_view kind) {
  std::vector<log::Record> out;
  for (const auto& r : cap.Records()) {
    if (LogCapture::Str(r, "alarm") == kind) out.push_back(r);
  }
  return out;
}

std::string SlowExpected(std::string_view durations, int k) {
  return fmt::format(
      "192.168.0.9[n1]跨境延迟过高: [10.1.1.1:7000]->[8.8.8.8:53] 最近 {} 次耗时 {} ms (阈值 150 "
      "ms)\n请及时处理",
      k, durations);
}

// Healthy probes over the threshold, alarm_time in a row, raise the slow text with each duration
// in whole milliseconds; a fast probe, one just at the threshold (after the cut to whole
// milliseconds) and a failed one each end the run; the slow text has its own suppression window.
TEST(GaProxyMonitor, SlowProbesInARowRaiseTheSlowText) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  Fixture f(3, 10);
  f.Tune([](GaSettings& s) { s.slow_ms = 150; });
  f.Probe(HealthyIn(milliseconds(350)));
  f.Probe(HealthyIn(milliseconds(351)));
  f.Probe(HealthyIn(microseconds(150'900)));  // 150 ms: not over
  f.Probe(HealthyIn(milliseconds(400)));
  f.Probe(HealthyIn(milliseconds(400)));
  f.Probe(FailedProbe("e1"));
  EXPECT_TRUE(f.alarms.Get().empty());
  f.Probe(HealthyIn(milliseconds(352)));
  f.Probe(HealthyIn(microseconds(151'999)));
  f.Probe(HealthyIn(std::chrono::seconds(3)));
  const std::string text = SlowExpected("352, 151, 3000", 3);
  ASSERT_EQ(f.alarms.Get(), std::vector<std::string>{text});
  auto slow = KindEntries(f.cap, "slow");
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_EQ(slow[0].level, log::Level::kWarning);
  EXPECT_EQ(slow[0].message, text);
  EXPECT_TRUE(f.node().slow.slow_ms.empty());

  // Within the window: suppressed, counted, logged at info level.
  f.clock.Advance(seconds(600));
  for (int i = 0; i < 6; ++i) f.Probe(HealthyIn(milliseconds(200)));
  EXPECT_EQ(f.alarms.Get().size(), 1u);
  EXPECT_EQ(f.node().slow.gate.suppression_count, 2);
  auto info = f.cap.WithMessage("slow alert suppression count");
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[1].level, log::Level::kInfo);
  EXPECT_EQ(info[1].message, "[10.1.1.1:7000]->[8.8.8.8:53] slow alert suppression count: 2 ...");
  // The failure alarm's own window is untouched by the slow one, and the other way round.
  f.Failures(3);
  ASSERT_EQ(f.alarms.Get().size(), 2u);
  EXPECT_EQ(f.alarms.Get()[1], Expected("192.168.0.9", {"e1", "e2", "e3"}));
  EXPECT_EQ(f.node().failure.gate.suppression_count, 0);

  f.clock.Advance(seconds(1));
  for (int i = 0; i < 3; ++i) f.Probe(HealthyIn(milliseconds(200)));
  ASSERT_EQ(f.alarms.Get().size(), 3u);
  EXPECT_EQ(f.alarms.Get()[2], SlowExpected("200, 200, 200", 3));
  EXPECT_EQ(f.node().slow.gate.suppression_count, 0);
}

TEST(GaProxyMonitor, SlowRuleIsOffUnlessTheThresholdIsPositive) {
  for (int64_t threshold : {int64_t{0}, int64_t{-5}, int64_t{-1}}) {
    Fixture f(1, -1);
    if (threshold != -1) f.Tune([&](GaSettings& s) { s.slow_ms = threshold; });  // -1: never set
    for (int i = 0; i < 5; ++i) f.Probe(HealthyIn(std::chrono::seconds(2)));
    EXPECT_TRUE(f.alarms.Get().empty()) << threshold;
    EXPECT_TRUE(f.node().slow.slow_ms.empty()) << threshold;
  }
}

// ga_alarm_time as the failure rule counts it: its magnitude, and 0 as 1.
TEST(GaProxyMonitor, SlowRunLengthFollowsAlarmTime) {
  for (const auto& [alarm_time, per_text] : {std::pair{-2, 2}, std::pair{0, 1}, std::pair{1, 1}}) {
    Fixture f(alarm_time, -1);
    f.Tune([](GaSettings& s) { s.slow_ms = 150; });
    for (int i = 0; i < 4; ++i) f.Probe(HealthyIn(std::chrono::milliseconds(300)));
    ASSERT_EQ(f.alarms.Get().size(), static_cast<size_t>(4 / per_text)) << alarm_time;
    EXPECT_EQ(f.alarms.Get()[0], SlowExpected(per_text == 2 ? "300, 300" : "300", per_text));
  }
}

// The flap rule over a scripted run of outcomes (H healthy, F failed), with the failure alarm
// after 3 in a row and no suppression: the probes at which the flap text goes out.
TEST(GaProxyMonitor, FlapWindowDecisions) {
  struct Case {
    int64_t window, percent;
    std::string outcomes;
    std::vector<size_t> flaps;  // indexes into outcomes
  };
  const Case cases[] = {
      {6, 50, "HFHFHF", {5}},
      {6, 50, "HFHFHFHFHFHF", {5, 11}},  // then the window starts empty again
      {6, 51, "HFHFHFHFHF", {}},
      {4, 75, "HFHFFHFF", {4}},  // slides: [F H F F] at the fifth probe
      // A failure alarm decision empties the window: a pair that is down is not also flapping,
      // and its failures before that decision no longer count.
      {6, 50, "FFFHFHFHF", {8}},
      {6, 50, "FFFFFFFFFFFF", {}},
      {6, 100, "FFHFFHFFH", {}},
      {1, 100, "HFH", {1}},
      {0, 50, "HFHFHFHFHFHF", {}},   // off
      {-6, 50, "HFHFHFHFHFHF", {}},  // off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}% {}", c.window, c.percent, c.outcomes));
    Fixture f(3, -1);
    f.Tune([&](GaSettings& s) {
      s.flap_window = c.window;
      s.flap_percent = c.percent;
    });
    std::vector<size_t> flaps;
    for (size_t i = 0; i < c.outcomes.size(); ++i) {
      const size_t before = KindEntries(f.cap, "flap").size();
      f.Probe(c.outcomes[i] == 'F' ? FailedProbe("e") : Healthy());
      if (KindEntries(f.cap, "flap").size() > before) flaps.push_back(i);
    }
    EXPECT_EQ(flaps, c.flaps);
  }
}

// A flap text: its exact form, its level, its own suppression window counted from the last flap
// text (the failure alarm's window is apart), and a window that starts empty after a suppressed
// one too.
TEST(GaProxyMonitor, FlapTextAndItsSuppression) {
  Fixture f(3, 10);
  f.Tune([&](GaSettings& s) {
    s.flap_window = 6;
    s.flap_percent = 50;
  });
  auto alternate = [&](int pairs) {
    for (int i = 0; i < pairs; ++i) {
      f.Probe(Healthy());
      f.Probe(FailedProbe("e"));
    }
  };
  alternate(3);
  const std::string text =
      "192.168.0.9[n1]跨境不稳定: [10.1.1.1:7000]->[8.8.8.8:53] 最近 6 次探测失败 3 次\n请及时处理";
  ASSERT_EQ(f.alarms.Get(), std::vector<std::string>{text});
  auto flap = KindEntries(f.cap, "flap");
  ASSERT_EQ(flap.size(), 1u);
  EXPECT_EQ(flap[0].level, log::Level::kWarning);
  EXPECT_EQ(flap[0].message, text);
  EXPECT_FALSE(f.node().failure.run_alarmed);

  f.clock.Advance(seconds(600));
  alternate(3);  // suppressed, and the window starts empty again
  EXPECT_EQ(f.alarms.Get().size(), 1u);
  EXPECT_EQ(f.node().flap.window.size(), 0);
  auto info = f.cap.WithMessage("flap alert suppression count");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].level, log::Level::kInfo);
  EXPECT_EQ(info[0].message, "[10.1.1.1:7000]->[8.8.8.8:53] flap alert suppression count: 1 ...");
  f.Failures(3);  // the failure alarm goes out: a window of its own
  ASSERT_EQ(f.alarms.Get().size(), 2u);

  f.clock.Advance(seconds(1));
  alternate(3);
  ASSERT_EQ(f.alarms.Get().size(), 3u);
  EXPECT_EQ(f.alarms.Get()[2], text);
  EXPECT_EQ(f.node().flap.gate.suppression_count, 0);
}

TEST(OutcomeWindow, SlidesAndCounts) {
  OutcomeWindow w;
  for (bool failed : {true, false, true}) w.Push(failed, 2);
  EXPECT_EQ(w.size(), 2);
  EXPECT_EQ(w.failures(), 1);  // [false, true]
  w.Push(true, 2);
  EXPECT_EQ(w.failures(), 2);
  w.Push(false, 2);
  w.Push(false, 2);
  EXPECT_EQ(w.failures(), 0);
  w.Clear();
  EXPECT_EQ(w.size(), 0);
  w.Push(true, 3);
  EXPECT_EQ(w.size(), 1);
  EXPECT_EQ(w.failures(), 1);
}

// A decision after every |alarm_time| failures; 0 counts as 1; INT64_MIN never comes.
TEST(FailureRule, DecidesAtWholeMultiples) {
  struct Case {
    int64_t alarm_time;
    uint64_t every;  // 0: never within 7
  };
  for (const Case& c : {Case{3, 3}, Case{-3, 3}, Case{1, 1}, Case{0, 1}, Case{INT64_MIN, 0}}) {
    SCOPED_TRACE(c.alarm_time);
    const int64_t alarm_time = c.alarm_time;
    const uint64_t every = c.every;
    FailureRule rule;
    for (uint64_t i = 1; i <= 7; ++i) {
      std::optional<PairEvent> e = rule.Observe(FailedProbe("e" + std::to_string(i)), alarm_time);
      const bool due = every != 0 && i % every == 0;
      ASSERT_EQ(e.has_value(), due) << i;
      if (due) {
        EXPECT_EQ(e->failures.size(), every);
      }
    }
    EXPECT_EQ(rule.run_failures, 7);
    std::optional<PairEvent> up = rule.Observe(Healthy(), alarm_time);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->kind, PairEventKind::kRecovered);
    EXPECT_EQ(up->run_failures, 7);
    EXPECT_FALSE(rule.Observe(Healthy(), alarm_time));  // no run to end
  }
}

// Minutes x 60 beyond 64 bits must not wrap round into "long ago"; a pair that never raised an
// alarm raises its first whatever the window.
TEST(AlarmGate, HugeSuppressionTimeDoesNotOverflow) {
  FakeClock clock;
  clock.Advance(std::chrono::hours(24 * 365 * 50));
  for (Clock::MonoTime last : {Clock::MonoTime{}, clock.Monotonic()}) {
    AlarmGate gate{last, 0};
    EXPECT_FALSE(gate.Admit(INT64_MAX, clock.Monotonic()));
    EXPECT_EQ(gate.suppression_count, 1);
  }
  AlarmGate gate;
  EXPECT_TRUE(gate.Admit(INT64_MAX, clock.Monotonic()));
  EXPECT_EQ(gate.last_alert, clock.Monotonic());
}

// The window is measured on the monotonic clock: a wall clock stepped back by a day neither
// suppresses the next alert nor changes the text.
TEST(GaProxyMonitor, WallClockSteppedBackDoesNotSuppress) {
  Fixture f(3, 10);
  f.Failures(3);
  ASSERT_EQ(f.alarms.Get().size(), 1u);
  f.clock.SetWall(f.clock.Now() - std::chrono::hours(24));
  f.clock.Advance(seconds(601));
  f.Failures(3, "y");
  ASSERT_EQ(f.alarms.Get().size(), 2u);
  EXPECT_EQ(f.alarms.Get()[1], Expected("192.168.0.9", {"y1", "y2", "y3"}));
  EXPECT_EQ(f.node().failure.gate.suppression_count, 0);
  // And a wall clock stepped forward does not open the window early.
  f.clock.SetWall(f.clock.Now() + std::chrono::hours(48));
  f.Failures(3, "z");
  EXPECT_EQ(f.alarms.Get().size(), 2u);
  EXPECT_EQ(f.node().failure.gate.suppression_count, 1);
}

// Passes over three nodes: "a" at u1 with three off addresses, "a" at u2 and "b" at u1 with one
// each. The probe fails the pairs in `failing` (its text names the pair and the pass) and notes
// how many texts the monitor had handed over when each pair was probed.
struct DigestFixture {
  explicit DigestFixture(bool digest)
      : mon(MonitorSetup({Node("a", "u1", "o1"), Node("a", "u1", "o2"), Node("a", "u1", "o3"),
                          Node("a", "u2", "o1"), Node("b", "u1", "o1")},
                         [&] {
                           GaSettings s = Settings(1, 10, "192.0.2.10");
                           s.alarm_digest = digest;
                           return s;
                         }()),
            {alarms.Func(), {}}, clock) {
    mon.SetProbeForTesting([this](const std::string& name, const std::string& up,
                                  const std::string& off) {
      const std::string pair = name + " " + up + "->" + off;
      seen_before[pair] = alarms.Get().size();
      return failing.contains(pair) ? FailedProbe(fmt::format("e{} {}", pass, pair)) : Healthy();
    });
  }
  void Pass(std::set<std::string> fail) {
    failing = std::move(fail);
    ++pass;
    mon.RunPass();
  }
  std::vector<std::string> Entries(std::string_view kind) const {
    std::vector<std::string> out;
    for (const auto& r : cap.Records()) {
      if (LogCapture::Str(r, "alarm") == kind) out.push_back(r.message);
    }
    return out;
  }

  LogCapture cap;
  FakeClock clock;
  Alarms alarms;
  std::set<std::string> failing;
  std::map<std::string, size_t> seen_before;
  int pass = 0;
  GaProxyMonitor mon;
};

// The count of GA alarms raised in the process's metrics.
int64_t GaAlarmsRaised() {
  const std::string text = metrics::Global().Render();
  const std::string key = "\ngatewarden_alarms_raised_total{kind=\"ga\"} ";
  const size_t at = text.find(key);
  return at == std::string::npos ? -1 : std::stoll(text.substr(at + key.size()));
}

std::string OwnText(const std::string& name, const std::string& up, const std::string& off,
                    const std::string& err) {
  return fmt::format("192.0.2.10[{}]跨境最近 1 次失败: [{}]->[{}]\n1. {}\n请及时处理", name, up,
                     off, err);
}

// With the digest on, the alarms of one node in a pass are one text, handed over as soon as the
// node's last pair has been probed; a node with one alarm keeps its own text; suppressed pairs are
// not listed; every pair still logs its own "call" entry and counts as raised. Off: one text each.
TEST(GaProxyMonitor, AlarmDigestGroupsTheAlarmsOfOneNodeInAPass) {
  const std::set<std::string> fail1 = {"a u1->o1", "a u1->o2", "a u2->o1"};
  const std::vector<std::string> own1 = {OwnText("a", "u1", "o1", "e1 a u1->o1"),
                                         OwnText("a", "u1", "o2", "e1 a u1->o2"),
                                         OwnText("a", "u2", "o1", "e1 a u2->o1")};
  const std::string grouped1 =
      "192.0.2.10[a]跨境节点 [u1] 共 2 条路径告警:\n"
      "1. [u1]->[o1] 最近 1 次失败: e1 a u1->o1\n"
      "2. [u1]->[o2] 最近 1 次失败: e1 a u1->o2\n"
      "请及时处理";
  {
    SCOPED_TRACE("off");
    DigestFixture f(false);
    f.Pass(fail1);
    EXPECT_EQ(f.alarms.Get(), own1);
    EXPECT_TRUE(f.Entries("group").empty());
  }
  DigestFixture f(true);
  const int64_t raised_before = GaAlarmsRaised();
  f.Pass(fail1);
  std::vector<std::string> want = {grouped1, own1[2]};
  EXPECT_EQ(f.alarms.Get(), want);
  EXPECT_EQ(f.Entries("call"), own1);
  EXPECT_EQ(f.Entries("group"), std::vector<std::string>{grouped1});
  EXPECT_EQ(GaAlarmsRaised() - raised_before, 3);
  // The grouped text went as soon as the node's last pair was probed, before the next node.
  EXPECT_EQ(f.seen_before["a u1->o3"], 0u);
  EXPECT_EQ(f.seen_before["a u2->o1"], 1u);

  // The one alarm of a node whose other pairs are healthy keeps its own text.
  f.clock.Advance(seconds(300));
  f.Pass({"a u1->o3", "b u1->o1"});
  want.push_back(OwnText("a", "u1", "o3", "e2 a u1->o3"));
  want.push_back(OwnText("b", "u1", "o1", "e2 b u1->o1"));
  EXPECT_EQ(f.alarms.Get(), want);

  // Past o1's and o2's suppression window but within o3's: o3 is suppressed and not listed.
  f.cap.Clear();
  f.clock.Advance(seconds(301));
  f.Pass({"a u1->o1", "a u1->o2", "a u1->o3"});
  want.push_back(
      "192.0.2.10[a]跨境节点 [u1] 共 2 条路径告警:\n"
      "1. [u1]->[o1] 最近 1 次失败: e3 a u1->o1\n"
      "2. [u1]->[o2] 最近 1 次失败: e3 a u1->o2\n"
      "请及时处理");
  EXPECT_EQ(f.alarms.Get(), want);
  EXPECT_EQ(f.Entries("call").size(), 2u);
  EXPECT_EQ(f.cap.WithMessage("[u1]->[o3] alert suppression count: 1 ...").size(), 1u);
}

TEST(GaProxyMonitor, ExpandsEntriesInOrderAndSkipsSwitchedOff) {
  Config cfg;
  cfg.ga_secret = "k";
  cfg.ga_addr = {
      {"a", true, {"u1", "u2"}, {"o1", "o2"}},
      {"off", false, {"x"}, {"y"}},
      {"b", true, {"u3"}, {"o3"}},
  };
  auto mon = *NewGaProxyMonitor({[](std::string) {}, {}}, cfg, "");
  std::vector<std::string> got;
  for (const GaPair& n : mon->pairs()) {
    got.push_back(fmt::format("{} {}->{}", n.name, n.up_addr, n.off_addr));
    EXPECT_TRUE(n.failure.fail_msg.empty());
    EXPECT_FALSE(n.failure.gate.last_alert);
    EXPECT_EQ(n.failure.gate.suppression_count, 0);
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{"a u1->o1", "a u1->o2", "a u2->o1", "a u2->o2", "b u3->o3"}));
  cfg.ga_addr = {{"off", false, {"x"}, {"y"}}};
  EXPECT_TRUE((*NewGaProxyMonitor({[](std::string) {}, {}}, cfg, ""))->pairs().empty());
}

// A fake clock whose pauses are written into the same event list as the probes.
class RecordingClock : public FakeClock {
 public:
  void Sleep(std::chrono::nanoseconds d) override {
    FakeClock::Sleep(d);
    Add(fmt::format("sleep {}s", std::chrono::duration_cast<seconds>(d).count()));
  }
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;  // guards events_
  std::vector<std::string> events_;
};

std::vector<std::string> RunSchedule(int64_t frequency, std::vector<GaPair> nodes,
                                     size_t want_events) {
  RecordingClock clock;
  {
    GaSettings s = Settings(3, 10, "");
    s.frequency = frequency;
    GaProxyMonitor mon(MonitorSetup(std::move(nodes), s), {[](std::string) {}, {}}, clock);
    mon.SetProbeForTesting([&](const std::string&, const std::string& up, const std::string&) {
      clock.Add("probe " + up);
      return Healthy();
    });
    mon.Run();
    EXPECT_TRUE(testing::Eventually([&] { return clock.Events().size() >= want_events; }));
  }  // stops and joins
  auto e = clock.Events();
  e.resize(std::min(e.size(), want_events));
  return e;
}

TEST(GaProxyMonitor, SleepsFrequencyBeforeEachPass) {
  EXPECT_EQ(RunSchedule(7, {Node("n", "a"), Node("n", "b")}, 6),
            (std::vector<std::string>{"sleep 7s", "probe a", "probe b", "sleep 7s", "probe a",
                                      "probe b"}));
  // Negative: passes follow each other without pause.
  EXPECT_EQ(RunSchedule(-1, {Node("n", "a"), Node("n", "b")}, 4),
            (std::vector<std::string>{"probe a", "probe b", "probe a", "probe b"}));
  // Nothing to probe: the thread still wakes every frequency seconds.
  EXPECT_EQ(RunSchedule(60, {}, 3),
            (std::vector<std::string>{"sleep 60s", "sleep 60s", "sleep 60s"}));
}

TEST(GaProxyMonitor, NothingToProbeWithoutPauseWaitsForStop) {
  RecordingClock clock;
  {
    GaSettings s = Settings(3, 10, "");
    s.frequency = -1;
    GaProxyMonitor mon(MonitorSetup({}, s), {[](std::string) {}, {}}, clock);
    mon.Run();
  }
  EXPECT_TRUE(clock.Events().empty());
}

// The real clock's pause is cut short by the destructor.
TEST(GaProxyMonitor, DestructorWakesARealPause) {
  const auto start = std::chrono::steady_clock::now();
  {
    GaSettings s = Settings(3, 10, "");
    s.frequency = 3600;
    GaProxyMonitor mon(MonitorSetup({Node()}, s), {[](std::string) {}, {}});
    mon.Run();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
}

// The factory reports an unusable key as an error naming its size, never the key; start-up makes
// it the fatal line.
TEST(GaProxyMonitor, UnusableKeyFailsWithoutTheKey) {
  // No ga_secret: the default key file is read, here an empty one.
  SetDefaultGaKeyPath("/dev/null");
  for (const auto& [key, size] :
       {std::pair{"TOPSECRET-" + std::string(300, 'Z'), 310}, std::pair{std::string(), 0}}) {
    Config cfg;
    cfg.ga_secret = key;
    auto mon = NewGaProxyMonitor({[](std::string) {}, {}}, cfg, "");
    ASSERT_FALSE(mon);
    EXPECT_EQ(mon.error().Text(),
              fmt::format("set up the cipher from the configured ga_secret failed: crypto/rc4: "
                          "invalid key size {}",
                          size));
  }
  SetDefaultGaKeyPath(GATEWARDEN_GA_SECRET_FILE);
}

// ga_parallel: default 1, 0 and negative take the default, above 1024 taken as 1024, a value of
// the wrong type fails the configuration like any integer key.
TEST(GaParallelSetting, DefaultsClampAndType) {
  const std::vector<std::pair<std::string, int64_t>> rows = {
      {"{}", 1},
      {R"({"ga_parallel": 0})", 1},
      {R"({"ga_parallel": -7})", 1},
      {R"({"ga_parallel": 1})", 1},
      {R"({"GA_Parallel": 64})", 64},
      {R"({"ga_parallel": 1024})", 1024},
      {R"({"ga_parallel": 1025})", 1024},
      {R"({"ga_parallel": 9223372036854775807})", 1024},
  };
  for (const auto& [json, want] : rows) {
    Result<Config> c = DecodeConfig(json);
    ASSERT_TRUE(c) << json;
    ASSERT_TRUE(CheckConfigAndInit(&*c)) << json;
    EXPECT_EQ(c->ga_parallel, want) << json;
  }
  for (const char* bad :
       {R"({"ga_parallel": "8"})", R"({"ga_parallel": 1.5})", R"({"ga_parallel": true})"}) {
    Result<Config> c = DecodeConfig(bad);
    ASSERT_FALSE(c) << bad;
    Result<Config> other = DecodeConfig(R"({"ga_frequency": "8"})");
    ASSERT_FALSE(other);
    // The same kind of text as any other integer key.
    EXPECT_NE(c.error().Text().find("ga_parallel"), std::string::npos) << c.error().Text();
  }
}

// A reload: the kept pair keeps its failures, window and suppression count; a new pair starts
// fresh; the settings change from the next decision.
TEST(GaProxyMonitor, ReconfigureKeepsTheAccountingOfKeptPairs) {
  Fixture f(2, 10);
  f.Failures(2);  // alarmed: the window is open
  f.Failures(1, "k");
  ASSERT_EQ(f.alarms.Get().size(), 1u);
  const auto alerted = f.node().failure.gate.last_alert;
  f.mon.Reconfigure({std::nullopt, {Node("n2", "10.1.1.2:7000"), Node()}, Settings(3, 10)});
  EXPECT_EQ(f.mon.pairs().size(), 1u);  // handed over, not applied yet
  ASSERT_TRUE(f.mon.ApplyPending());
  EXPECT_FALSE(f.mon.ApplyPending());
  ASSERT_EQ(f.mon.pairs().size(), 2u);
  GaPair& kept = f.mon.pairs()[1];
  EXPECT_EQ(kept.name, "n1");
  EXPECT_EQ(kept.failure.fail_msg, std::vector<std::string>{"k1"});
  EXPECT_EQ(kept.failure.gate.last_alert, alerted);
  EXPECT_TRUE(f.mon.pairs()[0].failure.fail_msg.empty());
  EXPECT_FALSE(f.mon.pairs()[0].failure.gate.last_alert);
  // Two more failures make three (the new alarm_time): inside the window, suppressed.
  f.script = {FailedProbe("k2"), FailedProbe("k3")};
  f.mon.GaMonitor(kept);
  f.mon.GaMonitor(kept);
  EXPECT_EQ(f.alarms.Get().size(), 1u);
  EXPECT_EQ(kept.failure.gate.suppression_count, 1);
}

// The state file: what a pass leaves is what the next start takes over, alarm times as wall
// seconds; a clock moved back counts the window from the restart.
TEST(GaProxyMonitor, StateSavedAndRestoredAcrossARestart) {
  testing::TempDir dir;
  Fixture f(3, 10);
  f.Tune([&](GaSettings& s) { s.state_dir = dir.path().string(); });
  f.Failures(3);  // alarm at t0
  f.clock.Advance(seconds(120));
  f.Failures(2, "r");
  f.mon.SaveState(false);
  auto text = ReadSmallFile((dir.path() / "state.json").string(), kMaxStateFileBytes);
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(std::filesystem::status(dir.path() / "state.json").permissions(),
            std::filesystem::perms(0640));
  auto state = DecodeState(**text);
  ASSERT_TRUE(state) << state.error().Text();
  ASSERT_EQ(state->pairs.size(), 1u);
  EXPECT_EQ(state->pairs[0].last_alarm, 1'700'000'000);
  EXPECT_EQ(state->pairs[0].fail_msg, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(state->pairs[0].run_failures, 5);

  struct Case {
    const char* what;
    int64_t restart_after;  // seconds after the save; negative: the clock went back
    bool third_failure_alarms;
  };
  for (const Case& c : {Case{"inside the window", 60, false}, Case{"after it", 600, true},
                        Case{"clock moved back", -3600, false}}) {
    SCOPED_TRACE(c.what);
    Fixture g(3, 10);
    g.clock.SetWall(testing::FakeClock::WallTime(seconds(1'700'000'120 + c.restart_after)));
    g.mon.RestoreState(*state);
    EXPECT_EQ(g.node().failure.fail_msg.size(), 2u);  // two of three: one more decides
    g.Probe(FailedProbe("r3"));
    EXPECT_EQ(g.alarms.Get().size(), c.third_failure_alarms ? 1u : 0u);
    if (std::string_view(c.what) == "clock moved back") {
      // The window is counted from the restart: over once ten minutes have passed.
      g.clock.Advance(seconds(601));
      g.Failures(3, "b");
      EXPECT_EQ(g.alarms.Get().size(), 1u);
    }
  }
}

// A mute: the decision empties the failures, sends nothing, keeps the last alarm time and says
// so; an expired mute stops applying at once; pairs the selector misses alarm as before.
TEST(GaProxyMonitor, MutedPairsSendNothingAndKeepTheirWindow) {
  testing::TempDir dir;
  const int64_t now = 1'700'000'000;
  MuteList list;
  list.mutes.push_back(Mute{1, MuteSelector{"n1", "", ""}, now + 60, "planned work"});
  ASSERT_TRUE(WriteFileAtomically((dir.path() / "mutes.json").string(), EncodeMutes(list), 0640));
  Fixture f(1, -1);
  f.Tune([&](GaSettings& s) { s.state_dir = dir.path().string(); });
  f.Tune([](GaSettings& s) { s.recovery_notice = true; });
  f.script = {FailedProbe("e1")};
  f.mon.RunPass();  // reads the mutes, then decides
  EXPECT_TRUE(f.alarms.Get().empty());
  EXPECT_TRUE(f.node().failure.fail_msg.empty());
  EXPECT_FALSE(f.node().failure.gate.last_alert);
  auto muted = f.cap.WithMessage("alert muted");
  ASSERT_EQ(muted.size(), 1u);
  EXPECT_EQ(muted[0].message, "[10.1.1.1:7000]->[8.8.8.8:53] alert muted until " +
                                  LocalTimeText(testing::FakeClock::WallTime(seconds(now + 60))) +
                                  ": planned work");
  EXPECT_EQ(muted[0].level, log::Level::kInfo);
  f.clock.Advance(seconds(61));
  f.script = {FailedProbe("e2")};
  f.mon.RunPass();
  EXPECT_EQ(f.alarms.Get().size(), 1u);
  auto left = StateDir(dir.path().string(), StateDir::Role::kDaemon).ReadMutes();
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->mutes.empty());  // expired: removed from the file
}

// The probes' parallelism: the configured value within 1..1024, then within the descriptor limit
// less the reserve, never below 1.
TEST(GaParallelSetting, FittedToTheDescriptorLimit) {
  const uint64_t kNone = RLIM_INFINITY;
  const uint64_t reserve = kDescriptorReserve;
  const struct {
    int64_t configured;
    uint64_t limit;
    int want;
  } rows[] = {
      {1024, kNone, 1024},
      {5000, kNone, 1024},
      {0, kNone, 1},
      {1024, 1024 + reserve, 1024},  // the service unit's limit: nothing is lowered
      {1024, 1023 + reserve, 1023},
      {1024, 1024, static_cast<int>(1024 - reserve)},
      {64, 1024, 64},
      {300, 300, static_cast<int>(300 - reserve)},
      {1024, reserve + 1, 1},
      {1024, reserve, 1},
      {8, 64, 1},
      {1, 3, 1},
      {1, 0, 1},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(FitProbeParallelism(r.configured, r.limit), r.want)
        << r.configured << " with limit " << r.limit;
  }
}

// The service unit lets ga_parallel 1024 run with its reserve whole.
TEST(GaParallelSetting, ServiceUnitLimitCoversTheLargestPassAndTheReserve) {
  std::ifstream unit(std::string(GATEWARDEN_SOURCE_DIR) + "/packaging/gatewarden.service.in");
  ASSERT_TRUE(unit);
  std::string line;
  std::optional<uint64_t> limit;
  while (std::getline(unit, line)) {
    if (line.starts_with("LimitNOFILE=")) limit = std::stoull(line.substr(12));
  }
  ASSERT_TRUE(limit) << "no LimitNOFILE= in the service unit";
  EXPECT_EQ(FitProbeParallelism(GaNodeProbe::kMaxParallel, *limit), GaNodeProbe::kMaxParallel);
  EXPECT_GE(*limit, uint64_t{GaNodeProbe::kMaxParallel} + kDescriptorReserve);
}

// The alerts of a pair, as the alert output gets them: (alertname, firing, summary).
struct AlertLog {
  std::vector<AlertUpdate> updates;
  AlertFunc Func() {
    return [this](AlertUpdate u) { updates.push_back(std::move(u)); };
  }
  std::vector<std::string> Summary() const {
    std::vector<std::string> out;
    for (const AlertUpdate& u : updates) {
      out.push_back(u.labels.at("alertname") + (u.firing ? " firing" : " resolved"));
    }
    return out;
  }
};

// GatewardenPathDown fires at every failure alarm decision, suppressed or not (grouping and
// repeats are the Alertmanager's), with the pair's labels, and is resolved at the first healthy
// probe, once. The annotations stay the same while the pair stays down: the summary is the node's
// reason without the request id (so the alerts of one cause share it), the description adds the
// pair and since when it fires.
TEST(GaProxyMonitor, PathDownAlertFiresAtEachDecisionAndResolvesWhenHealthy) {
  Fixture f(2, 10);
  AlertLog alerts;
  f.alert_to = alerts.Func();
  f.Probe(Healthy());
  f.Probe(FailedProbe("[id-1] resp code: 3, err: off address unreachable"));
  EXPECT_TRUE(alerts.updates.empty());
  f.clock.Advance(seconds(60));
  f.Probe(FailedProbe("[id-2] resp code: 3, err: off address unreachable"));
  ASSERT_EQ(alerts.updates.size(), 1u);
  const AlertLabels labels = {{"alertname", "GatewardenPathDown"},
                              {"name", "n1"},
                              {"up", "10.1.1.1:7000"},
                              {"off", "8.8.8.8:53"},
                              {"severity", "critical"}};
  EXPECT_TRUE(alerts.updates[0].firing);
  EXPECT_EQ(alerts.updates[0].labels, labels);
  const AlertLabels annotations = {
      {"summary", "resp code: 3, err: off address unreachable"},
      {"description", "[n1] [10.1.1.1:7000]->[8.8.8.8:53] since " + Rfc3339Millis(f.clock.Now()) +
                          ": resp code: 3, err: off address unreachable"}};
  EXPECT_EQ(alerts.updates[0].annotations, annotations);
  f.clock.Advance(seconds(60));
  f.Probe(FailedProbe("[id-3] resp code: 3, err: off address unreachable"));
  f.Probe(FailedProbe("[id-4] resp code: 3, err: off address unreachable"));
  EXPECT_EQ(f.alarms.Get().size(), 1u);  // the robot's text is suppressed; the alert is not
  ASSERT_EQ(alerts.updates.size(), 2u);
  EXPECT_EQ(alerts.updates[1].annotations, annotations);
  f.Probe(Healthy());
  f.Probe(Healthy());
  ASSERT_EQ(alerts.updates.size(), 3u);
  EXPECT_FALSE(alerts.updates[2].firing);
  EXPECT_EQ(alerts.updates[2].labels, labels);
  // A node's long error text is cut in the summary as in a failure line.
  f.Failures(2, "[id] " + std::string(5000, 'x'));
  ASSERT_EQ(alerts.updates.size(), 4u);
  EXPECT_EQ(alerts.updates[3].annotations.at("summary").size(), kMaxAlarmLineBytes);
}

// Slow: fired at the slow decision, resolved at the next healthy probe within the threshold (a
// failure does not resolve it). Flapping: fired at the flap decision, resolved when the window is
// full again under the share.
TEST(GaProxyMonitor, SlowAndFlappingAlertsFireAndResolve) {
  using std::chrono::milliseconds;
  Fixture f(2, 10);
  AlertLog alerts;
  f.alert_to = alerts.Func();
  f.Tune([](GaSettings& s) { s.slow_ms = 150; });
  f.Probe(HealthyIn(milliseconds(300)));
  f.Probe(HealthyIn(milliseconds(300)));
  ASSERT_EQ(alerts.Summary(), std::vector<std::string>{"GatewardenPathSlow firing"});
  EXPECT_EQ(alerts.updates[0].labels.at("severity"), "warning");
  EXPECT_EQ(alerts.updates[0].labels.at("up"), "10.1.1.1:7000");
  EXPECT_EQ(alerts.updates[0].annotations.at("summary"), "跨境延迟过高 (阈值 150 ms)");
  f.Probe(FailedProbe("e1"));
  EXPECT_EQ(alerts.updates.size(), 1u);
  f.Probe(HealthyIn(milliseconds(100)));
  EXPECT_EQ(alerts.Summary(),
            (std::vector<std::string>{"GatewardenPathSlow firing", "GatewardenPathSlow resolved"}));

  Fixture g(3, 10);
  AlertLog flaps;
  g.alert_to = flaps.Func();
  g.Tune([&](GaSettings& s) {
    s.flap_window = 4;
    s.flap_percent = 50;
  });
  for (bool fail : {true, false, true, false}) g.Probe(fail ? FailedProbe("e") : Healthy());
  ASSERT_EQ(flaps.Summary(), std::vector<std::string>{"GatewardenPathFlapping firing"});
  EXPECT_EQ(flaps.updates[0].annotations.at("summary"), "跨境不稳定 (最近 4 次探测失败 50% 以上)");
  for (int i = 0; i < 3; ++i) g.Probe(Healthy());
  EXPECT_EQ(flaps.updates.size(), 1u) << "the window is not full yet";
  g.Probe(Healthy());
  EXPECT_EQ(flaps.Summary(), (std::vector<std::string>{"GatewardenPathFlapping firing",
                                                       "GatewardenPathFlapping resolved"}));
}

// A mute applies to every output: the alerts a pair had firing are resolved at the first pass
// that reads the mute (not at its next decision), and while it lasts no decision of any kind
// fires one, sends a text or moves a gate.
TEST(GaProxyMonitor, AMuteResolvesWhatFiredAndSilencesEveryOutput) {
  using std::chrono::milliseconds;
  testing::TempDir dir;
  Fixture f(1, 10);
  AlertLog alerts;
  f.alert_to = alerts.Func();
  f.Tune([&](GaSettings& s) {
    s.state_dir = dir.path().string();
    s.slow_ms = 150;
  });
  f.script = {FailedProbe("e1")};
  f.mon.RunPass();
  f.script = {HealthyIn(milliseconds(300))};
  f.mon.RunPass();  // down resolved, slow fires
  ASSERT_EQ(alerts.Summary(),
            (std::vector<std::string>{"GatewardenPathDown firing", "GatewardenPathDown resolved",
                                      "GatewardenPathSlow firing"}));
  f.script = {FailedProbe("e2")};
  f.mon.RunPass();
  ASSERT_EQ(alerts.updates.size(), 4u);
  EXPECT_TRUE(alerts.updates[3].firing);
  const size_t texts = f.alarms.Get().size();

  MuteList list;
  list.mutes.push_back(Mute{1, MuteSelector{"", "10.1.1.1:7000", ""}, 1'700'000'000 + 3600, "x"});
  ASSERT_TRUE(WriteFileAtomically((dir.path() / "mutes.json").string(), EncodeMutes(list), 0640));
  f.script = {FailedProbe("e3")};
  f.mon.RunPass();
  EXPECT_EQ(alerts.Summary(), (std::vector<std::string>{
                                  "GatewardenPathDown firing", "GatewardenPathDown resolved",
                                  "GatewardenPathSlow firing", "GatewardenPathDown firing",
                                  "GatewardenPathDown resolved", "GatewardenPathSlow resolved"}));
  for (int i = 0; i < 3; ++i) {
    f.script = {i == 1 ? HealthyIn(milliseconds(300)) : FailedProbe("m")};
    f.mon.RunPass();
  }
  EXPECT_EQ(alerts.updates.size(), 6u);
  EXPECT_EQ(f.alarms.Get().size(), texts);
  // e3, the two failures after it and the slow decision between them.
  EXPECT_EQ(f.cap.WithMessage("alert muted until").size(), 4u);
}

// A reload that makes the flap window smaller judges the next window with the new size.
TEST(GaProxyMonitor, TheFlapWindowFollowsAReloadAtOnce) {
  Fixture f(100, 10);
  f.Tune([](GaSettings& s) {
    s.flap_window = 8;
    s.flap_percent = 50;
  });
  // Seven outcomes, the newest five healthy: 2 of 8 would not flap, 3 of 6 do... after the next.
  for (bool fail : {true, true, false, false, false, false, false}) {
    f.Probe(fail ? FailedProbe("e") : Healthy());
  }
  f.Tune([](GaSettings& s) {
    s.flap_window = 6;
    s.flap_percent = 50;
  });
  EXPECT_EQ(f.node().flap.window.size(), 7);  // trimmed as the next outcome comes
  f.Probe(FailedProbe("e"));
  EXPECT_TRUE(f.alarms.Get().empty()) << "1 of the newest 6 failed";
  EXPECT_EQ(f.node().flap.window.size(), 6);
  f.Probe(FailedProbe("e"));
  f.Probe(FailedProbe("e"));
  ASSERT_EQ(f.alarms.Get().size(), 1u);
  EXPECT_EQ(f.alarms.Get()[0],
            "192.168.0.9[n1]跨境不稳定: [10.1.1.1:7000]->[8.8.8.8:53] 最近 6 次探测失败 3 次\n"
            "请及时处理");
}

TEST(OutcomeWindow, ASmallerCapacityKeepsTheNewestOutcomes) {
  OutcomeWindow w;
  for (bool fail : {true, true, true, false, false, true}) w.Push(fail, 6);
  w.Push(false, 3);  // keeps false, true, then adds false
  EXPECT_EQ(w.size(), 3);
  EXPECT_EQ(w.failures(), 1);
  w.Push(false, 3);
  w.Push(false, 3);
  EXPECT_EQ(w.failures(), 0);
}

// With the digest on, the slow and flapping texts of one node's pairs in a pass are grouped as
// the failure texts are: one grouped text per kind, each pair still logging its own entry.
TEST(GaProxyMonitor, AlarmDigestGroupsSlowAndFlappingTextsByKind) {
  using std::chrono::milliseconds;
  LogCapture cap;
  FakeClock clock;
  Alarms alarms;
  GaSettings s = Settings(2, 10, "192.0.2.10");
  s.alarm_digest = true;
  s.slow_ms = 150;
  s.flap_window = 2;
  s.flap_percent = 50;
  std::vector<GaPair> pairs;
  for (const char* off : {"o1", "o2", "o3", "o4", "o5", "o6"})
    pairs.push_back(Node("a", "u1", off));
  GaProxyMonitor mon(MonitorSetup(std::move(pairs), s), {alarms.Func(), {}}, clock);
  int pass = 0;
  mon.SetProbeForTesting([&](const std::string&, const std::string&, const std::string& off) {
    // o1, o2 slow; o3, o4 fail then heal (one failure in a window of two: flapping); o5, o6 down.
    if (off == "o1" || off == "o2") return HealthyIn(milliseconds(300));
    if (off == "o3" || off == "o4") return pass == 0 ? FailedProbe("[id] x") : Healthy();
    return FailedProbe("[id] boom");
  });
  mon.RunPass();
  EXPECT_TRUE(alarms.Get().empty());
  ++pass;
  mon.RunPass();
  auto texts = alarms.Get();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0],
            "192.0.2.10[a]跨境节点 [u1] 共 2 条路径延迟过高:\n"
            "1. [u1]->[o1] 最近 2 次耗时 300, 300 ms (阈值 150 ms)\n"
            "2. [u1]->[o2] 最近 2 次耗时 300, 300 ms (阈值 150 ms)\n请及时处理");
  EXPECT_EQ(texts[1],
            "192.0.2.10[a]跨境节点 [u1] 共 2 条路径不稳定:\n"
            "1. [u1]->[o3] 最近 2 次探测失败 1 次\n"
            "2. [u1]->[o4] 最近 2 次探测失败 1 次\n请及时处理");
  EXPECT_EQ(texts[2],
            "192.0.2.10[a]跨境节点 [u1] 共 2 条路径告警:\n"
            "1. [u1]->[o5] 最近 2 次失败: [id] boom\n"
            "2. [u1]->[o6] 最近 2 次失败: [id] boom\n请及时处理");
  size_t slow_entries = 0;
  for (const auto& r : cap.Records()) slow_entries += LogCapture::Str(r, "alarm") == "slow";
  EXPECT_EQ(slow_entries, 2u);
}

// The state file keeps each pair's state and since when it holds; a restart takes both over.
TEST(GaProxyMonitor, TheStateAndItsSinceSurviveARestart) {
  using std::chrono::milliseconds;
  testing::TempDir dir;
  Fixture f(2, 10);
  f.Tune([&](GaSettings& s) {
    s.state_dir = dir.path().string();
    s.slow_ms = 150;
  });
  f.Probe(Healthy());
  const int64_t ok_since = UnixSeconds(f.clock.Now());
  f.clock.Advance(seconds(30));
  f.Probe(HealthyIn(milliseconds(10)));  // still ok: since unchanged
  f.mon.SaveState(false);
  auto read = [&] {
    auto text = ReadSmallFile((dir.path() / "state.json").string(), kMaxStateFileBytes);
    return *DecodeState(**text);
  };
  StateFile st = read();
  EXPECT_EQ(st.pairs[0].state, "ok");
  EXPECT_EQ(st.pairs[0].since, ok_since);
  f.clock.Advance(seconds(30));
  f.Probe(HealthyIn(milliseconds(300)));
  f.Probe(HealthyIn(milliseconds(300)));  // slow decided
  const int64_t slow_since = UnixSeconds(f.clock.Now());
  f.clock.Advance(seconds(30));
  f.Probe(HealthyIn(milliseconds(300)));
  f.mon.SaveState(false);
  st = read();
  EXPECT_EQ(st.pairs[0].state, "slow");
  EXPECT_EQ(st.pairs[0].since, slow_since);

  Fixture g(2, 10);
  g.Tune([](GaSettings& s) { s.slow_ms = 150; });
  g.mon.RestoreState(st);
  EXPECT_EQ(g.node().condition, PairCondition::kSlow);
  EXPECT_EQ(UnixSeconds(g.node().since), slow_since);
  g.Probe(HealthyIn(milliseconds(10)));  // the restored slow state ends like any other
  EXPECT_EQ(g.node().condition, PairCondition::kOk);
  // A file written before states were kept: the last probe's state, no since.
  st.pairs[0].state.clear();
  st.pairs[0].since = 0;
  Fixture h(2, 10);
  h.mon.RestoreState(*DecodeState(EncodeState(st)));
  EXPECT_EQ(h.node().condition, PairCondition::kOk);
  EXPECT_EQ(h.node().since, Clock::WallTime{});
}

}  // namespace
}  // namespace gw
