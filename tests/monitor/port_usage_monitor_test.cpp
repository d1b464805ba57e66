// The port usage monitor against a real MariaDB server (started by scripts/with-mariadb), against
// a fake MySQL server that stalls or breaks off (no MariaDB needed), and with a fake repository for
// the fault guard.
#include "monitor/port_usage_monitor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>

#include "alarm/https_peer.h"
#include "alarm/paced_sender.h"
#include "repository/db.h"
#include "support/alarm_recorder.h"
#include "support/built_robot.h"
#include "support/fake_clock.h"
#include "support/fake_mysql.h"
#include "support/log_capture.h"
#include "support/mysql_test_env.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"

namespace gw {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::LogCapture;

constexpr std::string_view kSuccess = "[PortUsageMonitor] check port usage success";
constexpr std::string_view kFailed = "[PortUsageMonitor] [monitorPortUsage] failed: ";

// A fake clock whose Sleep records the pause and then blocks until the test lets it return, so a
// test can change the world between two checks and read the schedule back.
class SteppedClock : public testing::FakeClock {
 public:
  void Sleep(nanoseconds d) override {
    FakeClock::Sleep(d);
    std::unique_lock lock(mu_);
    size_t me = ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return free_ || released_ >= me; });
  }
  // Waits (bounded) until n pauses have begun.
  bool WaitSleeps(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(30), [&] { return entered_ >= n; });
  }
  // Lets the oldest blocked pause end.
  void Release() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  // Lets every pause, present and future, end at once.
  void ReleaseAll() {
    std::lock_guard lock(mu_);
    free_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards the counters below
  std::condition_variable cv_;
  size_t entered_ = 0, released_ = 0;
  bool free_ = false;
};

using testing::Alarms;

size_t Count(const std::vector<log::Record>& records, std::string_view prefix) {
  size_t n = 0;
  for (const auto& r : records) n += r.message.starts_with(prefix) ? 1 : 0;
  return n;
}

class PortUsageMonitorMariaDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<testing::MysqlEnv> env = testing::GetMysqlEnv();
    if (!env) GTEST_FAIL() << testing::MissingMysqlEnvMessage();
    env_ = *env;
    auto db = testing::TestDatabase::Create(env_.root_socket, env_.host, env_.port);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
    ASSERT_TRUE(db_->LoadPortUsageSchema().has_value());
    Config c;
    c.sql_conn = db_->Dsn();
    auto opened = InitDb(c.sql_conn);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    database_ = *opened;
  }

  // A cluster with `open` counted allocations and as many uncounted ones as asked for.
  void AddCluster(int64_t id, std::optional<std::string> name, int open, int deleted = 0,
                  int closed = 0, int null_port = 0) {
    std::string sql = fmt::format(
        "INSERT INTO spa_connector_server_cluster (cluster_id, cluster_name) VALUES ({}, {});", id,
        name ? "'" + *name + "'" : "NULL");
    auto add = [&](int n, std::string_view port, std::string_view status, int is_deleted) {
      if (n <= 0) return;
      sql += fmt::format(
          "INSERT INTO spa_connector_server_cluster_port_usage (cluster_id, tcp_port, use_status, "
          "is_deleted) SELECT {}, {}, '{}', {} FROM seq_1_to_{};",
          id, port, status, is_deleted, n);
    };
    add(open, "10000 + seq", "open", 0);
    add(deleted, "20000 + seq", "open", 1);
    add(closed, "30000 + seq", "closed", 0);
    add(null_port, "NULL", "open", 0);
    ASSERT_TRUE(db_->Exec(sql).has_value());
  }

  std::unique_ptr<PortUsageMonitor> Make(int64_t threshold, int64_t minutes_,
                                         Clock& clock = Clock::Real()) {
    Config c;
    c.alarm_port_usage = threshold;
    c.sql_monitor_time = minutes_;
    return NewPortUsageMonitor(database_, alarms_.Func(), c, clock);
  }

  testing::MysqlEnv env_;
  std::unique_ptr<testing::TestDatabase> db_;
  std::shared_ptr<DB> database_;
  Alarms alarms_;
};

