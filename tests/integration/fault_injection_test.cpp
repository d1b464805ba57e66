// Fault injection against the built daemon as a process, with real peers: GA node simulators that
// misbehave, robot endpoints that do not answer or answer wrongly, a MariaDB server that dies or
// refuses the user, and a log directory that disappears or becomes unwritable. Each scenario
// checks that the daemon stays alive, writes the entry that names the fault, recovers when the
// fault ends (a success entry after the fault), and that its open descriptors (/proc/PID/fd) come
// back to their count before the fault. The figures are printed as "[figures] ..." lines.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/daemon_harness.h"
#include "support/loopback.h"
#include "support/mysql_test_env.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"

namespace gw::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kGaKey = "fault-injection-ga-key";
constexpr std::string_view kOff = "203.0.113.5:8443";
constexpr std::string_view kToken = "faultTok3n9d8c7b6a";
constexpr std::string_view kSecret = "SECfaultbeefcafe42";
constexpr uid_t kNobody = 65534;

// ---------------------------------------------------------------------------------------------
// The scenario frame

std::string Msg(const LogEntry& e) { return e.value("msg", std::string()); }

bool IsHealthSuccess(const LogEntry& e) {
  return e.value("action", "") == "CheckHealth" && e.value("code", -1) == 0 && Msg(e) == "success";
}

LogEntryPred MsgStartsWith(std::string prefix) {
  return [prefix = std::move(prefix)](const LogEntry& e) { return Msg(e).starts_with(prefix); };
}

json GaEntry(const std::string& up) {
  return json::array(
      {{{"name", "edge"}, {"switch", true}, {"up_addr", {up}}, {"off_addr", {std::string(kOff)}}}});
}

// The daemon's configuration for these scenarios: info entries, a fixed local address.
json FaultConfig(json config) {
  config["log_level"] = "info";
  config["local_ip"] = "127.0.0.1";
  config["region"] = "fault";
  return config;
}

// One fault against a running, healthy daemon.
struct FaultScenario {
  std::string name;                      // for the figures line
  std::function<void()> fault;           // starts the fault and waits for its evidence
  std::function<void()> heal;            // ends the fault and waits for the daemon to recover
  std::vector<std::string> secrets;      // texts that must reach neither the log nor stderr
  std::function<std::string()> details;  // more figures, once the daemon has recovered
};

// Runs the fault and its end, and around them counts the daemon's open descriptors: at a quiet
// moment before the fault, the most seen while waiting for the fault's evidence, and after the
// recovery, which must be the count before. The daemon must live throughout and no descriptor
// may refer to a removed file. Prints "[figures] NAME: fds before=.. during=.. after=.. ...".
void RunFaultScenario(Daemon& d, const FaultScenario& s) {
  struct {
    int before = -1, during = -1, after = -1;
  } fds;
  fds.before = d.QuietFdCount();
  d.ResetMaxFds();
  s.fault();
  if (::testing::Test::HasFatalFailure()) return;
  fds.during = d.MaxFdsSeen();
  ASSERT_TRUE(d.Alive()) << d.Tail();

  if (s.heal) s.heal();
  if (::testing::Test::HasFatalFailure()) return;
  fds.after = d.WaitFdCount(fds.before);
  EXPECT_EQ(fds.after, fds.before) << ::testing::PrintToString(d.FdTargets());
  for (const auto& t : d.FdTargets()) {
    EXPECT_EQ(t.find("(deleted)"), std::string::npos) << t;
  }
  EXPECT_TRUE(d.Alive()) << d.Tail();
  const std::string all = d.AllText();
  for (size_t i = 0; i < s.secrets.size(); ++i) {
    EXPECT_EQ(all.find(s.secrets[i]), std::string::npos) << "secret " << i << " was written";
  }

  const std::string extra = s.details ? s.details() : "";
  const std::string line =
      fmt::format("[figures] {}: fds before={} during={} after={}{}{}", s.name, fds.before,
                  fds.during, fds.after, extra.empty() ? "" : " ", extra);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  ::testing::Test::RecordProperty("figures", line);
}

// ---------------------------------------------------------------------------------------------
// GA node faults: the node misbehaves, then a healthy node takes its port again.

struct GaFault {
  std::string mode;
  std::string cause;  // regex for the probe's read error
};

void PrintTo(const GaFault& f, std::ostream* os) { *os << f.mode; }

class GaNodeFaults : public ::testing::TestWithParam<GaFault> {};

