// Paths that degrade without going down, through the whole daemon: a node that answers healthy
// but slowly (ga-node-sim --delay-ms) and one that alternates healthy and failing answers
// (--mode flap), with the texts as the group receives them at a TLS robot endpoint.
#include <gtest/gtest.h>

#include <regex>

#include "support/daemon_harness.h"

namespace gw::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kGaKey = "ga-degrade-key-0123456789";
constexpr const char* kOff = "10.0.0.1:443";

class PathDegradationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = MakeSelfSignedCert(dir_.path(), "sink");
    sink_ = std::make_unique<Sink>(TlsSinkArgs(cert_, kSecret));
  }

  // A daemon's configuration: the robot at the sink, one GA entry with the up addresses.
  json Config(const std::string& local_ip, const std::string& name,
              const std::vector<std::string>& ups) {
    json c = RobotKeys(*sink_, cert_, kSecret);
    c.update({{"region", "test-region"},
              {"local_ip", local_ip},
              {"ga_secret", kGaKey},
              {"ga_addr",
               json::array(
                   {{{"name", name}, {"switch", true}, {"up_addr", ups}, {"off_addr", {kOff}}}})}});
    return c;
  }

  // The delivered texts that contain the text.
  std::vector<std::string> Delivered(std::string_view text) {
    std::vector<std::string> out;
    for (const std::string& m : sink_->Messages()) {
      if (m.find(text) != std::string::npos) out.push_back(m);
    }
    return out;
  }

  static std::vector<LogEntry> AlarmEntries(const Daemon& d, std::string_view kind) {
    std::vector<LogEntry> out;
    for (const LogEntry& e : d.Entries()) {
      if (e.value("alarm", "") == kind) out.push_back(e);
    }
    return out;
  }

  // Waits until the daemon has logged n entries for which pred holds.
  static bool WaitForCount(Daemon& d, size_t n, const LogEntryPred& pred) {
    size_t from = 0;
    for (size_t i = 0; i < n; ++i) {
      std::optional<size_t> at = d.WaitFor(from, pred, 30s);
      if (!at) return false;
      from = *at + 1;
    }
    return true;
  }

  static constexpr const char* kSecret = "SEC-sink-secret";
  TempDir dir_;
  TestCert cert_;
  std::unique_ptr<Sink> sink_;
};

// A node 350 ms slow with ga_slow_ms 150 and ga_alarm_time 2: the slow text once with both
// durations, then suppressed; the fast pair beside it raises nothing.
TEST_F(PathDegradationTest, SlowPairRaisesTheSlowTextOnceAndAFastPairNothing) {
  NodeSim fast(kGaKey);
  NodeSim slow(kGaKey, {"--delay-ms", "350"});
  json c = Config("10.0.0.9", "path-s", {fast.addr(), slow.addr()});
  c["ga_frequency"] = -1;  // passes back to back: the slow probes pace them
  c["ga_alarm_time"] = 2;
  c["ga_slow_ms"] = 150;
  Daemon d(dir_.path(), c);

  const std::string head =
      "10.0.0.9[path-s]跨境延迟过高: [" + slow.addr() + "]->[" + kOff + "] 最近 2 次耗时 ";
  ASSERT_TRUE(Eventually([&] { return !Delivered(head).empty(); }, 30s))
      << sink_->Out() << d.Tail();
  const std::string text = Delivered(head).at(0);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m,
                               std::regex("[^\n]* 最近 2 次耗时 ([0-9]+), ([0-9]+) ms \\(阈值 150 "
                                          "ms\\)\n请及时处理")))
      << text;
  EXPECT_GE(std::stoi(m[1]), 350) << text;
  EXPECT_GE(std::stoi(m[2]), 350) << text;

  // The next run of two is suppressed: by then the fast pair has been probed every pass.
  ASSERT_TRUE(
      d.WaitForLine("[" + slow.addr() + "]->[" + kOff + "] slow alert suppression count: 1 ..."))
      << d.Tail();
  auto slow_entries = AlarmEntries(d, "slow");
  ASSERT_EQ(slow_entries.size(), 1u) << d.Tail();
  EXPECT_EQ(slow_entries[0]["level"], "warning");
  EXPECT_EQ(slow_entries[0]["msg"], text);
  EXPECT_TRUE(AlarmEntries(d, "call").empty());
  EXPECT_EQ(Delivered("跨境延迟过高").size(), 1u) << sink_->Out();
  EXPECT_TRUE(Delivered(fast.addr()).empty()) << sink_->Out();
}

// Without ga_slow_ms the same node raises nothing, however many slow probes in a row.
TEST_F(PathDegradationTest, NoSlowTextWithoutTheKey) {
  NodeSim slow(kGaKey, {"--delay-ms", "350"});
  json c = Config("10.0.0.9", "path-s", {slow.addr()});
  c["ga_frequency"] = -1;
  c["ga_alarm_time"] = 2;
  Daemon d(dir_.path(), c);
  ASSERT_TRUE(WaitForCount(d, 5, [](const LogEntry& e) {
    return e.value("action", "") == "CheckHealth" && e.value("code", -1) == 0 &&
           e.value("cost", 0) >= 150;
  })) << d.Tail();
  EXPECT_TRUE(AlarmEntries(d, "slow").empty());
  EXPECT_TRUE(d.LinesWith("跨境延迟过高").empty());
  EXPECT_TRUE(Delivered("跨境延迟过高").empty());
}

// Two nodes that alternate healthy and failing answers (one failure in a row, under the failure
// alarm's 3): with window 6 and 50 % the exact flapping text; by default nothing at all.
TEST_F(PathDegradationTest, AlternatingNodeFlapsOnlyWithTheWindow) {
  NodeSim flapping(kGaKey, {"--mode", "flap", "--flap", "1"});
  NodeSim plain(kGaKey, {"--mode", "flap", "--flap", "1"});
  std::filesystem::create_directories(dir_.path() / "on");
  std::filesystem::create_directories(dir_.path() / "off");
  json on = Config("10.0.0.9", "path-f", {flapping.addr()});
  on["ga_frequency"] = 1;
  on["ga_flap_window"] = 6;
  on["ga_flap_percent"] = 50;
  json off = Config("10.0.0.8", "path-f", {plain.addr()});
  off["ga_frequency"] = 1;
  Daemon with(dir_.path() / "on", on);
  Daemon without(dir_.path() / "off", off);

  const std::string text = "10.0.0.9[path-f]跨境不稳定: [" + flapping.addr() + "]->[" + kOff +
                           "] 最近 6 次探测失败 3 次\n请及时处理";
  ASSERT_TRUE(Eventually([&] { return !Delivered(text).empty(); }, 30s))
      << sink_->Out() << with.Tail();
  auto flap = AlarmEntries(with, "flap");
  ASSERT_EQ(flap.size(), 1u);
  EXPECT_EQ(flap[0]["level"], "warning");
  EXPECT_EQ(flap[0]["msg"], text);
  EXPECT_TRUE(AlarmEntries(with, "call").empty());

  // Eight probes or more of the other node, half of them failed.
  ASSERT_TRUE(WaitForCount(without, 4, [](const LogEntry& e) {
    return e.value("msg", "").starts_with("[GaProxyMonitor] test-region check failed: ");
  })) << without.Tail();
  EXPECT_TRUE(AlarmEntries(without, "flap").empty());
  EXPECT_TRUE(AlarmEntries(without, "call").empty());
  EXPECT_TRUE(Delivered("10.0.0.8[").empty()) << sink_->Out();
}

}  // namespace
}  // namespace gw::testing