TEST_F(PortUsageMonitorMariaDbTest, ListsOnlyClustersStrictlyOverTheThreshold) {
  AddCluster(1, "at", 300, /*deleted=*/5, /*closed=*/5, /*null_port=*/5);
  AddCluster(2, "over", 301);
  AddCluster(3, "far", 310, 40, 40, 40);
  AddCluster(4, "under", 12);
  // Allocations of a cluster that is not in the cluster table are not joined.
  ASSERT_TRUE(db_->Exec("INSERT INTO spa_connector_server_cluster_port_usage (cluster_id, "
                        "tcp_port) SELECT 99, seq FROM seq_1_to_400")
                  .has_value());
  // deleted rows other than 1 do not count either
  ASSERT_TRUE(db_->Exec("UPDATE spa_connector_server_cluster_port_usage SET is_deleted = 2 "
                        "WHERE cluster_id = 3 AND is_deleted = 1 AND tcp_port < 20010")
                  .has_value());

  auto rows = database_->SelectPortUsage(300);
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].cluster_id, "3");
  EXPECT_EQ((*rows)[0].cluster_name, "far");
  EXPECT_EQ((*rows)[0].port_usage, 310);
  EXPECT_EQ((*rows)[1].cluster_id, "2");
  EXPECT_EQ((*rows)[1].port_usage, 301);
}

TEST_F(PortUsageMonitorMariaDbTest, TwoClustersGiveTheSummaryAndTheAlarmText) {
  AddCluster(12, "edge-b", 320);
  AddCluster(11, "edge-a", 350);
  auto monitor = Make(300, 60);
  LogCapture capture;
  ASSERT_TRUE(monitor->MonitorPortUsage().has_value());

  auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::kWarning);
  EXPECT_EQ(records[0].message, "edge-a@11#350;edge-b@12#320;");
  EXPECT_EQ(LogCapture::Str(records[0], "alarm"), "call");
  EXPECT_EQ(alarms_.Get(), std::vector<std::string>{"[gatewarden]端口使用率超过阈值,详情如下:\n"
                                                    "edge-a端口已经使用:350,集群ID:11\n"
                                                    "edge-b端口已经使用:320,集群ID:12\n"
                                                    "请及时处理,未处理我会在60分钟后再次告警!"});

  // Nothing is remembered: the next check raises the same alarm again.
  ASSERT_TRUE(monitor->MonitorPortUsage().has_value());
  EXPECT_EQ(alarms_.Get().size(), 2u);
}

// 500 clusters with long names, through the real sender to a TLS peer: the robot gets the header,
// the clusters that fit, a count of the others and the closing line, under its limit; the log
// summary still names every cluster.
TEST_F(PortUsageMonitorMariaDbTest, ManyLongNamesArriveUnderTheRobotLimit) {
  ASSERT_TRUE(db_->Exec("INSERT INTO spa_connector_server_cluster (cluster_id, cluster_name) "
                        "SELECT seq, CONCAT(REPEAT('集', 120), seq) FROM seq_1_to_500;"
                        "INSERT INTO spa_connector_server_cluster_port_usage (cluster_id, "
                        "tcp_port, use_status, is_deleted) SELECT seq, 10000 + seq, 'open', 0 "
                        "FROM seq_1_to_500;")
                  .has_value());
  testing::TempDir dir;
  testing::TestCert cert = testing::MakeSelfSignedCert(dir.path());
  testing::HttpsPeer peer(cert.cert_file, cert.key_file);
  auto sender = NewPacedSender(test::NewBuiltRobotClient, "token", "SECsecret", {}, peer.Endpoint(),
                               cert.cert_file)
                    .value();
  Config c;
  c.alarm_port_usage = 0;
  c.sql_monitor_time = 30;
  auto monitor = NewPortUsageMonitor(
      database_, [&](std::string t) { sender->SendMsg(t); }, c);
  LogCapture capture;
  ASSERT_TRUE(monitor->MonitorPortUsage().has_value());
  ASSERT_TRUE(peer.WaitForRequests(1));

  std::string got =
      nlohmann::json::parse(peer.Requests().at(0).body)["text"]["content"].get<std::string>();
  EXPECT_LE(got.size(), 18000u);
  EXPECT_GT(got.size(), 18000u - 400);  // no room left for one more cluster
  EXPECT_TRUE(
      got.starts_with("[gatewarden]端口使用率超过阈值,详情如下:\n" + std::string("集集集")));
  size_t kept = 0;
  for (size_t p = got.find("端口已经使用:1,集群ID:"); p != std::string::npos;
       p = got.find("端口已经使用:1,集群ID:", p + 1)) {
    ++kept;
  }
  EXPECT_GT(kept, 0u);
  EXPECT_TRUE(got.ends_with(
      fmt::format("\n... 另有 {} 个集群\n请及时处理,未处理我会在30分钟后再次告警!", 500 - kept)))
      << got.substr(got.size() - 200);

  auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(std::count(records[0].message.begin(), records[0].message.end(), ';'), 500);
}