TEST_P(GaNodeFaults, DaemonSurvivesAndRecovers) {
  const GaFault& c = GetParam();
  TempDir dir;
  auto sim = std::make_unique<NodeSim>(kGaKey);
  const int port = sim->port();
  Daemon d(dir.path(), FaultConfig({{"ga_addr", GaEntry(sim->addr())},
                                    {"ga_secret", std::string(kGaKey)},
                                    {"ga_frequency", 1},
                                    {"ga_alarm_time", 2},
                                    {"ga_suppress_time", -1}}));
  ASSERT_TRUE(d.WaitFor(0, IsHealthSuccess, seconds(10))) << d.Tail();

  std::optional<size_t> fault;
  FaultScenario s;
  s.name = "ga-node " + c.mode;
  // The node's port now answers in the faulty way.
  s.fault = [&] {
    const size_t mark = d.Count();
    sim.reset();
    sim = std::make_unique<NodeSim>(kGaKey, std::vector<std::string>{"--mode", c.mode}, port);
    const std::regex cause("^\\[[0-9]+\\] " + c.cause);
    fault = d.WaitFor(
        mark,
        [&](const LogEntry& e) {
          return e.value("action", "") == "CheckHealth" && e.value("code", -1) == 7 &&
                 e.value("cost", 0) == -100000 && e.value("level", "") == "warning" &&
                 std::regex_search(Msg(e), cause);
        },
        seconds(15));
    ASSERT_TRUE(fault) << d.Tail();
    // The monitor counts it, and the second failure in a row raises the alarm entry.
    const std::string failed =
        fmt::format("[GaProxyMonitor] fault check failed: 127.0.0.1:{} To {}, err: [", port, kOff);
    EXPECT_TRUE(d.WaitFor(*fault, MsgStartsWith(failed), seconds(10))) << d.Tail();
    EXPECT_TRUE(d.WaitFor(
        mark, [](const LogEntry& e) { return e.value("alarm", "") == "call"; }, seconds(15)))
        << d.Tail();
  };
  // A healthy node on the same port.
  s.heal = [&] {
    sim.reset();
    sim = std::make_unique<NodeSim>(kGaKey, std::vector<std::string>{}, port);
    ASSERT_TRUE(d.WaitFor(d.Count(), IsHealthSuccess, seconds(15))) << d.Tail();
  };
  s.secrets = {std::string(kGaKey)};
  s.details = [&] { return "entry=" + d.Entries()[*fault].dump(); };
  RunFaultScenario(d, s);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, GaNodeFaults,
    ::testing::Values(GaFault{"reset", "(unexpected EOF|read tcp .*: connection reset by peer)"},
                      GaFault{"trickle", "read tcp .*: i/o timeout"},
                      GaFault{"oversize", "tlv packet len:4294967295 exceed buffer size: 8192"},
                      GaFault{"garbage", ".+"},
                      GaFault{"close", "(EOF|read tcp .*: connection reset by peer)"},
                      GaFault{"noread", "read tcp .*: i/o timeout"}),
    [](const auto& info) { return info.param.mode; });

// ---------------------------------------------------------------------------------------------
// Robot endpoint faults: the endpoint misbehaves, then a healthy one takes its port again.

struct RobotFault {
  std::string label;
  std::vector<std::string> args;  // ding-sink arguments beside --cert/--key/--secret
  bool untrusted = false;         // serve a certificate the daemon does not trust
  std::string error;              // regex for the text after "[DingAlarm] send message failed: "
};

void PrintTo(const RobotFault& f, std::ostream* os) { *os << f.label; }

class RobotFaults : public ::testing::TestWithParam<RobotFault> {};

