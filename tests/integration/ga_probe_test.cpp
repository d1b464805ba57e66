// The GA node probe and the GA proxy monitor against the GA node simulator (tools/ga-node-sim) run
// as a process on loopback: every behaviour of the simulator, its output lines, and a monitor that
// raises its alarm from real failed probes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <regex>

#include "monitor/ga_pass.h"
#include "monitor/ga_proxy_monitor.h"
#include "net/dial.h"
#include "support/daemon_harness.h"
#include "support/log_capture.h"

namespace gw::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Checks both ends of every exchange: the ProbeResult that GaNodeProbe returns and the line the
// simulator prints for the same request. A table of cases drives one parameterised test, and
// separate tests cover a wrong key, alternating answers, an idle connection and command-line
// errors. The last test gives a monitor such a node and follows the failures from the probe to the
// alarm text. Each test starts its own simulator, so none depends on what another left behind.
constexpr std::string_view kKey = "sim-integration-key";
constexpr std::string_view kOff = "203.0.113.5:8443";
// A bracketed lower-case version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a
// or b.
const std::string kId = "\\[[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\]";

struct SimCase {
  std::string label;
  std::vector<std::string> args;
  // The node's own code when an answer was decoded (3 and 255 below); 7 in the cases where reading
  // the answer fails.
  int status;
  // Leave out the leading request id: the test puts kId and a space in front.
  std::string err;     // regex for the whole error text; empty: no error
  // Must match up to the end of the line, hence the trailing .* where the rest of the text varies.
  std::string answer;  // regex for the answer the simulator printed
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of a dump of the
// struct's bytes.
void PrintTo(const SimCase& c, std::ostream* os) { *os << c.label; }

class SimModes : public ::testing::TestWithParam<SimCase> {};

TEST_P(SimModes, ProbeOutcomeAndSimulatorLine) {
  const SimCase& c = GetParam();
  LogCapture cap;
  NodeSim sim(kKey, c.args);
  ProbeResult r = GaNodeProbe(*NewCipher(kKey)).CheckNodeStatus("sim", sim.addr(), kOff);
  EXPECT_EQ(r.status, c.status);
  if (c.err.empty()) {
    EXPECT_FALSE(r.err) << r.err->Text();
  } else {
    // ASSERT, not EXPECT: the next line dereferences r.err.
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(std::regex_match(r.err->Text(), std::regex(kId + " " + c.err))) << r.err->Text();
  }
  auto lines = sim.Lines(1);
  ASSERT_EQ(lines.size(), 1u);
  // The id and off fields may each be a dash instead of a value, as not every mode yields a
  // decoded request.
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z peer=127\\.0\\.0\\.1:[0-9]+ "
                           "id=(-|[0-9a-f-]{36}) off=(-|203\\.0\\.113\\.5:8443) answer=" +
                           c.answer)))
      << lines[0];
  if (r.err) {
    // The simulator saw the request id that starts the error text.
    const std::string id = r.err->Text().substr(1, 36);
    // A line with a dash for the id has nothing to compare. Otherwise substr(1, 36) above has
    // skipped the opening bracket and taken the 36 characters of the UUID.
    if (lines[0].find("id=-") == std::string::npos) {
      EXPECT_NE(lines[0].find("id=" + id), std::string::npos);
    }
  }
}

// Some rows need care. In code0text the status is 0 and yet an error is set, because the node sent
// a text. In code255 the probe's error keeps the plain space while the simulator prints it as
// \x20; the four backslashes become one literal backslash after C++ and regex escaping. The length
// in oversize, 4294967295, is the largest unsigned 32-bit value. The delay row relies on the probe
// giving up reading before 4000 ms.
INSTANTIATE_TEST_SUITE_P(
    Modes, SimModes,
    ::testing::Values(
        SimCase{"ok", {}, 0, "", "code=0 errmsg=-"},
        SimCase{"code",
                {"--mode", "code", "--code", "3", "--errmsg", ""},
                3,
                "resp code: 3, err: ",
                "code=3 errmsg=-"},
        SimCase{"code255",
                {"--mode", "code", "--code", "255", "--errmsg", "no route"},
                255,
                "resp code: 255, err: no route",
                "code=255 errmsg=no\\\\x20route"},
        SimCase{"code0text",
                {"--mode", "code0text", "--errmsg", "x"},
                0,
                "resp code: 0, err: x",
                "code=0 errmsg=x"},
        SimCase{"wrongtype",
                {"--mode", "wrongtype"},
                7,
                "read resp failed: ReadTlvPacket unknown tlvType:13 not expected 12",
                "wrongtype.*"},
        SimCase{"missing",
                {"--mode", "missing"},
                7,
                "read resp failed: decode no TlvHealthCheckSubTypeErrMsg tlv pair",
                "missing.*"},
        SimCase{"oversize",
                {"--mode", "oversize"},
                7,
                "read resp failed: tlv packet len:4294967295 exceed buffer size: 8192",
                "oversize.*"},
        SimCase{"close",
                {"--mode", "close"},
                7,
                "read resp failed: (EOF|read tcp .*: connection reset by peer)",
                "close"},
        SimCase{"garbage", {"--mode", "garbage"}, 7, "read resp failed: .*", "garbage.*"},
        SimCase{"reset",
                {"--mode", "reset"},
                7,
                "read resp failed: (unexpected EOF|read tcp .*: connection reset by peer)",
                "reset after 16 of 33 bytes"},
        SimCase{"trickle",
                {"--mode", "trickle"},
                7,
                "read resp failed: read tcp .*: i/o timeout",
                "trickle code=0 errmsg=- \\(peer gone after [0-9]+ bytes\\)"},
        SimCase{"noread",
                {"--mode", "noread"},
                7,
                "read resp failed: read tcp .*: i/o timeout",
                "noread"},
        SimCase{"delay",
                {"--delay-ms", "4000"},
                7,
                "read resp failed: read tcp .*: i/o timeout",
                "code=0 errmsg=-.*"}),
    [](const auto& info) { return info.param.label; });