TEST_F(PortUsageMonitorMariaDbTest, NamesAreShownUnchanged) {
  AddCluster(7, "50%off {} %s %d", 301);
  auto monitor = Make(300, -5);
  LogCapture capture;
  ASSERT_TRUE(monitor->MonitorPortUsage().has_value());
  ASSERT_EQ(capture.Records().size(), 1u);
  EXPECT_EQ(capture.Records()[0].message, "50%off {} %s %d@7#301;");
  ASSERT_EQ(alarms_.Get().size(), 1u);
  EXPECT_EQ(alarms_.Get()[0],
            "[gatewarden]端口使用率超过阈值,详情如下:\n50%off {} %s %d端口已经使用:301,集群ID:7\n"
            "请及时处理,未处理我会在-5分钟后再次告警!");
}

TEST_F(PortUsageMonitorMariaDbTest, ANullClusterNameFailsTheWholeCheck) {
  AddCluster(1, "fine", 400);  // read before the bad row, and dropped with it
  AddCluster(2, std::nullopt, 350);
  auto monitor = Make(300, 60);
  LogCapture capture;
  Status s = monitor->MonitorPortUsage();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(),
            "[selectPortUsage] rows.Scan failed: Scan error on column index 1, name "
            "\"cluster_name\": converting NULL to string is unsupported");
  EXPECT_TRUE(capture.Records().empty());
  EXPECT_TRUE(alarms_.Get().empty());
}

TEST_F(PortUsageMonitorMariaDbTest, AQueryFailureCarriesTheServersReason) {
  ASSERT_TRUE(db_->Exec("DROP TABLE spa_connector_server_cluster_port_usage").has_value());
  auto monitor = Make(300, 60);
  Status s = monitor->MonitorPortUsage();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(),
            fmt::format("[selectPortUsage] DB.Query failed: Table "
                        "'{}.spa_connector_server_cluster_port_usage' doesn't exist",
                        db_->name()));
  EXPECT_TRUE(alarms_.Get().empty());
}