TEST_P(RobotFaults, MessageFailsThenHealthySinkGetsTheNext) {
  const RobotFault& c = GetParam();
  TempDir dir;
  const TestCert trusted = MakeSelfSignedCert(dir.path(), "trusted");
  const TestCert other = MakeSelfSignedCert(dir.path(), "other");
  auto sink_args = [&](const TestCert& cert, std::vector<std::string> extra) {
    return TlsSinkArgs(cert, kSecret, std::move(extra));
  };
  auto sink = std::make_unique<Sink>(sink_args(trusted, {}));
  const int port = sink->port();
  // Every probe of a refused port fails, and with one failure per alarm every pass raises one.
  const LoopbackSocket refused = BindLoopbackPort();  // bound, not listening
  // The sinks that follow take the same port.
  json config = RobotKeys(*sink, trusted, kSecret, kToken);
  config.update({{"ga_addr", GaEntry(refused.addr())},
                 {"ga_secret", std::string(kGaKey)},
                 {"ga_frequency", 1},
                 {"ga_alarm_time", 1},
                 {"ga_suppress_time", -1}});
  Daemon d(dir.path(), FaultConfig(config));
  ASSERT_TRUE(Eventually([&] { return sink->MessageCount() >= 2; }, seconds(15)))
      << sink->Out() << d.Tail();
  EXPECT_NE(sink->Out().find("[gatewarden] restarting, localIp:127.0.0.1"), std::string::npos);

  std::optional<size_t> failed;
  milliseconds took{};
  FaultScenario s;
  s.name = "robot " + c.label;
  s.fault = [&] {
    const size_t mark = d.Count();
    const auto start = Clock::now();
    sink.reset();
    sink = std::make_unique<Sink>(sink_args(c.untrusted ? other : trusted, c.args), port);
    const std::regex error("^\\[DingAlarm\\] send message failed: .*(" + c.error + ")");
    failed = d.WaitFor(
        mark,
        [&](const LogEntry& e) {
          // A fault of the moment is a warning (the message is tried again), a refusal an error.
          const std::string level = e.value("level", "");
          return (level == "error" || level == "warning") && std::regex_search(Msg(e), error);
        },
        seconds(25));
    ASSERT_TRUE(failed) << d.Tail() << sink->Err();
    took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    if (c.untrusted) {
      // The message never reached the endpoint: the handshake failed before any
      // request.
      EXPECT_EQ(sink->MessageCount(), 0) << sink->Out();
    } else {
      // The message was delivered; the reply is what failed.
      EXPECT_GE(sink->MessageCount(), 1);
    }
  };
  // A healthy endpoint on the same port gets the next message.
  s.heal = [&] {
    sink.reset();
    sink = std::make_unique<Sink>(sink_args(trusted, {}), port);
    ASSERT_TRUE(Eventually([&] { return sink->MessageCount() >= 2; }, seconds(20)))
        << sink->Out() << d.Tail();
    EXPECT_NE(sink->Out().find("signature:    ok"), std::string::npos);
  };
  s.secrets = {std::string(kToken), std::string(kSecret)};
  s.details = [&] {
    return fmt::format("first-error-after={}ms error={:?}", took.count(),
                       Msg(d.Entries()[*failed]));
  };
  RunFaultScenario(d, s);
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, RobotFaults,
    ::testing::Values(RobotFault{"no_answer", {"--delay-ms", "12000"}, false, "[Tt]ime(d)? ?out"},
                      RobotFault{"http_500", {"--status", "500"}, false, "http status code: 500"},
                      RobotFault{"undecodable", {"--garbage"}, false, "parse error|syntax error"},
                      RobotFault{"untrusted_certificate", {}, true, "certificate"}),
    [](const auto& info) { return info.param.label; });

// ---------------------------------------------------------------------------------------------
// Database faults

json DbConfig(const std::string& dsn) {
  return FaultConfig({{"sql_conn", dsn}, {"sql_monitor_time", -1}});  // no pause: a check every 4 s
}

constexpr std::string_view kCheckOk = "[PortUsageMonitor] check port usage success";
constexpr std::string_view kCheckFailed =
    "[PortUsageMonitor] [monitorPortUsage] failed: [selectPortUsage] DB.Query failed: ";

