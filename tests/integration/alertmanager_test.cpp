// The daemon as an Alertmanager client, against real Alertmanagers on loopback: a failing pair's
// GatewardenPathDown and the heartbeat arrive with their exact labels and annotations (the
// heartbeat ending first), a healed pair's alert is resolved, a dead URL beside a live one is
// logged once, counted, and holds up neither the probes nor the live one, a set of thousands of
// alerts arrives whole through the helper, and a reload to another Alertmanager keeps the alerts
// in force.
#include "support/alertmanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>

#include "alarm/alertmanager.h"
#include "alarm/robot_process.h"
#include "support/built_robot.h"
#include "support/daemon_harness.h"

namespace gw::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kAmGaKey = "ga-alertmanager-key-0123";
constexpr const char* kAmOff = "10.0.0.1:443";

// The alerts of the Alertmanager named alertname.
std::vector<json> Named(const json& alerts, std::string_view alertname) {
  std::vector<json> out;
  for (const json& a : alerts) {
    if (a["labels"].value("alertname", "") == alertname) out.push_back(a);
  }
  return out;
}

class AlertmanagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = AlertmanagerMissing(); !why.empty()) GTEST_SKIP() << why;
  }

  static json Config(const std::vector<std::string>& urls, const std::string& up) {
    return {
        {"alertmanager_urls", urls},
        {"local_ip", "10.9.8.7"},
        {"region", "r1"},
        {"ga_secret", kAmGaKey},
        {"ga_frequency", 1},
        {"ga_alarm_time", 2},
        {"ga_addr",
         json::array(
             {{{"name", "path-a"}, {"switch", true}, {"up_addr", {up}}, {"off_addr", {kAmOff}}}})}};
  }

  TempDir dir_;
};

TEST_F(AlertmanagerTest, PathDownArrivesWithItsLabelsAndIsResolvedWhenThePairHeals) {
  Alertmanager am(dir_.path(), "am");
  // Four healthy answers, four failing ones, and so on: the alert fires at the second failure
  // and is resolved at the next healthy probe.
  NodeSim node(kAmGaKey,
               {"--mode", "flap", "--flap", "4", "--code", "3", "--errmsg", "no <route>"});
  Daemon d(dir_.path(), Config({am.url()}, node.addr()));

  json down;
  ASSERT_TRUE(Eventually(
      [&] {
        auto a = Named(am.Alerts(), "GatewardenPathDown");
        if (a.empty()) return false;
        down = a[0];
        return true;
      },
      30s))
      << d.Tail() << am.Output();
  EXPECT_EQ(down["labels"], json({{"alertname", "GatewardenPathDown"},
                                  {"job", "gatewarden"},
                                  {"instance", "10.9.8.7"},
                                  {"region", "r1"},
                                  {"name", "path-a"},
                                  {"up", node.addr()},
                                  {"off", kAmOff},
                                  {"severity", "critical"}}));
  EXPECT_EQ(down["annotations"]["summary"],
            "10.9.8.7[path-a]跨境最近 2 次失败: [" + node.addr() + "]->[" + kAmOff + "]");
  // The description is the alarm text the daemon decided on and logged.
  std::vector<std::string> calls;
  for (const LogEntry& e : d.Entries()) {
    if (e.value("alarm", "") == "call") calls.push_back(e.value("msg", ""));
  }
  const std::string description = down["annotations"].value("description", "");
  EXPECT_NE(std::find(calls.begin(), calls.end(), description), calls.end()) << down.dump();
  EXPECT_EQ(down["status"]["state"], "active");

  auto heartbeat = Named(am.Alerts(), "GatewardenHeartbeat");
  ASSERT_EQ(heartbeat.size(), 1u);
  // The heartbeat leaves first, so that a dead host's alerts expire after it is known silent.
  EXPECT_LT(heartbeat[0]["endsAt"].get<std::string>(), down["endsAt"].get<std::string>());
  EXPECT_EQ(heartbeat[0]["labels"], json({{"alertname", "GatewardenHeartbeat"},
                                          {"job", "gatewarden"},
                                          {"instance", "10.9.8.7"},
                                          {"region", "r1"},
                                          {"severity", "none"}}));

  // Healed: the daemon resolves it (well before its endsAt, four minutes ahead, would), while the
  // heartbeat stays.
  ASSERT_TRUE(Eventually(
      [&] {
        json alerts = am.Alerts();
        return Named(alerts, "GatewardenPathDown").empty() &&
               Named(alerts, "GatewardenHeartbeat").size() == 1;
      },
      30s))
      << d.Tail();
  EXPECT_TRUE(d.Alive());
}