TEST_F(PortUsageMonitorMariaDbTest, EachCheckOpensOneConnectionAndClosesIt) {
  auto wait_for_no_connection = [&] {
    auto deadline = std::chrono::steady_clock::now() + seconds(10);
    int64_t open = -1;
    while ((open = db_->OpenConnections().value_or(-1)) != 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return open;
  };
  AddCluster(1, "c", 301);
  auto monitor = Make(300, 60);
  LogCapture capture;
  ASSERT_EQ(wait_for_no_connection(), 0);
  auto before = db_->TotalConnections();
  ASSERT_TRUE(before.has_value()) << before.error().Text();

  ASSERT_TRUE(monitor->MonitorPortUsage().has_value());
  EXPECT_EQ(wait_for_no_connection(), 0);
  ASSERT_TRUE(monitor->MonitorPortUsage().has_value());
  EXPECT_EQ(wait_for_no_connection(), 0);
  EXPECT_EQ(db_->TotalConnections().value_or(-1) - *before, 2);
}

TEST_F(PortUsageMonitorMariaDbTest, ScheduleAfterSuccessAndAfterFailure) {
  ASSERT_TRUE(db_->Exec("RENAME TABLE spa_connector_server_cluster TO parked").has_value());
  SteppedClock clock;
  LogCapture capture;
  auto monitor = Make(300, 60, clock);
  monitor->Run();

  ASSERT_TRUE(clock.WaitSleeps(1));
  EXPECT_TRUE(capture.Records().empty());  // the first check waits for 4 s
  clock.Release();                         // check 1 fails: the table is missing
  ASSERT_TRUE(clock.WaitSleeps(2));
  auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::kError);
  EXPECT_TRUE(records[0].message.starts_with(std::string(kFailed) +
                                             "[selectPortUsage] DB.Query failed: Table"))
      << records[0].message;

  ASSERT_TRUE(db_->Exec("RENAME TABLE parked TO spa_connector_server_cluster").has_value());
  clock.Release();  // check 2 succeeds with nothing to report
  ASSERT_TRUE(clock.WaitSleeps(3));
  records = capture.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].level, log::Level::kInfo);
  EXPECT_EQ(records[1].message, kSuccess);

  AddCluster(5, "busy", 301);
  clock.Release();  // the pause after success ends: 4 s more, then check 3 raises the alarm
  ASSERT_TRUE(clock.WaitSleeps(4));
  clock.Release();
  ASSERT_TRUE(clock.WaitSleeps(5));
  EXPECT_EQ(clock.Sleeps(), (std::vector<nanoseconds>{seconds(4), seconds(4), minutes(60),
                                                      seconds(4), minutes(60)}));
  records = capture.Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[2].message, "busy@5#301;");
  EXPECT_EQ(records[3].message, kSuccess);
  EXPECT_EQ(alarms_.Get().size(), 1u);

  clock.ReleaseAll();
  monitor.reset();
}

TEST_F(PortUsageMonitorMariaDbTest, NegativeMonitorTimeSkipsThePause) {
  SteppedClock clock;
  LogCapture capture;
  auto monitor = Make(300, -1, clock);
  monitor->Run();
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(clock.WaitSleeps(n));
    clock.Release();
  }
  ASSERT_TRUE(clock.WaitSleeps(4));
  EXPECT_EQ(clock.Sleeps(), std::vector<nanoseconds>(4, seconds(4)));
  // An empty result: only the success line, no warning and no alarm.
  auto records = capture.Records();
  EXPECT_EQ(records.size(), 3u);
  EXPECT_EQ(Count(records, kSuccess), 3u);
  EXPECT_TRUE(alarms_.Get().empty());
  clock.ReleaseAll();
  monitor.reset();
}

// The server goes away while the monitor runs and comes back: errors about every 4 s, then
// success again without restarting anything. Runs on a private server, with the real clock.
TEST_F(PortUsageMonitorMariaDbTest, SurvivesTheServerStoppingAndStarting) {
  auto server = testing::PrivateMariaDb::Start(env_);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  auto db = testing::TestDatabase::Create((*server)->socket(), "127.0.0.1", (*server)->port());
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  ASSERT_TRUE((*db)->LoadPortUsageSchema().has_value());
  Config c;
  c.sql_conn = (*db)->Dsn();
  c.alarm_port_usage = 300;
  c.sql_monitor_time = -1;
  auto opened = InitDb(c.sql_conn);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();

  LogCapture capture;
  auto monitor = NewPortUsageMonitor(*opened, alarms_.Func(), c);
  monitor->Run();
  ASSERT_TRUE(capture.WaitFor([](auto& r) { return Count(r, kSuccess) >= 1; }, seconds(15)));

  ASSERT_TRUE((*server)->Stop().has_value());
  capture.Clear();
  // Two failures: the gap between them is the pause after a failure.
  ASSERT_TRUE(capture.WaitFor([](auto& r) { return Count(r, kFailed) >= 2; }, seconds(30)));
  std::vector<Clock::WallTime> failures;
  for (const auto& r : capture.Records()) {
    if (!r.message.starts_with(kFailed)) continue;
    EXPECT_EQ(r.level, log::Level::kError);
    EXPECT_NE(r.message.find("[selectPortUsage] DB.Query failed: "), std::string::npos)
        << r.message;
    failures.push_back(r.time);
  }
  for (size_t i = 1; i < failures.size(); ++i) {
    auto gap = failures[i] - failures[i - 1];
    EXPECT_GE(gap, std::chrono::milliseconds(3900));  // the 4 s pause after a failure
  }

  ASSERT_TRUE((*server)->Restart().has_value());
  capture.Clear();
  EXPECT_TRUE(capture.WaitFor([](auto& r) { return Count(r, kSuccess) >= 1; }, seconds(30)));
  EXPECT_TRUE(alarms_.Get().empty());
}