bool ProcessGone(pid_t pid) {
  std::string stat = ReadFile(fmt::format("/proc/{}/stat", pid));
  if (stat.empty()) return true;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(DatabaseFaultsMariaDb, ServerKilledThenRestarted) {
  auto env = GetMysqlEnv();
  ASSERT_TRUE(env) << MissingMysqlEnvMessage();
  auto server = PrivateMariaDb::Start(*env);
  ASSERT_TRUE(server) << server.error().Text();
  auto db = TestDatabase::Create((*server)->socket(), "127.0.0.1", (*server)->port());
  ASSERT_TRUE(db) << db.error().Text();
  ASSERT_TRUE((*db)->LoadPortUsageSchema());
  auto pid_file = (*db)->admin().Query("SELECT @@pid_file");
  ASSERT_TRUE(pid_file && !pid_file->empty() && (*pid_file)[0][0]);
  const pid_t server_pid = std::atoi(ReadFile(*(*pid_file)[0][0]).c_str());
  ASSERT_GT(server_pid, 0);

  TempDir dir;
  Daemon d(dir.path(), DbConfig((*db)->Dsn()));
  ASSERT_TRUE(d.WaitFor(0, MsgStartsWith(std::string(kCheckOk)), seconds(15))) << d.Tail();

  std::optional<size_t> failed;
  FaultScenario s;
  s.name = "database killed";
  // The server dies without a word while the monitor runs.
  s.fault = [&] {
    const size_t mark = d.Count();
    ASSERT_EQ(::kill(server_pid, SIGKILL), 0);
    ASSERT_TRUE(Eventually([&] { return ProcessGone(server_pid); }, seconds(10)));
    failed = d.WaitFor(mark, MsgStartsWith(std::string(kCheckFailed)), seconds(15));
    ASSERT_TRUE(failed) << d.Tail();
    EXPECT_EQ(d.Entries()[*failed].value("level", ""), "error");
    // It goes on trying: a second failure follows.
    EXPECT_TRUE(d.WaitFor(*failed + 1, MsgStartsWith(std::string(kCheckFailed)), seconds(15)));
  };
  // The same server comes back on the same port.
  s.heal = [&] {
    ASSERT_TRUE((*server)->Restart());
    ASSERT_TRUE(d.WaitFor(d.Count(), MsgStartsWith(std::string(kCheckOk)), seconds(15)))
        << d.Tail();
  };
  s.secrets = {(*db)->password()};
  s.details = [&] { return fmt::format("error={:?}", Msg(d.Entries()[*failed])); };
  RunFaultScenario(d, s);
}

TEST(DatabaseFaultsMariaDb, AccessDeniedThenRestored) {
  auto env = GetMysqlEnv();
  ASSERT_TRUE(env) << MissingMysqlEnvMessage();
  auto db = TestDatabase::Create(env->root_socket, env->host, env->port);
  ASSERT_TRUE(db) << db.error().Text();
  ASSERT_TRUE((*db)->LoadPortUsageSchema());
  TestDatabase& t = **db;

  TempDir dir;
  Daemon d(dir.path(), DbConfig(t.Dsn()));
  ASSERT_TRUE(d.WaitFor(0, MsgStartsWith(std::string(kCheckOk)), seconds(15))) << d.Tail();

  const std::string changed = "Changed" + UniqueSuffix();
  std::optional<size_t> failed;
  FaultScenario s;
  s.name = "database access denied";
  // The daemon's password is no longer the user's.
  s.fault = [&] {
    const size_t mark = d.Count();
    ASSERT_TRUE(
        t.admin().Exec(fmt::format("ALTER USER '{}'@'%' IDENTIFIED BY '{}'", t.user(), changed)));
    failed = d.WaitFor(
        mark,
        [](const LogEntry& e) {
          return Msg(e).starts_with(kCheckFailed) &&
                 Msg(e).find("Access denied for user") != std::string::npos;
        },
        seconds(15));
    ASSERT_TRUE(failed) << d.Tail();
  };
  // The password is restored.
  s.heal = [&] {
    ASSERT_TRUE(t.admin().Exec(
        fmt::format("ALTER USER '{}'@'%' IDENTIFIED BY '{}'", t.user(), t.password())));
    ASSERT_TRUE(d.WaitFor(d.Count(), MsgStartsWith(std::string(kCheckOk)), seconds(15)))
        << d.Tail();
  };
  s.secrets = {t.password(), changed};
  s.details = [&] { return fmt::format("error={:?}", Msg(d.Entries()[*failed])); };
  RunFaultScenario(d, s);
}

// ---------------------------------------------------------------------------------------------
// Log directory faults. A healthy GA node keeps the daemon writing two lines a second.

class LogDirFaults : public ::testing::Test {
 protected:
  json Config() const {
    return FaultConfig({{"ga_addr", GaEntry(sim_.addr())},
                        {"ga_secret", std::string(kGaKey)},
                        {"ga_frequency", 1}});
  }
  // The current data file: the one the link names.
  static fs::path CurrentFile(const Daemon& d) {
    std::error_code ec;
    return d.log_dir() / fs::read_symlink(d.log_dir() / "run.log", ec);
  }
  // Waits until the daemon's standard error holds the text, sampling its descriptors meanwhile.
  static bool WaitForStderr(Daemon& d, const std::string& text) {
    return Eventually(
        [&] {
          d.SampleFds();
          return d.Stderr().find(text) != std::string::npos;
        },
        seconds(10));
  }

  TempDir dir_;
  NodeSim sim_{kGaKey};
};

TEST_F(LogDirFaults, RemovedWhileRunning) {
  Daemon d(dir_.path(), Config());
  ASSERT_TRUE(d.WaitFor(0, IsHealthSuccess, seconds(10))) << d.Tail();
  FaultScenario s;
  s.name = "log dir removed";
  // The directory and its files go away. The daemon makes it again, as it does for a missing
  // directory at a file switch, and goes on in a new file there: the fault heals by itself.
  s.fault = [&] {
    fs::remove_all(d.log_dir());
    ASSERT_TRUE(d.WaitFor(0, IsHealthSuccess, seconds(10))) << d.Tail();
    EXPECT_TRUE(fs::is_symlink(d.log_dir() / "run.log"));
    EXPECT_TRUE(fs::is_regular_file(CurrentFile(d)));
  };
  RunFaultScenario(d, s);
}

TEST_F(LogDirFaults, ReplacedByAFileThenRecreated) {
  Daemon d(dir_.path(), Config());
  ASSERT_TRUE(d.WaitFor(0, IsHealthSuccess, seconds(10))) << d.Tail();
  FaultScenario s;
  s.name = "log dir replaced by a file";
  // In one step a regular file takes the directory's place, then the old directory
  // (moved aside) is removed with the daemon's file in it. Nothing can be written now.
  s.fault = [&] {
    const fs::path aside = dir_.path() / "logs.aside";
    { std::ofstream(aside) << "in the way\n"; }
    ASSERT_EQ(::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, d.log_dir().c_str(), RENAME_EXCHANGE),
              0)
        << std::strerror(errno);
    fs::remove_all(aside);
    ASSERT_TRUE(WaitForStderr(d, "Failed to write to log, mkdir " + d.log_dir().string() + ": "))
        << d.Stderr();
  };
  // The directory is made again and lines resume in a new file there.
  s.heal = [&] {
    fs::remove(d.log_dir());
    fs::create_directory(d.log_dir());
    ASSERT_TRUE(d.WaitFor(0, IsHealthSuccess, seconds(10))) << d.Tail();
    EXPECT_TRUE(fs::is_regular_file(CurrentFile(d)));
  };
  RunFaultScenario(d, s);
}

