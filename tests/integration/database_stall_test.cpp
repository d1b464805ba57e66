// The daemon as a process against a fake MySQL server that stops answering: start-up ends within
// its bound with status 1 instead of hanging, and a check that stalls fails and is retried.
#include <gtest/gtest.h>

#include <chrono>

#include "support/daemon_harness.h"
#include "support/fake_mysql.h"

namespace gw::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The bound that start-up keeps: the 10-second connect time-out and some slack.
constexpr auto kStartupBound = 15s;

struct StartupStall {
  const char* label;
  MysqlStall stall;
  const char* options;  // "" keeps the default time-outs
  const char* reason;   // the start of the client's reason
};

TEST(DatabaseStall, StartupEndsWithStatusOneWithinTheConnectTimeout) {
  const StartupStall cases[] = {
      // The one case with the default time-outs: nothing in the name bounds the wait.
      {"silent after accept", MysqlStall::kSilentAfterAccept, "",
       "Lost connection to server at 'handshake: reading initial communication packet'"},
      // The rest set only the connect time-out, shorter to keep the test quick; the read
      // time-out stays at its 30-second default, so these show that the connect time-out bounds
      // the whole start-up exchange.
      {"stall after the greeting", MysqlStall::kAfterGreeting, "?timeout=2s",
       "Lost connection to server at 'reading authorization packet'"},
      {"stall on the ping", MysqlStall::kOnPing, "?timeout=2s",
       "Lost connection to server during query"},
  };
  for (const StartupStall& c : cases) {
    SCOPED_TRACE(c.label);
    auto server = FakeMysqlServer::Start(c.stall);
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    TempDir dir;
    auto started = std::chrono::steady_clock::now();
    Daemon d(dir.path(), {{"sql_conn", (*server)->Dsn(c.options)}});
    int status = d.proc().Wait(kStartupBound + 15s);  // generous: a hang is the fault sought
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(status, 1) << d.Stderr();
    EXPECT_LT(took, kStartupBound);
    auto lines = d.Entries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "error");
    // The client may add the system's error number after its reason.
    const std::string msg = lines[0].value("msg", "");
    EXPECT_TRUE(msg.starts_with(std::string("[InitDB] failed: ping mysql failed, ") + c.reason))
        << msg;
    EXPECT_EQ(lines[0].dump().find("fake-pass"), std::string::npos);
    EXPECT_EQ(d.Stderr().find("fake-pass"), std::string::npos);
  }
}

TEST(DatabaseStall, AStalledCheckFailsAndTheMonitorGoesOn) {
  auto server = FakeMysqlServer::Start(MysqlStall::kBetweenRows);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  TempDir dir;
  Daemon d(dir.path(), {{"sql_conn", (*server)->Dsn("?readTimeout=2s")}, {"sql_monitor_time", -1}});
  const std::string failed =
      "[PortUsageMonitor] [monitorPortUsage] failed: [selectPortUsage] rows.Next failed: Lost "
      "connection to server during query";
  ASSERT_TRUE(Eventually([&] { return d.LinesWith(failed).size() >= 2; }, 60s))
      << ReadFile(dir.path() / "logs" / "run.log");
  EXPECT_TRUE(d.proc().Running());
  for (const auto& line : d.LinesWith(failed)) EXPECT_EQ(line["msg"], failed);
}

}  // namespace
}  // namespace gw::testing