// A fake repository, for faults that no server produces.
class FakeRepository final : public PortUsageRepository {
 public:
  std::function<Result<std::vector<PortUsage>>()> on_select;
  std::atomic<int> calls{0};
  Result<std::vector<PortUsage>> SelectPortUsage(int64_t) override {
    ++calls;
    return on_select();
  }
};

// A database on a fake MySQL server that stops answering at a chosen point.
std::shared_ptr<DB> FakeServerDb(const testing::FakeMysqlServer& server,
                                 std::string_view options = "") {
  Config c;
  c.sql_conn = server.Dsn(options);
  auto db = InitDb(c.sql_conn);
  EXPECT_TRUE(db.has_value()) << db.error().Text();
  return db ? *db : nullptr;
}

TEST(PortUsageMonitorFaultTest, ReadingThatStopsEarlyIsAnErrorNotAPartialList) {
  // One row, then the server closes the connection.
  auto server = testing::FakeMysqlServer::Start(testing::MysqlStall::kCloseBetweenRows);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  auto db = FakeServerDb(**server);
  ASSERT_NE(db, nullptr);
  Alarms alarms;
  PortUsageMonitor monitor(db, alarms.Func(), 300, 60);
  LogCapture capture;
  Status s = monitor.MonitorPortUsage();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(),
            "[selectPortUsage] rows.Next failed: Lost connection to server during query");
  EXPECT_TRUE(capture.Records().empty());
  EXPECT_TRUE(alarms.Get().empty());
}

// A server that stops answering in the middle of a check: the check fails with its usual error
// line once the read time-out passes (shortened here; the default is 30 s), and the loop goes
// on with its 4-second retry.
TEST(PortUsageMonitorFaultTest, AStalledServerFailsTheCheckAndTheLoopGoesOn) {
  struct Case {
    testing::MysqlStall stall;
    std::string error;
  };
  const Case cases[] = {
      {testing::MysqlStall::kOnPrepare,
       "[selectPortUsage] DB.Query failed: Lost connection to server during query"},
      {testing::MysqlStall::kOnExecute,
       "[selectPortUsage] DB.Query failed: Lost connection to server during query"},
      {testing::MysqlStall::kBetweenRows,
       "[selectPortUsage] rows.Next failed: Lost connection to server during query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto server = testing::FakeMysqlServer::Start(c.stall);
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    auto db = FakeServerDb(**server, "?readTimeout=1s&writeTimeout=1s");
    ASSERT_NE(db, nullptr);
    SteppedClock clock;
    Alarms alarms;
    LogCapture capture;
    auto monitor = std::make_unique<PortUsageMonitor>(db, alarms.Func(), 300, 60, clock);
    monitor->Run();
    for (size_t n = 1; n <= 2; ++n) {  // two checks, both stalled
      ASSERT_TRUE(clock.WaitSleeps(n));
      clock.Release();
    }
    ASSERT_TRUE(clock.WaitSleeps(3));
    EXPECT_EQ(clock.Sleeps(), std::vector<nanoseconds>(3, seconds(4)));
    auto records = capture.Records();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
      EXPECT_EQ(r.level, log::Level::kError);
      EXPECT_EQ(r.message, std::string(kFailed) + c.error);
    }
    EXPECT_TRUE(alarms.Get().empty());
    clock.ReleaseAll();
    monitor.reset();
  }
}