TEST_F(AlertmanagerTest, ADeadUrlIsLoggedOnceAndCountedWhileTheLiveOneGetsEverything) {
  Alertmanager am(dir_.path(), "am");
  NodeSim node(kAmGaKey, {"--mode", "code", "--code", "3", "--errmsg", "down"});
  const std::string dead = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  const std::string metrics = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  json config = Config({dead, am.url()}, node.addr());
  config["metrics_listen"] = metrics;
  Daemon d(dir_.path(), config);

  ASSERT_TRUE(Eventually([&] { return !Named(am.Alerts(), "GatewardenPathDown").empty(); }, 30s))
      << d.Tail();
  // Two posts to the dead URL have failed (the first round, then the alert's firing) ...
  const std::string failed_sample =
      "gatewarden_alertmanager_posts_total{url=\"" + dead + "\",result=\"failed\"} ";
  std::string scrape;
  ASSERT_TRUE(Eventually(
      [&] {
        scrape = HttpCall(metrics, "GET", "/metrics").body;
        const size_t at = scrape.find(failed_sample);
        return at != std::string::npos && std::stoi(scrape.substr(at + failed_sample.size())) >= 2;
      },
      30s))
      << scrape;
  EXPECT_NE(
      scrape.find("gatewarden_alertmanager_posts_total{url=\"" + am.url() + "\",result=\"ok\"} "),
      std::string::npos);
  // ... and the log has one line for them; the probes went on every second meanwhile.
  auto lines = d.LinesWith("[Alertmanager] post to " + dead + " failed: ");
  ASSERT_EQ(lines.size(), 1u) << d.Tail();
  EXPECT_EQ(lines[0]["level"], "warning");
  EXPECT_NE(lines[0].value("msg", "").find("cannot connect to 127.0.0.1:"), std::string::npos)
      << lines[0].dump();
  const size_t probed = d.LinesWith("check failed").size();
  EXPECT_TRUE(Eventually([&] { return d.LinesWith("check failed").size() >= probed + 3; }, 30s));
}

// 2,000 alerts with long texts (more than one body, and more than the helper takes in one job)
// through the helper: every one of them and the heartbeat are in the Alertmanager, from several
// posts, none refused.
TEST_F(AlertmanagerTest, ThousandsOfAlertsArriveWhole) {
  Alertmanager am(dir_.path(), "am");
  std::atomic<int> posts = 0, failed = 0;
  AlertPoster poster = [&](const std::string& url, const std::string& body) {
    ++posts;
    Status st = PostInHelper(test::kRobotSendPath, AlertPostJob{url, "", body, 8000}, 10s);
    if (!st) ++failed;
    return st;
  };
  AlertTiming timing;
  timing.min_gap = 100ms;
  AlertmanagerOutput out({am.url()}, {{"job", "gatewarden"}, {"instance", "10.9.8.7"}},
                         std::move(poster), Clock::Real(), timing);
  out.SetHeartbeat(AlertUpdate{true, {{"alertname", "GatewardenHeartbeat"}}, {}});
  const std::string reason(400, 'x');
  for (int i = 0; i < 2000; ++i) {
    out.Update(AlertUpdate{true,
                           {{"alertname", "GatewardenPathDown"},
                            {"up", "10.1.0." + std::to_string(i % 250) + ":7000"},
                            {"off", "10.2." + std::to_string(i / 250) + ".1:443"}},
                           {{"summary", "\"" + reason + "\""}, {"description", reason}}});
  }
  out.Start();
  json alerts;
  ASSERT_TRUE(Eventually(
      [&] {
        alerts = am.Alerts();
        return alerts.size() >= 2001;
      },
      60s))
      << alerts.size() << " alerts, " << posts << " posts, " << failed << " failed";
  EXPECT_EQ(Named(alerts, "GatewardenPathDown").size(), 2000u);
  EXPECT_EQ(Named(alerts, "GatewardenHeartbeat").size(), 1u);
  EXPECT_GT(posts.load(), 4);
  EXPECT_EQ(failed.load(), 0);
}

// A reload that moves the daemon to another Alertmanager hands the firing alert over: the new
// one has it from its first start (a new firing would start anew), with the heartbeat.
TEST_F(AlertmanagerTest, AReloadToAnotherAlertmanagerKeepsTheFiringAlerts) {
  Alertmanager first(dir_.path(), "first");
  Alertmanager second(dir_.path(), "second");
  NodeSim node(kAmGaKey, {"--mode", "code", "--code", "3", "--errmsg", "down"});
  json config = Config({first.url()}, node.addr());
  Daemon d(dir_.path(), config);
  json down;
  ASSERT_TRUE(Eventually(
      [&] {
        auto a = Named(first.Alerts(), "GatewardenPathDown");
        if (a.empty()) return false;
        down = a[0];
        return true;
      },
      30s))
      << d.Tail();

  config["alertmanager_urls"] = {second.url()};
  config["log_path"] = d.log_dir().string();
  std::ofstream(dir_.path() / "config.json") << config.dump();
  ASSERT_EQ(::kill(d.pid(), SIGHUP), 0);
  ASSERT_TRUE(d.WaitForLine("[Reload] applied")) << d.Tail();
  json moved;
  ASSERT_TRUE(Eventually(
      [&] {
        json alerts = second.Alerts();
        auto a = Named(alerts, "GatewardenPathDown");
        if (a.empty() || Named(alerts, "GatewardenHeartbeat").empty()) return false;
        moved = a[0];
        return true;
      },
      30s))
      << d.Tail();
  EXPECT_EQ(moved["labels"], down["labels"]);
  EXPECT_EQ(moved["startsAt"], down["startsAt"]);
}

}  // namespace
}  // namespace gw::testing
