// Grouped alarms and batched sends (alarm_digest) end to end: the daemon against GA node
// simulators that fail and the TLS robot endpoint sink.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/daemon_harness.h"
#include "support/loopback.h"

namespace gw::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kGaKey = "ga-digest-key-0123456789";
constexpr const char* kSecret = "SEC-digest-secret";
constexpr size_t kCap = 18000;

// One pair line of a grouped text, as delivered: number, up, off, failures.
const std::regex kPairLine(R"(^(\d+)\. \[([^\]]+)\]->\[([^\]]+)\] 最近 (\d+) 次失败: )");
const std::regex kGroupHead(R"(\[([^\]]+)\]跨境节点 \[([^\]]+)\] 共 (\d+) 条路径告警:)");

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  out.push_back(text.substr(start));
  return out;
}

// The pairs listed in every grouped text delivered, "<up>-><off>" -> times listed; each header's
// count checked against its own lines.
std::map<std::string, int> ListedPairs(const std::vector<std::string>& messages) {
  std::map<std::string, int> listed;
  for (const std::string& m : messages) {
    size_t in_text = 0, want = 0;
    for (const std::string& line : Lines(m)) {
      std::smatch g;
      if (std::regex_search(line, g, kGroupHead)) {
        EXPECT_EQ(in_text, want) << m.substr(0, 300);
        in_text = 0;
        want = std::stoul(g[3]);
      } else if (std::regex_search(line, g, kPairLine)) {
        EXPECT_EQ(std::stoul(g[1]), ++in_text) << line.substr(0, 200);
        ++listed[g[2].str() + "->" + g[3].str()];
      }
    }
    EXPECT_EQ(in_text, want) << m.substr(0, 300);
  }
  return listed;
}

class AlarmDigestTest : public ::testing::Test {
 protected:
  void SetUp() override { cert_ = MakeSelfSignedCert(dir_.path(), "sink"); }

  void StartSink(std::vector<std::string> extra = {}) {
    sink_ = std::make_unique<Sink>(TlsSinkArgs(cert_, kSecret, std::move(extra)));
  }

  // Alarm after `alarm_time` failures, every second, no second alarm within 10 minutes.
  json Config(int alarm_time, json entries, std::optional<bool> digest) {
    json c = RobotKeys(*sink_, cert_, kSecret);
    c.update({{"local_ip", "10.0.0.9"},
              {"ga_secret", kGaKey},
              {"ga_frequency", 1},
              {"ga_alarm_time", alarm_time},
              {"ga_suppress_time", 10},
              {"ga_addr", std::move(entries)}});
    if (digest) c["alarm_digest"] = *digest;
    return c;
  }
  static json Entry(const std::string& name, const std::vector<std::string>& ups,
                    const std::vector<std::string>& offs) {
    return {{"name", name}, {"switch", true}, {"up_addr", ups}, {"off_addr", offs}};
  }
  static std::vector<std::string> Offs(int n, int base = 1) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(fmt::format("10.0.{}.{}:443", base, i + 1));
    return out;
  }
  // The messages after the start-up notice.
  std::vector<std::string> Alarms() {
    std::vector<std::string> m = sink_->Messages();
    if (!m.empty() && m.front().starts_with("[gatewarden] restarting")) m.erase(m.begin());
    return m;
  }
  static std::vector<std::string> CallEntries(const Daemon& d, std::string_view kind) {
    std::vector<std::string> out;
    for (const auto& e : d.Entries()) {
      if (e.value("alarm", "") == kind) out.push_back(e.value("msg", ""));
    }
    return out;
  }

  TempDir dir_;
  TestCert cert_;
  std::unique_ptr<Sink> sink_;
};

