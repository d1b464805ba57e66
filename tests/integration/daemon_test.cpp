// The whole daemon as a process with real peers: which services start, the start-up notice, and
// the ways start-up ends early.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <thread>

#include "support/daemon_harness.h"
#include "support/mysql_test_env.h"
#include "utils/host_identity.h"

namespace gw::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The log's entries but the line a stop writes when an alarm text was still queued or in flight
// (the start-up notice may be, when the stop follows the start at once).
std::vector<json> EntriesButUnsent(Daemon& d) {
  std::vector<json> out;
  for (json& e : d.Entries()) {
    if (!e.value("msg", "").starts_with("[DingAlarm] stopped with ")) out.push_back(std::move(e));
  }
  return out;
}

// Stops the daemon with SIGTERM and waits for its clean end: whatever it was to do after start-up
// it has had its chance to do, and its log ends with the stopping line.
void StopAndWait(Daemon& d) {
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  ASSERT_EQ(d.proc().Wait(15s), 0) << d.Tail();
  EXPECT_EQ(EntriesButUnsent(d).back()["msg"], "[gatewarden] stopping on SIGTERM");
}

std::string HostName() {
  // The buffer is zeroed and the call is told one byte less than its size, so the last byte stays
  // a terminator even if the name is cut short.
  char buf[HOST_NAME_MAX + 1] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

class DaemonTest : public ::testing::Test {
 protected:
  // Each test gets its own certificate, made before StartSink or RobotConfig needs it. The sink
  // itself is not started here, because some tests run without a robot.
  void SetUp() override { cert_ = MakeSelfSignedCert(dir_.path(), "sink"); }

  // A robot endpoint over TLS that checks signatures with kSecret.
  void StartSink() { sink_ = std::make_unique<Sink>(TlsSinkArgs(cert_, kSecret)); }
  // Needs StartSink first, since it dereferences sink_.
  std::vector<std::string> Delivered() { return sink_->Messages(); }

  // Also needs StartSink first, as the robot's keys are built from the running sink. local_ip is
  // left to the test, because the expected texts depend on it.
  json RobotConfig() {
    json c = RobotKeys(*sink_, cert_, kSecret);
    c["region"] = "test-region";
    return c;
  }

  // Shared by both ends: the sink checks signatures with it and the daemon is configured with it.
  static constexpr const char* kSecret = "SEC-sink-secret";
  TempDir dir_;
  TestCert cert_;
  // Null until StartSink. Declared last, it is destroyed first, so the sink is gone before dir_,
  // in which its certificate was made.
  std::unique_ptr<Sink> sink_;
};

TEST_F(DaemonTest, WithoutDatabaseAndGaOnlyTheNoticeIsSent) {
  StartSink();
  json c = RobotConfig();
  c["local_ip"] = "10.9.8.7";
  Daemon d(dir_.path(), c);
  std::string notice = "[gatewarden] restarting, localIp:10.9.8.7, hostname:" + HostName();
  ASSERT_TRUE(Eventually([&] { return Delivered().size() == 1; })) << sink_->Out();
  EXPECT_EQ(Delivered()[0], notice);
  auto lines = d.LinesWith("[gatewarden] restarting");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["msg"], notice);
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_EQ(lines[0]["src"], "10.9.8.7");
  EXPECT_EQ(lines[0]["region"], "test-region");
  EXPECT_EQ(lines[0]["app_name"], "gatewarden");
  // Nothing else follows, up to the end of the process.
  StopAndWait(d);
  EXPECT_EQ(Delivered().size(), 1u);
  EXPECT_EQ(EntriesButUnsent(d).size(), 2u);
}