// A node with another key answers garbage as far as the probe can tell.
TEST(GaNodeSim, WrongKeyFailsTheRead) {
  LogCapture cap;
  NodeSim sim("another-key");
  ProbeResult r = GaNodeProbe(*NewCipher(kKey)).CheckNodeStatus("sim", sim.addr(), kOff);
  // The same status as the failed reads in the table above: the probe does not single out a wrong
  // key.
  EXPECT_EQ(r.status, 7);
  auto lines = sim.Lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("request unreadable"), std::string::npos) << lines[0];
}

TEST(GaNodeSim, FlapAlternatesEveryKRequests) {
  LogCapture cap;
  // With --flap 2, requests 1 and 2 are healthy, 3 and 4 fail with code 9, and 5 is healthy again,
  // hence 0, 0, 9, 9, 0.
  NodeSim sim(kKey, {"--mode", "flap", "--flap", "2", "--code", "9", "--errmsg", "down"});
  GaNodeProbe probe(*NewCipher(kKey));
  std::vector<int> got;
  // The probes run one after another, so the order of the statuses is fixed even though the order
  // of the lines is not.
  for (int i = 0; i < 5; ++i) got.push_back(probe.CheckNodeStatus("sim", sim.addr(), kOff).status);
  EXPECT_EQ(got, (std::vector<int>{0, 0, 9, 9, 0}));
  auto lines = sim.Lines(5);
  ASSERT_EQ(lines.size(), 5u);
  // Each connection prints from its own thread, so the lines may come in any order.
  int failing = 0, healthy = 0;
  for (const auto& line : lines) {
    failing += line.find("answer=flap failing code=9 errmsg=down") != std::string::npos;
    healthy += line.find("answer=flap healthy") != std::string::npos;
  }
  EXPECT_EQ(failing, 2);
  EXPECT_EQ(healthy, 3);
}

// A connection that sends nothing holds one thread of the simulator; others are served meanwhile.
TEST(GaNodeSim, IdleConnectionDoesNotBlockOthers) {
  LogCapture cap;
  NodeSim sim(kKey);
  auto held = Dial(sim.addr(), seconds(2));
  ASSERT_TRUE(held);
  // A simulator blocked by the idle connection would leave the probe to its read time-out.
  ProbeResult r = GaNodeProbe(*NewCipher(kKey)).CheckNodeStatus("sim", sim.addr(), kOff);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.err);
}

TEST(GaNodeSim, RejectsBadUsageWithoutShowingTheKey) {
  auto r = RunProcess(
      {BuiltProgram("ga-node-sim"), "--listen", "127.0.0.1:0", "--key", std::string(300, 'Q')});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("invalid key size 300"), std::string::npos) << r.err;
  // Four characters of the key are enough to catch an echo of just a part of it.
  EXPECT_EQ(r.err.find("QQQQ"), std::string::npos);
  r = RunProcess(
      {BuiltProgram("ga-node-sim"), "--listen", "127.0.0.1:0", "--key", "k", "--mode", "nosuch"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("unknown mode nosuch"), std::string::npos) << r.err;
  r = RunProcess({BuiltProgram("ga-node-sim"), "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("--key-file"), std::string::npos);
}

// The whole road of a failure: real probes of a failing node, counted, and one alarm on the third.
TEST(GaProxyMonitorWithSim, AlarmFromRealProbes) {
  NodeSim sim(kKey, {"--mode", "code", "--code", "4", "--errmsg", "off unreachable"});
  LogCapture cap;
  std::mutex mu;  // guards alarms
  std::vector<std::string> alarms;
  Config cfg;
  cfg.ga_secret = std::string(kKey);
  cfg.ga_frequency = -1;  // no pause between passes
  cfg.ga_alarm_time = 3;
  cfg.ga_suppress_time = 10;
  cfg.region = "test";
  cfg.ga_addr = {{"edge", true, {sim.addr()}, {std::string(kOff)}}};
  {
    auto mon = *NewGaProxyMonitor({[&](std::string t) {
                                     std::lock_guard lock(mu);
                                     alarms.push_back(std::move(t));
                                   },
                                   {}},
                                  cfg, "127.0.0.9");
    mon->Run();
    // Six failures: one alarm on the third, the second decision suppressed.
    ASSERT_TRUE(cap.WaitFor([](const auto& recs) {
      for (const auto& r : recs) {
        if (r.message.find("alert suppression count: 1 ...") != std::string::npos) return true;
      }
      return false;
    }));
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(alarms.size(), 1u);
  const std::string line = kId + " resp code: 4, err: off unreachable";
  EXPECT_TRUE(std::regex_match(
      alarms[0],
      std::regex("127\\.0\\.0\\.9\\[edge\\]跨境最近 3 次失败: \\[127\\.0\\.0\\.1:[0-9]+\\]"
                 "->\\[203\\.0\\.113\\.5:8443\\]\n1\\. " +
                 line + "\n2\\. " + line + "\n3\\. " + line + "\n请及时处理")))
      << alarms[0];
}

}  // namespace
}  // namespace gw::testing