// Three pairs of one dead node: off by default, three texts; on, one text with the exact lines,
// three "call" entries with each pair's own text and one "group" entry.
TEST_F(AlarmDigestTest, ThreePairsOfOneDeadNodeBecomeOneTextOnlyWhenOn) {
  NodeSim dead(kGaKey, {"--mode", "code", "--code", "3", "--errmsg", "node down"});
  const std::string up = dead.addr();
  for (std::optional<bool> digest : {std::optional<bool>(), std::optional<bool>(true)}) {
    SCOPED_TRACE(digest ? "on" : "default");
    TempDir run;
    StartSink();
    Daemon d(run.path(), Config(2, json::array({Entry("edge", {up}, Offs(3))}), digest));
    ASSERT_TRUE(Eventually([&] { return Alarms().size() >= (digest ? 1u : 3u); }, 30s))
        << sink_->Out() << d.Tail();
    const auto calls = CallEntries(d, "call");
    ASSERT_EQ(calls.size(), 3u) << d.Tail();
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(calls[i].starts_with(
          fmt::format("10.0.0.9[edge]跨境最近 2 次失败: [{}]->[{}]\n", up, Offs(3)[i])))
          << calls[i];
    }
    const auto got = Alarms();
    if (!digest) {
      ASSERT_EQ(got.size(), 3u);
      for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i], calls[i]);
      EXPECT_TRUE(CallEntries(d, "group").empty());
      continue;
    }
    // Texts go out in order, so no pair's own text can follow its node's grouped text.
    ASSERT_EQ(got.size(), 1u) << sink_->Out();
    const std::string id =
        R"(\[[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\])";
    std::string want = "^10\\.0\\.0\\.9\\[edge\\]跨境节点 \\[" + up + "\\] 共 3 条路径告警:\n";
    for (int i = 1; i <= 3; ++i) {
      want += fmt::format(
          "{0}\\. \\[{1}\\]->\\[10\\.0\\.1\\.{0}:443\\] 最近 2 次失败: {2} resp "
          "code: 3, err: node down\n",
          i, up, id);
    }
    want += "请及时处理$";
    EXPECT_TRUE(std::regex_match(got[0], std::regex(want))) << got[0];
    EXPECT_EQ(CallEntries(d, "group"), std::vector<std::string>{got[0]});
    for (const auto& e : d.Entries()) {
      if (e.value("alarm", "") == "group") {
        EXPECT_EQ(e.value("level", ""), "warning");
      }
    }
  }
}

// One failing pair among healthy ones (its node's only pair) keeps its own text with the key on.
TEST_F(AlarmDigestTest, ALoneAlarmKeepsItsOwnText) {
  NodeSim healthy(kGaKey, {"--mode", "ok"});
  NodeSim dead(kGaKey, {"--mode", "code", "--code", "3", "--errmsg", "node down"});
  StartSink();
  Daemon d(dir_.path(), Config(1,
                               json::array({Entry("edge", {healthy.addr()}, Offs(3)),
                                            Entry("edge", {dead.addr()}, {"10.0.9.9:443"})}),
                               true));
  ASSERT_TRUE(Eventually([&] { return !Alarms().empty(); }, 30s)) << sink_->Out() << d.Tail();
  const auto got = Alarms();
  EXPECT_TRUE(got[0].starts_with(
      fmt::format("10.0.0.9[edge]跨境最近 1 次失败: [{}]->[10.0.9.9:443]\n1. [", dead.addr())))
      << got[0];
  EXPECT_TRUE(got[0].ends_with("] resp code: 3, err: node down\n请及时处理")) << got[0];
  EXPECT_TRUE(CallEntries(d, "group").empty());
}

// Five grouped texts raised while the robot is slow to answer the start-up notice wait together
// and go out in fewer messages, each under the cap, every pair listed once.
TEST_F(AlarmDigestTest, GroupedTextsWaitingBehindASlowRobotGoOutTogether) {
  NodeSim dead(kGaKey, {"--mode", "code", "--code", "3", "--errmsg", "node down"});
  StartSink({"--delay-ms", "2500"});
  json entries = json::array();
  for (int i = 0; i < 5; ++i)
    entries.push_back(Entry(fmt::format("edge-{}", i), {dead.addr()}, Offs(2, i + 1)));
  Daemon d(dir_.path(), Config(1, entries, true));
  ASSERT_TRUE(d.WaitForLine("跨境节点", 30s)) << d.Tail();
  ASSERT_TRUE(Eventually([&] { return ListedPairs(Alarms()).size() >= 10; }, 60s))
      << sink_->Out() << d.Tail();
  const auto got = Alarms();
  EXPECT_LT(got.size(), 5u);
  EXPECT_TRUE(got[0].starts_with("[gatewarden] 合并 ")) << got[0];
  for (const auto& m : got) EXPECT_LE(m.size(), kCap);
  for (const auto& [pair, times] : ListedPairs(got)) EXPECT_EQ(times, 1) << pair;
  EXPECT_EQ(CallEntries(d, "group").size(), 5u);
}