TEST_F(DaemonTest, SwitchedOffGaEntriesStartTheMonitorWithNothingToProbe) {
  Daemon d(dir_.path(), {{"ga_frequency", 1},
                         {"ga_secret", "k"},
                         {"local_ip", "x"},
                         {"ga_addr", json::array({{{"name", "off"},
                                                   {"switch", false},
                                                   {"up_addr", {"127.0.0.1:1"}},
                                                   {"off_addr", {"10.0.0.1:2"}}}})}});
  // The reload must not come before this line, because the check on entries[1] below counts on the
  // notice being entry 0.
  ASSERT_TRUE(d.WaitForLine("[gatewarden] restarting"));
  // The monitor passes over its empty list until a reload gives it a pair of its own: the pair's
  // failures show that it is still running, and nothing was logged before the reload.
  json c = {{"ga_frequency", 1},
            {"ga_secret", "k"},
            {"local_ip", "x"},
            {"log_path", d.log_dir().string()},
            {"ga_addr", json::array({{{"name", "off"},
                                      {"switch", false},
                                      {"up_addr", {"127.0.0.1:1"}},
                                      {"off_addr", {"10.0.0.1:2"}}},
                                     {{"name", "on"},
                                      {"switch", true},
                                      {"up_addr", {"127.0.0.1:2"}},
                                      {"off_addr", {"10.0.0.1:3"}}}})}};
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before SIGHUP asks the daemon to read it. Written without the harness, the configuration has
  // to name the log directory itself, so that d keeps reading the right log.
  std::ofstream(dir_.path() / "config.json") << c.dump();
  ASSERT_EQ(::kill(d.pid(), SIGHUP), 0);
  // Port 2 belongs to the switched-on pair only; the switched-off one uses port 1.
  auto failed_on = [](const LogEntry& e) {
    return e.value("msg", "").find("check failed: 127.0.0.1:2 To") != std::string::npos;
  };
  // WaitFor yields the index of the matching entry. The next wait starts one past it, so the same
  // failure cannot count twice.
  auto first = d.WaitFor(0, failed_on, 20s);
  ASSERT_TRUE(first) << d.Tail();
  ASSERT_TRUE(d.WaitFor(*first + 1, failed_on, 20s)) << d.Tail();  // a second pass
  auto entries = d.Entries();
  ASSERT_GE(entries.size(), 2u);
  // Entry 0 is the notice. With the reload as entry 1, the monitor logged nothing while its list
  // was empty.
  EXPECT_TRUE(entries[1].value("msg", "").starts_with("[Reload] applied")) << d.Tail();
  // No other address in the configuration contains this text, so a single match would mean the
  // switched-off pair was probed.
  EXPECT_TRUE(d.LinesWith("127.0.0.1:1").empty()) << d.Tail();  // the switched-off pair
}

TEST_F(DaemonTest, IncompleteCredentialsSendNothingButTheNoticeIsLogged) {
  StartSink();
  for (auto [token, secret] : {std::pair{"token-1", ""}, std::pair{"", kSecret}}) {
    TempDir run;
    json c = RobotConfig();
    c["access_token"] = token;
    c["secret"] = secret;
    c["local_ip"] = "1.2.3.4";
    Daemon d(run.path(), c);
    ASSERT_TRUE(d.WaitForLine("[gatewarden] restarting, localIp:1.2.3.4"));
    // Without both credentials the sender takes no text at all (it never queues the notice), so
    // nothing can arrive after the process has ended.
    StopAndWait(d);
    EXPECT_TRUE(Delivered().empty()) << sink_->Out();
    EXPECT_EQ(EntriesButUnsent(d).size(), 2u);  // nothing is logged about the missing credential
  }
}

TEST_F(DaemonTest, EmptyLocalIpTakesEth0ForTheNoticeButNotForSrc) {
  Daemon d(dir_.path(), {{"region", "r"}});
  ASSERT_TRUE(d.WaitForLine("[gatewarden] restarting"));
  auto eth0 = GetIpFromInterface("eth0");
  // The expectation follows the machine: with an eth0 it is that address, without one the notice
  // reads "localIp:, hostname:...".
  std::string want = eth0 ? Ipv4String(*eth0) : "";
  auto line = d.LinesWith("[gatewarden] restarting")[0];
  EXPECT_EQ(line["msg"], "[gatewarden] restarting, localIp:" + want + ", hostname:" + HostName());
  // src keeps the configured value, which is empty here, even when the notice found an address.
  EXPECT_EQ(line["src"], "");
  if (!eth0) {
    EXPECT_NE(d.Stderr().find("getIPStringFromInterface failed, err:cannot find interface eth0"),
              std::string::npos)
        << d.Stderr();
  }
}

TEST_F(DaemonTest, DatabaseDownAtStartEndsWithStatusOneAndNoNotice) {
  StartSink();
  json c = RobotConfig();
  // Port 1 on loopback stands for a database that is down, and the 2-second time-out keeps the
  // attempt well inside the 20-second wait below.
  c["sql_conn"] = "reader:db-pass-77@tcp(127.0.0.1:1)/portdb?timeout=2s";
  Daemon d(dir_.path(), c);
  EXPECT_EQ(d.proc().Wait(20s), 1);
  auto lines = d.Entries();
  // A single entry means that the database is tried before the notice is logged.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_TRUE(
      lines[0]["msg"].get<std::string>().starts_with("[InitDB] failed: ping mysql failed, "))
      << lines[0].dump();
  // The entire entry is searched, so the password may not turn up in any field, the client's
  // reason included.
  EXPECT_EQ(lines[0].dump().find("db-pass-77"), std::string::npos);
  EXPECT_TRUE(Delivered().empty());
}