// Root passes every permission check, so this daemon runs as nobody.
TEST_F(LogDirFaults, UnwritableThenWritable) {
  ASSERT_EQ(::geteuid(), 0u) << "this scenario switches the daemon to another user";
  if (auto closed = ClosedToOthers(dir_.path().parent_path())) {
    GTEST_SKIP() << "the daemon cannot run as nobody here: nobody cannot enter " << *closed
                 << ", which holds the test's temporary directory (set TMPDIR to a directory "
                    "that others may enter)";
  }
  fs::permissions(dir_.path(), fs::perms(0755));
  const fs::path logs = dir_.path() / "logs";
  fs::create_directory(logs);
  ASSERT_EQ(::chown(logs.c_str(), kNobody, kNobody), 0);
  Daemon d(dir_.path(), Config(), {.uid = kNobody});
  ASSERT_TRUE(d.WaitFor(0, IsHealthSuccess, seconds(10))) << d.Tail();

  FaultScenario s;
  s.name = "log dir unwritable";
  s.fault = [&] {
    // The directory becomes unwritable. The open file is still written: nothing is
    // lost.
    fs::permissions(logs, fs::perms(0555));
    ASSERT_TRUE(d.WaitFor(d.Count(), IsHealthSuccess, seconds(10))) << d.Tail();
    // Now the file goes too, and a new one cannot be made in the unwritable
    // directory.
    const fs::path current = CurrentFile(d);
    ASSERT_TRUE(fs::remove(current));
    ASSERT_TRUE(WaitForStderr(d, "Failed to write to log, open " + current.string() + ": "))
        << d.Stderr();
    EXPECT_NE(d.Stderr().find("Permission denied"), std::string::npos) << d.Stderr();
  };
  // Writable again: the daemon makes the file anew and goes on in it.
  s.heal = [&] {
    fs::permissions(logs, fs::perms(0755));
    ASSERT_TRUE(d.WaitFor(0, IsHealthSuccess, seconds(10))) << d.Tail();
    EXPECT_TRUE(fs::is_regular_file(CurrentFile(d)));
  };
  RunFaultScenario(d, s);
}

}  // namespace
}  // namespace gw::testing