TEST(PortUsageMonitorFaultTest, TheGuardLogsAFaultAndTheLoopGoesOn) {
  auto fake = std::make_shared<FakeRepository>();
  fake->on_select = [&]() -> Result<std::vector<PortUsage>> {
    if (fake->calls == 1) throw std::runtime_error("boom");
    throw 42;
  };
  SteppedClock clock;
  Alarms alarms;
  LogCapture capture;
  auto monitor = std::make_unique<PortUsageMonitor>(fake, alarms.Func(), 300, 60, clock);
  monitor->Run();
  ASSERT_TRUE(clock.WaitSleeps(1));
  clock.Release();
  ASSERT_TRUE(clock.WaitSleeps(2));
  clock.Release();
  ASSERT_TRUE(clock.WaitSleeps(3));
  EXPECT_EQ(fake->calls.load(), 2);
  EXPECT_EQ(clock.Sleeps(), std::vector<nanoseconds>(3, seconds(4)));

  auto records = capture.Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].level, log::Level::kError);
  EXPECT_EQ(records[0].message, "[PortUsageMonitor] panic recover: boom");
  EXPECT_TRUE(records[1].message.starts_with("[PANIC_STACK]:")) << records[1].message;
  EXPECT_EQ(records[2].message, "[PortUsageMonitor] panic recover: unknown exception");
  EXPECT_TRUE(records[3].message.starts_with("[PANIC_STACK]:"));
  EXPECT_TRUE(alarms.Get().empty());
  clock.ReleaseAll();
  monitor.reset();
}

// Each good check fires the clusters over the threshold and resolves those fired before and no
// longer over; a failed check changes nothing.
TEST(PortUsageMonitorAlertTest, ClustersOverFireAndThoseBackUnderResolve) {
  auto repo = std::make_shared<FakeRepository>();
  std::vector<Result<std::vector<PortUsage>>> answers = {
      std::vector<PortUsage>{{"7", "c-seven", 400}, {"9", "c-nine", 350}},
      Fail("[selectPortUsage] DB.Query failed: gone"),
      std::vector<PortUsage>{{"9", "c-nine", 360}},
      std::vector<PortUsage>{},
  };
  size_t next = 0;
  repo->on_select = [&] { return answers[next++]; };
  std::vector<std::string> seen;
  PortUsageMonitor monitor(repo, nullptr, 300, 60);
  monitor.SetAlertOutput([&](AlertUpdate u) {
    EXPECT_EQ(u.labels.at("alertname"), "GatewardenPortUsageHigh");
    EXPECT_EQ(u.labels.at("severity"), "warning");
    EXPECT_EQ(u.labels.size(), 4u);
    seen.push_back(fmt::format("{} {}/{} {}", u.firing ? "fire" : "resolve",
                               u.labels.at("cluster_id"), u.labels.at("cluster_name"),
                               u.firing ? u.annotations.at("summary") : ""));
  });
  LogCapture capture;
  ASSERT_TRUE(monitor.MonitorPortUsage());
  EXPECT_FALSE(monitor.MonitorPortUsage());
  ASSERT_TRUE(monitor.MonitorPortUsage());
  ASSERT_TRUE(monitor.MonitorPortUsage());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "fire 7/c-seven c-seven端口已经使用:400,集群ID:7",
                      "fire 9/c-nine c-nine端口已经使用:350,集群ID:9",
                      "fire 9/c-nine c-nine端口已经使用:360,集群ID:9",
                      "resolve 7/c-seven ",
                      "resolve 9/c-nine ",
                  }));
}

}  // namespace
}  // namespace gw