TEST_F(DaemonTest, GaKeyFailureEndsBeforeTheNotice) {
  StartSink();
  json c = RobotConfig();
  // A key of 257 characters makes the monitor's set-up fail, while the pair below is otherwise
  // complete and switched on.
  c["ga_secret"] = std::string(257, 'k');
  c["ga_addr"] = json::array({{{"name", "n"},
                               {"switch", true},
                               {"up_addr", {"127.0.0.1:1"}},
                               {"off_addr", {"10.0.0.1:2"}}}});
  Daemon d(dir_.path(), c);
  EXPECT_EQ(d.proc().Wait(10s), 1);
  auto lines = d.Entries();
  ASSERT_EQ(lines.size(), 1u);
  // This failure is logged as fatal, where the failed database above is logged as error; both end
  // with status 1.
  EXPECT_EQ(lines[0]["level"], "fatal");
  EXPECT_TRUE(lines[0]["msg"].get<std::string>().starts_with("[NewGaProxyMonitor]"));
  // Eight characters of the key are enough to match, so a shortened key in the message would be
  // found as well as a whole one.
  EXPECT_EQ(lines[0].dump().find("kkkkkkkk"), std::string::npos);
  // The process has ended before any send began: nothing can arrive later.
  EXPECT_TRUE(Delivered().empty());
}

// The daemon with the MariaDB server of scripts/with-mariadb.
class DaemonMariaDbTest : public DaemonTest {};

// One run covers both monitors: the GA probes against two simulated nodes and the port usage check
// against a real database.
TEST_F(DaemonMariaDbTest, ProbesGaAlarmAndPortUsageAlarmReachTheSink) {
  auto env = GetMysqlEnv();
  ASSERT_TRUE(env) << MissingMysqlEnvMessage();
  auto db = TestDatabase::Create(env->root_socket, env->host, env->port);
  ASSERT_TRUE(db) << db.error().Text();
  ASSERT_TRUE((*db)->LoadPortUsageSchema());
  // seq_1_to_6 is a table of MariaDB's sequence engine. It yields 1 to 6, so ports 10001 to 10006
  // are open in cluster 11: six, one above the alarm_port_usage of 5 set below.
  ASSERT_TRUE((*db)->Exec(
      "INSERT INTO spa_connector_server_cluster (cluster_id, cluster_name) VALUES (11, 'edge-a');"
      "INSERT INTO spa_connector_server_cluster_port_usage (cluster_id, tcp_port, use_status, "
      "is_deleted) SELECT 11, 10000 + seq, 'open', 0 FROM seq_1_to_6;"));

  StartSink();
  // Both nodes belong to one entry, so the healthy one shows that a failing neighbour does not
  // spoil its result.
  NodeSim healthy("ga-test-key-0123456789", {"--mode", "ok"});
  NodeSim failing("ga-test-key-0123456789",
                  {"--mode", "code", "--code", "3", "--errmsg", "off address unreachable"});
  json c = RobotConfig();
  c["local_ip"] = "10.0.0.9";
  c["sql_conn"] = (*db)->Dsn();
  c["alarm_port_usage"] = 5;
  c["sql_monitor_time"] = 30;
  c["ga_secret"] = "ga-test-key-0123456789";
  c["ga_frequency"] = 1;
  c["ga_alarm_time"] = 2;
  c["ga_addr"] = json::array({{{"name", "path-a"},
                               {"switch", true},
                               {"up_addr", {healthy.addr(), failing.addr()}},
                               {"off_addr", {"10.0.0.1:443"}}}});
  Daemon d(dir_.path(), c);

  // The messages come from independent services in no fixed order, so each is looked for by its
  // beginning among all that arrived.
  auto has = [&](const std::string& prefix) {
    for (const auto& m : Delivered()) {
      if (m.starts_with(prefix)) return true;
    }
    return false;
  };
  ASSERT_TRUE(Eventually(
      [&] {
        // The 2 in the text matches ga_alarm_time: two failed probes in a row raise the alarm.
        return has("10.0.0.9[path-a]跨境最近 2 次失败: [" + failing.addr() + "]->[10.0.0.1:443]");
      },
      20s))
      << sink_->Out();
  ASSERT_TRUE(Eventually(
      [&] {
        // The 6 is the number of open ports inserted above, and the 30 minutes match
        // sql_monitor_time.
        return has(
            "[gatewarden]端口使用率超过阈值,详情如下:\n"
            "edge-a端口已经使用:6,集群ID:11\n请及时处理,"
            "未处理我会在30分钟后再次告警!");
      },
      20s))
      << sink_->Out();
  EXPECT_TRUE(has("[gatewarden] restarting, localIp:10.0.0.9"));

  bool healthy_probe = false;
  for (const auto& l : d.Entries()) {
    // The default of -1 keeps an entry without a code from passing as a success with code 0.
    if (l.value("action", "") == "CheckHealth" && l.value("code", -1) == 0 &&
        l.value("dst", "") == "10.0.0.1:443" && l.value("msg", "") == "success") {
      healthy_probe = true;
    }
  }
  EXPECT_TRUE(healthy_probe);
  EXPECT_FALSE(d.LinesWith("edge-a@11#6;").empty());
  // The log has the cluster in a short form, name@id#count, and the entry is marked as one that
  // calls out.
  EXPECT_EQ(d.LinesWith("edge-a@11#6;")[0]["alarm"], "call");
  std::string all;
  for (const auto& l : d.Entries()) all += l.dump();
  // All entries are joined so that one search per secret covers the database password, the robot's
  // secret and the GA key.
  EXPECT_EQ(all.find((*db)->password()), std::string::npos);
  EXPECT_EQ(all.find(kSecret), std::string::npos);
  EXPECT_EQ(all.find("ga-test-key-0123456789"), std::string::npos);
}