// The incident of two dead nodes with ten far-side addresses each, against a robot that allows
// 20 messages a minute: every pair reaches the group, in two messages, nothing lost.
TEST_F(AlarmDigestTest, TwentyPairIncidentReachesTheGroupWhole) {
  NodeSim dead1(kGaKey, {"--mode", "code", "--code", "3", "--errmsg", "node down"});
  NodeSim dead2(kGaKey, {"--mode", "close"});
  StartSink({"--max-per-minute", "20"});
  Daemon d(dir_.path(),
           Config(1, json::array({Entry("edge", {dead1.addr(), dead2.addr()}, Offs(10))}), true));
  ASSERT_TRUE(Eventually([&] { return ListedPairs(Alarms()).size() >= 20; }, 60s))
      << sink_->Out() << d.Tail();
  const auto got = Alarms();
  EXPECT_LE(got.size(), 2u);
  for (const auto& [pair, times] : ListedPairs(got)) EXPECT_EQ(times, 1) << pair;
  EXPECT_EQ(CallEntries(d, "call").size(), 20u);
  EXPECT_TRUE(d.LinesWith("[DingAlarm] msgChan is full").empty());
  for (const auto& m : got) EXPECT_EQ(m.find("条告警未能发送"), std::string::npos) << m;
}

// Forty pairs whose node answers with a 1,000-byte error: grouped texts under the cap that
// together list every pair once, each header counting its own lines.
TEST_F(AlarmDigestTest, FortyPairsWithLongErrorsAreSplitUnderTheCap) {
  NodeSim dead(kGaKey, {"--mode", "code", "--code", "3", "--errmsg", std::string(1000, 'E')});
  StartSink();
  Daemon d(dir_.path(), Config(1, json::array({Entry("edge", {dead.addr()}, Offs(40))}), true));
  ASSERT_TRUE(Eventually([&] { return ListedPairs(Alarms()).size() >= 40; }, 60s))
      << sink_->Out().substr(0, 2000) << d.Tail();
  const auto got = Alarms();
  EXPECT_GE(got.size(), 3u);
  for (const auto& m : got) EXPECT_LE(m.size(), kCap);
  const auto listed = ListedPairs(got);
  EXPECT_EQ(listed.size(), 40u);
  for (const auto& [pair, times] : listed) EXPECT_EQ(times, 1) << pair;
  // Each line's node error is cut (the log keeps it whole), so the texts are never cut.
  for (const auto& m : got) EXPECT_EQ(m.find("(已截断"), std::string::npos);
  const auto groups = CallEntries(d, "group");
  EXPECT_GE(groups.size(), 3u);
  for (const auto& g : groups) EXPECT_LE(g.size(), kCap);
}

// The large incident: 60 dead proxy nodes (nothing listens at their ports) with 5 far-side
// addresses each, one host at the robot's full rate. With the key all 300 pairs reach the group,
// each once, in at most 4 messages besides the start-up notice: the sender's queue holds the
// pass's 60 grouped texts and sends them as full as the cap allows. Without it the same 300 texts
// are all kept (none dropped) and go out one a message, in order, within the robot's rate.
TEST_F(AlarmDigestTest, ThreeHundredPairsOnSixtyNodesAreKeptWhole) {
  std::vector<LoopbackSocket> dead;
  std::vector<std::string> ups;
  for (int i = 0; i < 60; ++i) {
    dead.push_back(BindLoopbackPort());
    ups.push_back(dead.back().addr());
  }
  for (bool digest : {true, false}) {
    SCOPED_TRACE(digest ? "on" : "off");
    TempDir run;
    StartSink({"--max-per-minute", "20"});
    Daemon d(run.path(), Config(1, json::array({Entry("edge", ups, Offs(5))}), digest));
    if (digest) {
      ASSERT_TRUE(Eventually([&] { return ListedPairs(Alarms()).size() >= 300; }, 60s))
          << sink_->Out().substr(0, 3000) << d.Tail();
      const auto got = Alarms();
      EXPECT_LE(got.size(), 4u);
      for (const auto& m : got) EXPECT_LE(m.size(), kCap);
      for (const auto& [pair, times] : ListedPairs(got)) EXPECT_EQ(times, 1) << pair;
      for (const auto& m : got) EXPECT_EQ(m.find("条告警未能发送"), std::string::npos) << m;
    } else {
      ASSERT_TRUE(Eventually([&] { return CallEntries(d, "call").size() >= 300; }, 60s))
          << d.Tail();
      ASSERT_TRUE(Eventually([&] { return Alarms().size() >= 3; }, 30s)) << sink_->Out();
      const auto calls = CallEntries(d, "call");
      const auto got = Alarms();
      for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], calls.at(i)) << i;
    }
    EXPECT_EQ(CallEntries(d, "call").size(), 300u);
    EXPECT_TRUE(d.LinesWith("[DingAlarm] msgChan is full").empty());
    EXPECT_TRUE(d.LinesWith("send message failed").empty()) << d.Tail();
  }
}

}  // namespace
}  // namespace gw::testing