// A descriptor limit far below what ga_parallel 1024 needs: the daemon says at start that it
// lowered the parallelism, and a pass over 300 healthy pairs ends with every probe healthy, no
// failure and no alarm (only the start-up notice reaches the robot).
TEST_F(DaemonTest, FewDescriptorsLowerTheParallelismAndNoHealthyPairFails) {
  constexpr const char* kKey = "ga-test-key-fd-limit";
  StartSink();
  NodeSim a(kKey), b(kKey), c3(kKey);
  json offs = json::array();
  for (int i = 0; i < 100; ++i) offs.push_back(fmt::format("10.1.{}.{}:443", i / 50, i % 50));
  json c = RobotConfig();
  c["local_ip"] = "10.0.0.9";
  c["ga_secret"] = kKey;
  c["ga_frequency"] = 1;
  // With a threshold of 1 a single failed probe would raise an alarm, so even one failure for want
  // of descriptors would show.
  c["ga_alarm_time"] = 1;
  c["ga_parallel"] = 1024;
  c["ga_addr"] = json::array({{{"name", "many"},
                               {"switch", true},
                               {"up_addr", {a.addr(), b.addr(), c3.addr()}},
                               {"off_addr", offs}}});
  Daemon d(dir_.path(), c, DaemonOptions{.max_files = 64});
  ASSERT_TRUE(
      d.WaitForLine("ga_parallel 1024 lowered to 1 to fit the descriptor limit "
                    "(RLIMIT_NOFILE soft limit 64 less a reserve of 64)"))
      << d.Tail();
  auto healthy = [&] {
    size_t n = 0;
    for (const auto& l : d.Entries()) {
      // The && chain binds tighter than ?:, so the whole condition picks the 1 or the 0.
      n += l.value("action", "") == "CheckHealth" && l.value("msg", "") == "success" ? 1 : 0;
    }
    return n;
  };
  // This counts successes in the log, not distinct pairs. The long limit allows for probes that
  // run one at a time.
  ASSERT_TRUE(Eventually([&] { return healthy() >= 300; }, 90s)) << healthy() << d.Tail();
  for (const auto& l : d.Entries()) {
    const std::string msg = l.value("msg", "");
    // The lowering line is the one warning allowed; any other entry above info, such as a failed
    // check, ends up here with its text.
    EXPECT_EQ(l.value("level", ""),
              msg.starts_with("ga_parallel 1024 lowered") ? "warning" : "info")
        << l.dump();
    EXPECT_FALSE(l.contains("alarm")) << l.dump();
  }
  // The count has to be exactly 1, so an alarm sent beside the notice would fail the test.
  ASSERT_TRUE(Eventually([&] { return Delivered().size() == 1; })) << sink_->Out();
  EXPECT_TRUE(Delivered()[0].starts_with("[gatewarden] restarting")) << Delivered()[0];
  EXPECT_TRUE(d.proc().Running());
}

}  // namespace
}  // namespace gw::testing
