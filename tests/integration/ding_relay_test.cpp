// ding-relay as a process: its answers to good and bad webhook requests, its -t, and the fleet
// path end to end: two clustered Alertmanager instances notify the relay, which sends to the TLS
// robot endpoint sink, with alerts posted to Alertmanager's API as three hosts' daemons would and
// with three real daemons probing one node that fails and heals.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ding_relay/relay.h"
#include "support/alertmanager.h"
#include "support/daemon_harness.h"
#include "support/http_probe.h"
#include "utils/state_files.h"

namespace gw::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kRelaySecret = "SEC-relay-secret-42";
constexpr std::string_view kRelayAccessToken = "AT-relay-access-token";
constexpr std::string_view kWebhookToken = "whk-token-8c1f0e";

// The relay with the configuration written to <dir>/relay.json, logging to standard error.
class RelayProcess {
 public:
  RelayProcess(const std::filesystem::path& dir, const json& config) {
    const std::string path = (dir / "relay.json").string();
    std::ofstream(path) << config.dump(2);
    addr_ = config["listen"].get<std::string>();
    child_ =
        std::make_unique<Child>(std::vector<std::string>{BuiltProgram("ding-relay"), "-f", path});
    if (!Eventually(
            [&] {
              return !child_->Running() ||
                     child_->Err().find("[Relay] listening on") != std::string::npos;
            },
            30s) ||
        !child_->Running()) {
      throw std::runtime_error("ding-relay did not start: " + child_->Describe() + "\n" +
                               child_->Err());
    }
  }
  const std::string& addr() const { return addr_; }
  std::string Log() const { return child_->Err(); }
  // Sends the signal and waits for the end: the exit status, or -1 when it did not end in time.
  int Signal(int signal, std::chrono::milliseconds timeout) {
    return child_->Kill(signal, timeout);
  }
  pid_t pid() const { return child_->pid(); }
  size_t Count(std::string_view text) const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
    return n;
  }

 private:
  std::string addr_;
  std::unique_ptr<Child> child_;
};

json RelayConfig(const Sink& sink, const TestCert& cert, int port, int64_t per_minute = 20) {
  return {{"listen", fmt::format("127.0.0.1:{}", port)},
          {"webhook_token", kWebhookToken},
          {"robots",
           {{"ops",
             {{"access_token", kRelayAccessToken},
              {"secret", kRelaySecret},
              {"ding_endpoint", sink.endpoint()},
              {"ding_ca_file", cert.cert_file},
              {"ding_max_per_minute", per_minute}}}}}};
}

std::vector<std::pair<std::string, std::string>> Bearer(std::string_view token) {
  return {{"Authorization", fmt::format("Bearer {}", token)}};
}

// A version-4 payload of one group as Alertmanager sends it.
std::string Payload(std::string_view up, int alerts) {
  json a = json::array();
  for (int i = 1; i <= alerts; ++i) {
    a.push_back(
        {{"status", "firing"},
         {"labels", {{"alertname", "GatewardenPathDown"}, {"instance", fmt::format("h{}", i)}}},
         {"annotations", {{"summary", fmt::format("h{}: path down", i)}}}});
  }
  return json{{"version", "4"},
              {"status", "firing"},
              {"receiver", "ops"},
              {"groupLabels", {{"alertname", "GatewardenPathDown"}, {"up", up}}},
              {"commonLabels", {{"alertname", "GatewardenPathDown"}}},
              {"alerts", a}}
      .dump();
}

size_t CountOf(const std::string& s, std::string_view text) {
  size_t n = 0;
  for (size_t p = s.find(text); p != std::string::npos; p = s.find(text, p + 1)) ++n;
  return n;
}

void ExpectNoSecret(const std::string& text) {
  EXPECT_EQ(text.find(kRelaySecret), std::string::npos);
  EXPECT_EQ(text.find(kRelayAccessToken), std::string::npos);
  EXPECT_EQ(text.find(kWebhookToken), std::string::npos);
}

TEST(DingRelayTest, AnswersBadRequestsWithoutSendingAndAFullQueueWith503) {
  TempDir dir;
  TestCert cert = MakeSelfSignedCert(dir.path(), "sink");
  Sink sink(TlsSinkArgs(cert, kRelaySecret));
  // One send a minute: after the first text, the queue fills and stays full.
  RelayProcess relay(dir.path(), RelayConfig(sink, cert, FreeLoopbackPort(), 1));
  const std::string good = Payload("10.0.0.1:443", 2);
  struct Case {
    std::string what, method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"no token", "POST", "/alertmanager/ops", good, {}, 401},
      {"wrong token", "POST", "/alertmanager/ops", good, Bearer("whk-token-8c1f0f"), 401},
      {"token of another scheme",
       "POST",
       "/alertmanager/ops",
       good,
       {{"Authorization", fmt::format("Basic {}", kWebhookToken)}},
       401},
      {"unknown robot", "POST", "/alertmanager/dev", good, Bearer(kWebhookToken), 404},
      {"other path", "POST", "/robot/send", good, Bearer(kWebhookToken), 404},
      {"not JSON", "POST", "/alertmanager/ops", "{\"version\":", Bearer(kWebhookToken), 400},
      {"version 3", "POST", "/alertmanager/ops", json{{"version", "3"}}.dump(),
       Bearer(kWebhookToken), 400},
      {"no alerts", "POST", "/alertmanager/ops",
       json{{"version", "4"}, {"status", "firing"}, {"alerts", json::array()}}.dump(),
       Bearer(kWebhookToken), 400},
      {"GET", "GET", "/alertmanager/ops", "", Bearer(kWebhookToken), 405},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HttpCall(relay.addr(), c.method, c.target, c.body, c.headers).status, c.status)
        << c.what;
  }
  // A body over the cap is refused before it is read.
  EXPECT_EQ(HttpStatus(HttpExchange(
                relay.addr(),
                fmt::format("POST /alertmanager/ops HTTP/1.1\r\nHost: relay\r\nAuthorization: "
                            "Bearer {}\r\nContent-Length: {}\r\n\r\n",
                            kWebhookToken, kMaxWebhookBody + 1))),
            413);
  // Each refusal is logged with the client's address and the reason, one line a second at most
  // for each reason; the lines after it say how many were not written.
  for (std::string_view line :
       {"refused 401 from 127.0.0.1:", "missing or wrong token",
        "refused 404 from 127.0.0.1:", "unknown path or robot",
        "refused 400 from 127.0.0.1:", "bad payload for robot ops: not JSON",
        "refused 405 from 127.0.0.1:", "method not allowed GET",
        "refused 413 from 127.0.0.1:", "body too large"}) {
    EXPECT_GE(relay.Count(line), 1u) << line << "\n" << relay.Log();
  }
  EXPECT_EQ(relay.Count("\"app_name\":\"ding-relay\""), relay.Count("\"level\":"));
  EXPECT_EQ(relay.Count("\"region\":"), 0u);
  std::this_thread::sleep_for(1100ms);  // the next second: the rate bound lets a line through
  EXPECT_EQ(HttpCall(relay.addr(), "POST", "/alertmanager/ops", good).status, 401);
  EXPECT_TRUE(Eventually([&] { return relay.Count("more since the last line)") >= 1; }, 10s))
      << relay.Log();
  EXPECT_LT(relay.Count("refused 401 from"), 4u) << relay.Log();

  // One good notification reaches the robot; it is the first message, so none of the bad
  // requests above sent anything.
  EXPECT_EQ(HttpCall(relay.addr(), "POST", "/alertmanager/ops", good, Bearer(kWebhookToken)).status,
            200);
  sink.WaitForOutput("=== message 1", 30s);
  ASSERT_EQ(sink.MessageCount(), 1) << sink.Out() << relay.Log();
  EXPECT_EQ(sink.Messages().at(0),
            "[FIRING:2] GatewardenPathDown up=10.0.0.1:443\ninstance\nh1, h2\n1 x h1: path down\n"
            "1 x h2: path down\n请及时处理");
  EXPECT_EQ(CountOf(sink.Out(), "signature:    ok"), 1u) << sink.Out();

  // The sender holds what the robot takes in 3 minutes at one message a minute (54,000 bytes)
  // while the minute's one send is spent; the next text is refused with 503.
  int accepted = 0, status = 0;
  for (int i = 0; i < 2000 && status != 503; ++i) {
    status = HttpCall(relay.addr(), "POST", "/alertmanager/ops",
                      Payload(fmt::format("10.0.1.{}:443", i), 1), Bearer(kWebhookToken))
                 .status;
    if (status == 200) ++accepted;
  }
  EXPECT_EQ(status, 503);
  EXPECT_GT(accepted, 100);
  EXPECT_LT(accepted, 54000 / 64);
  EXPECT_EQ(sink.MessageCount(), 1);
  EXPECT_EQ(relay.Count("refused 503 from 127.0.0.1:"), 1u) << relay.Log();
  EXPECT_EQ(relay.Count("queue is full for robot ops: [FIRING:1]"), 1u) << relay.Log();
  ExpectNoSecret(relay.Log());
}

// A payload as Alertmanager sends it for a fleet: every alert with the daemon's labels, its
// annotations, times and generator URL (about 900 bytes an alert).
std::string FleetPayload(int hosts, int offs) {
  json a = json::array();
  for (int h = 0; h < hosts; ++h) {
    for (int o = 0; o < offs; ++o) {
      const std::string host = fmt::format("10.1.{}.{}", h / 250, h % 250 + 1);
      const std::string off = fmt::format("10.9.0.{}:443", o + 1);
      a.push_back(
          {{"status", "firing"},
           {"labels",
            {{"alertname", "GatewardenPathDown"},
             {"instance", host},
             {"job", "gatewarden"},
             {"name", "path-a"},
             {"off", off},
             {"region", "region-a"},
             {"severity", "critical"},
             {"up", "10.0.0.1:443"}}},
           {"annotations",
            {{"summary", "off address unreachable"},
             {"description", fmt::format("GA path path-a 10.0.0.1:443 -> {} from {} has failed "
                                         "since 2027-01-02 10:00:00 ({})",
                                         off, host, std::string(400, '.'))}}},
           {"startsAt", "2027-01-02T10:00:00.123456789Z"},
           {"endsAt", "0001-01-01T00:00:00Z"},
           {"generatorURL", "http://gatewarden.example/" + std::string(100, 'g')},
           {"fingerprint", fmt::format("{:016x}", h * 1000 + o)}});
    }
  }
  return json{{"version", "4"},
              {"status", "firing"},
              {"receiver", "ops"},
              {"truncatedAlerts", 0},
              {"groupKey", "{}:{alertname=\"GatewardenPathDown\", up=\"10.0.0.1:443\"}"},
              {"groupLabels", {{"alertname", "GatewardenPathDown"}, {"up", "10.0.0.1:443"}}},
              {"commonLabels", {{"alertname", "GatewardenPathDown"}}},
              {"commonAnnotations", json::object()},
              {"externalURL", "http://am"},
              {"alerts", a}}
      .dump();
}

TEST(DingRelayTest, TakesTenThousandAlertsAndSendsWhatItQueuedOnStop) {
  TempDir dir;
  TestCert cert = MakeSelfSignedCert(dir.path(), "sink");
  Sink sink(TlsSinkArgs(cert, kRelaySecret));
  json config = RelayConfig(sink, cert, FreeLoopbackPort());
  auto relay = std::make_unique<RelayProcess>(dir.path(), config);
  const std::string big = FleetPayload(500, 20);
  ASSERT_GT(big.size(), 9'000'000u);
  EXPECT_EQ(HttpCall(relay->addr(), "POST", "/alertmanager/ops", big, Bearer(kWebhookToken)).status,
            200)
      << relay->Log();
  // The relay's peak resident memory, as a figure (it is meant to stay under 64 MB).
  {
    std::ifstream status(fmt::format("/proc/{}/status", relay->pid()));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmHWM:") || line.starts_with("VmRSS:")) {
        std::cout << "ding-relay after 10,000 alerts: " << line << "\n";
        RecordProperty(line.substr(0, 5), line.substr(6));
      }
    }
  }
  // Two more, then the stop: every text answered 200 still reaches the robot.
  for (const char* up : {"10.0.0.2:443", "10.0.0.3:443"}) {
    ASSERT_EQ(
        HttpCall(relay->addr(), "POST", "/alertmanager/ops", Payload(up, 2), Bearer(kWebhookToken))
            .status,
        200);
  }
  // Alerts that differ in three labels are a line each: too many for one message, so parts.
  json parted = json::parse(Payload("10.0.0.4:443", 1));
  parted["alerts"] = json::array();
  for (int a = 0; a < 20; ++a) {
    for (int b = 0; b < 10; ++b) {
      for (int c = 0; c < 2; ++c) {
        parted["alerts"].push_back(
            {{"status", "firing"},
             {"labels",
              {{"alertname", "GatewardenPathDown"},
               {"instance", fmt::format("gatewarden-host-{:02d}.example.internal", a)},
               {"off", fmt::format("10.9.0.{}:443", b)},
               {"name", fmt::format("path-{}", c)}}}});
      }
    }
  }
  ASSERT_EQ(
      HttpCall(relay->addr(), "POST", "/alertmanager/ops", parted.dump(), Bearer(kWebhookToken))
          .status,
      200);
  ASSERT_EQ(relay->Signal(SIGTERM, 30s), 0) << relay->Log();
  EXPECT_TRUE(Eventually([&] { return sink.MessageCount() == 5; }, 10s)) << sink.Out();
  const std::vector<std::string> messages = sink.Messages();
  ASSERT_EQ(messages.size(), 5u);
  size_t lines = 0;
  for (int i = 0; i < 2; ++i) {
    const std::string& part = messages.at(3 + i);
    EXPECT_TRUE(part.starts_with(fmt::format("[FIRING:400] ({}/2) GatewardenPathDown up=", i + 1)))
        << part.substr(0, 80);
    EXPECT_LE(part.size(), kMaxAlarmBytes);
    EXPECT_TRUE(part.ends_with("\n请及时处理"));
    lines += CountOf(part, ". instance=gatewarden-host-");
  }
  EXPECT_EQ(lines, 400u);
  EXPECT_EQ(relay->Count("stopped, 0 queued text(s) not sent"), 1u) << relay->Log();
  EXPECT_EQ(messages.at(0),
            "[FIRING:10000] GatewardenPathDown up=10.0.0.1:443\njob=gatewarden name=path-a "
            "region=region-a severity=critical\ninstance -> off\n10.1.0.1~10.1.0.250, "
            "10.1.1.1~10.1.1.250 -> 10.9.0.1:443~10.9.0.20:443\n10000 x off address unreachable\n"
            "first started " +
                LocalTimeText(std::chrono::system_clock::from_time_t(1798884000)) + "\n请及时处理");
}

TEST(DingRelayTest, CheckOptionSummarisesOrNamesTheFault) {
  TempDir dir;
  json good = {
      {"listen", "127.0.0.1:9099"},
      {"webhook_token", kWebhookToken},
      {"robots", {{"ops", {{"access_token", kRelayAccessToken}, {"secret", kRelaySecret}}}}}};
  const std::string path = dir.Write("relay.json", good.dump());
  ProcessResult ok = RunProcess({BuiltProgram("ding-relay"), "-f", path, "-t"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(ok.out.starts_with("configuration: " + path + "\nlog: standard error, level info\n"))
      << ok.out;
  EXPECT_NE(ok.out.find("listen: 127.0.0.1:9099, token set\n"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("robot ops: /alertmanager/ops -> oapi.dingtalk.com, at most 20 a minute, "
                        "mentions everyone\n"),
            std::string::npos)
      << ok.out;
  ExpectNoSecret(ok.out + ok.err);

  json bad = good;
  bad["robots"]["ops"].erase("secret");
  const std::string bad_path = dir.Write("bad.json", bad.dump());
  ProcessResult refused = RunProcess({BuiltProgram("ding-relay"), "-f", bad_path, "-t"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("[InitConfig] failed: robot ops: secret is empty"), std::string::npos)
      << refused.err;
  ExpectNoSecret(refused.out + refused.err);

  // The watch in the summary, and -retire on the hosts it keeps.
  json watched = good;
  watched["alertmanager_urls"] = {"http://127.0.0.1:9093", "http://127.0.0.1:9193"};
  watched["state_dir"] = dir.path().string();
  const std::string watched_path = dir.Write("watched.json", watched.dump());
  ProcessResult summary = RunProcess({BuiltProgram("ding-relay"), "-f", watched_path, "-t"});
  EXPECT_NE(summary.out.find("heartbeats: 2 Alertmanager instance(s) every 30 s, hosts kept in " +
                             dir.path().string() + "\n"),
            std::string::npos)
      << summary.out;
  json unwritable = watched;
  unwritable["state_dir"] = (dir.path() / "missing").string();
  ProcessResult no_dir = RunProcess(
      {BuiltProgram("ding-relay"), "-f", dir.Write("unwritable.json", unwritable.dump()), "-t"});
  EXPECT_EQ(no_dir.status, 1);
  EXPECT_NE(
      no_dir.err.find("[InitRelay] failed: state_dir " + (dir.path() / "missing").string() + ": "),
      std::string::npos)
      << no_dir.err;
  dir.Write("relay-hosts.json", R"({"hosts":{"10.1.0.51":{"region":"bj","last_seen":5}}})");
  ProcessResult retired =
      RunProcess({BuiltProgram("ding-relay"), "-f", watched_path, "-retire", "10.1.0.51"});
  EXPECT_EQ(retired.status, 0) << retired.err;
  EXPECT_EQ(retired.out, "retired 10.1.0.51: no longer watched (run it on every relay)\n");
  ProcessResult again =
      RunProcess({BuiltProgram("ding-relay"), "-f", watched_path, "-retire", "10.1.0.51"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("[Retire] failed: no host 10.1.0.51 is known in " + dir.path().string() +
                           "/relay-hosts.json"),
            std::string::npos)
      << again.err;
}

// The command line reads as the daemon's: the same version text, help and option errors.
TEST(DingRelayTest, VersionHelpAndOptionErrors) {
  const std::string prog = BuiltProgram("ding-relay");
  ProcessResult version = RunProcess({prog, "-v", "-f", "/nonexistent/relay.json"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.err, "");
  EXPECT_TRUE(IsVersionText(version.out)) << version.out;

  ProcessResult help = RunProcess({prog, "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.err.starts_with("Usage of " + prog + ":\n  -f string\n")) << help.err;
  EXPECT_EQ(help.out, "");
  ProcessResult bad = RunProcess({prog, "-x"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "flag provided but not defined: -x\n" + help.err);
  EXPECT_EQ(bad.out, "");
}

// The fleet: two clustered Alertmanager instances, the relay, the TLS robot sink.
class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (AlertmanagerProgram().empty() || AmtoolProgram().empty()) {
      GTEST_SKIP() << "prometheus-alertmanager (with amtool) is not installed: "
                      "scripts/install-deps installs it";
    }
  }

  // The robot sink, the relay and the two clustered instances with the group wait and interval;
  // returns once both instances see each other, as they must before the first alert: their
  // deduplication is the notification log they gossip.
  void StartFleet(std::string_view group_wait, std::string_view group_interval) {
    cert_ = MakeSelfSignedCert(dir_.path(), "sink");
    sink_ = std::make_unique<Sink>(TlsSinkArgs(cert_, kRelaySecret));
    relay_ =
        std::make_unique<RelayProcess>(dir_.path(), RelayConfig(*sink_, cert_, FreeLoopbackPort()));
    const std::string yaml = AlertmanagerYaml(relay_->addr(), group_wait, group_interval);
    am1_ = std::make_unique<Alertmanager>(dir_.path(), "am1", yaml);
    am2_ = std::make_unique<Alertmanager>(dir_.path(), "am2", yaml,
                                          std::vector<std::string>{am1_->cluster_addr()});
    ASSERT_TRUE(Eventually([&] { return am1_->Peers() == 2 && am2_->Peers() == 2; }, 60s))
        << am1_->Output() << am2_->Output();
  }

  // The Alertmanager configuration: GA path alarms grouped by alertname and up, to the relay;
  // the heartbeat to a receiver of its own. The group interval is longer than the second
  // instance's wait for its turn (kAlertmanagerPeerTimeout, 2 s), so that there is a moment
  // between its flushes when a change reaches it before its next look at the group (see the heal
  // below). Every wait for "the next flush" below lasts a group interval: keep it short.
  static std::string AlertmanagerYaml(const std::string& relay_addr, std::string_view group_wait,
                                      std::string_view group_interval) {
    return fmt::format(R"(global:
  resolve_timeout: 5m
route:
  receiver: ops-robot
  group_by: [alertname, up]
  group_wait: {}
  group_interval: {}
  repeat_interval: 4h
  routes:
    - matchers: ['alertname="GatewardenHeartbeat"']
      receiver: deadmans-switch
      group_wait: 0s
      group_interval: 1m
      repeat_interval: 1m
receivers:
  - name: ops-robot
    webhook_configs:
      - url: http://{}/alertmanager/ops
        send_resolved: true
        http_config:
          authorization:
            credentials: {}
  - name: deadmans-switch
)",
                       group_wait, group_interval, relay_addr, kWebhookToken);
  }

  // One host's GA path alarm, as its daemon posts it.
  static json PathDown(std::string_view host, std::string_view up, bool resolved = false) {
    json a = {{"labels",
               {{"alertname", "GatewardenPathDown"},
                {"job", "gatewarden"},
                {"instance", host},
                {"name", "path-a"},
                {"up", up},
                {"off", "10.9.9.9:443"},
                {"severity", "critical"}}},
              {"annotations",
               {{"summary", fmt::format("{}: GA path path-a {} -> 10.9.9.9:443 down", host, up)}}}};
    if (resolved) {
      a["endsAt"] = FormatTime(std::chrono::system_clock::now() - 1s);
    }
    return a;
  }

  static std::string FormatTime(std::chrono::system_clock::time_point t) {
    const std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&s, &tm);
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }

  // Every message so far that holds the text.
  static std::vector<std::string> MessagesWith(const Sink& sink, std::string_view text) {
    std::vector<std::string> out;
    for (const std::string& m : sink.Messages()) {
      if (m.find(text) != std::string::npos) out.push_back(m);
    }
    return out;
  }

  TempDir dir_;
  TestCert cert_;
  std::unique_ptr<Sink> sink_;
  std::unique_ptr<RelayProcess> relay_;
  std::unique_ptr<Alertmanager> am1_, am2_;
};

TEST_F(FleetTest, OneMessagePerGroupThroughTheClusterSilencesAndFailover) {
  ASSERT_NO_FATAL_FAILURE(StartFleet("1s", "5s"));
  Sink& sink = *sink_;
  RelayProcess& relay = *relay_;
  Alertmanager &am1 = *am1_, &am2 = *am2_;
  Alertmanager* both[] = {&am1, &am2};

  auto post_everywhere = [&](const json& alerts) {
    for (Alertmanager* am : both) ASSERT_TRUE(am->PostAlerts(alerts));
  };
  const std::vector<std::string> hosts = {"10.1.0.1", "10.1.0.2", "10.1.0.3"};
  const std::string node_a = "10.0.0.1:443";

  // Three hosts probe one failing node: one message names the node and all three hosts.
  json down = json::array();
  for (const std::string& h : hosts) down.push_back(PathDown(h, node_a));
  post_everywhere(down);
  ASSERT_TRUE(Eventually([&] { return !MessagesWith(sink, "[FIRING:3]").empty(); }, 60s))
      << sink.Out() << relay.Log();
  // The second instance has looked up the notification log for that group twice (its first
  // flush waits its turn in the cluster; the second comes a group interval later): whatever it
  // was going to send for the first flush has been sent by then.
  const double queries_before = am2.Metric("alertmanager_nflog_queries_total");
  ASSERT_TRUE(Eventually(
      [&] { return am2.Metric("alertmanager_nflog_queries_total") >= queries_before + 2; }, 60s));
  std::vector<std::string> firing = MessagesWith(sink, "GatewardenPathDown");
  ASSERT_EQ(firing.size(), 1u) << sink.Out();
  EXPECT_TRUE(firing[0].starts_with("[FIRING:3] GatewardenPathDown up=10.0.0.1:443\n"))
      << firing[0];
  for (const std::string& h : hosts) EXPECT_NE(firing[0].find(h + ": GA path"), std::string::npos);
  EXPECT_TRUE(firing[0].ends_with("请及时处理"));
  EXPECT_EQ(relay.Count(": [FIRING:3]"), 1u) << relay.Log();

  // The node heals: one resolved message follows. The heal is posted just after the second
  // instance looked the group up: a flush that began before the heal would otherwise still carry
  // the firing alerts when its turn comes, after the first instance logged the resolved message,
  // and send them again (the cluster sends at least once; exactly once needs the change to reach
  // every instance between its flushes, as it does with group intervals of minutes).
  json healed = json::array();
  for (const std::string& h : hosts) healed.push_back(PathDown(h, node_a, /*resolved=*/true));
  const double queries_firing = am2.Metric("alertmanager_nflog_queries_total");
  ASSERT_TRUE(Eventually(
      [&] { return am2.Metric("alertmanager_nflog_queries_total") > queries_firing; }, 60s));
  post_everywhere(healed);
  ASSERT_TRUE(Eventually([&] { return !MessagesWith(sink, "[RESOLVED:3]").empty(); }, 60s))
      << sink.Out() << relay.Log();
  // The second instance is done with the healed group once the group is gone (an emptied group
  // is removed within 30 seconds of its last flush): whatever it sent has been sent.
  ASSERT_TRUE(Eventually(
      [&] { return am2.Metric("alertmanager_dispatcher_aggregation_groups") == 0; }, 120s));
  EXPECT_EQ(MessagesWith(sink, "[RESOLVED").size(), 1u) << sink.Out();
  EXPECT_EQ(MessagesWith(sink, "[FIRING").size(), 1u) << sink.Out();

  // A node in maintenance is silenced with amtool on one instance; the silence reaches the other
  // through the cluster. Its alerts stay out of the group, another node's still arrive.
  const std::string node_b = "10.0.0.2:443", node_c = "10.0.0.3:443";
  ProcessResult silence =
      RunProcess({AmtoolProgram(), "--alertmanager.url=" + am1.url(), "silence", "add",
                  "up=" + node_b, "--comment=node maintenance", "--duration=2h", "--author=ops"});
  ASSERT_EQ(silence.status, 0) << silence.out << silence.err;
  ASSERT_TRUE(Eventually([&] { return am2.Get("/api/v2/silences").size() == 1; }, 30s));
  post_everywhere(json::array({PathDown(hosts[0], node_b)}));
  // Both instances hold node B's alert as suppressed before node C's alert is posted.
  ASSERT_TRUE(Eventually(
      [&] {
        for (Alertmanager* am : both) {
          json alerts = am->Get("/api/v2/alerts?filter=up%3D%2210.0.0.2%3A443%22");
          if (alerts.size() != 1 || alerts[0]["status"]["state"] != "suppressed") return false;
        }
        return true;
      },
      30s));
  post_everywhere(json::array({PathDown(hosts[0], node_c)}));
  ASSERT_TRUE(Eventually([&] { return !MessagesWith(sink, "up=" + node_c).empty(); }, 60s))
      << sink.Out();
  // Node B's group was flushed before node C's (its alert came first, with the same wait).
  const double queries_c = am2.Metric("alertmanager_nflog_queries_total");
  ASSERT_TRUE(Eventually(
      [&] { return am2.Metric("alertmanager_nflog_queries_total") >= queries_c + 2; }, 60s));
  EXPECT_TRUE(MessagesWith(sink, "up=" + node_b).empty()) << sink.Out();
  EXPECT_EQ(MessagesWith(sink, "up=" + node_c).size(), 1u) << sink.Out();

  // The heartbeat is active in Alertmanager, routed to the dead man's switch and not the robot.
  json heartbeat = {{"labels",
                     {{"alertname", "GatewardenHeartbeat"},
                      {"job", "gatewarden"},
                      {"instance", hosts[0]},
                      {"severity", "none"}}}};
  post_everywhere(json::array({heartbeat}));
  ASSERT_TRUE(Eventually(
      [&] {
        json alerts = am1.Get("/api/v2/alerts?filter=alertname%3D%22GatewardenHeartbeat%22");
        return alerts.size() == 1 && alerts[0]["status"]["state"] == "active" &&
               alerts[0]["receivers"][0]["name"] == "deadmans-switch";
      },
      30s));

  // With one instance stopped, alerts still arrive through the other.
  am1.Stop();
  const std::string node_d = "10.0.0.4:443";
  ASSERT_TRUE(am2.PostAlerts(json::array({PathDown(hosts[1], node_d)})));
  ASSERT_TRUE(Eventually([&] { return !MessagesWith(sink, "up=" + node_d).empty(); }, 90s))
      << sink.Out() << am2.Output();
  EXPECT_TRUE(MessagesWith(sink, "GatewardenHeartbeat").empty()) << sink.Out();

  // Every message was signed with the robot's secret.
  EXPECT_EQ(CountOf(sink.Out(), "signature:    ok"), static_cast<size_t>(sink.MessageCount()))
      << sink.Out();
  ExpectNoSecret(relay.Log());
}

// The whole chain with real daemons: three hosts (their own local addresses) probe one node through
// both clustered instances; the node fails, then heals.
TEST_F(FleetTest, ThreeDaemonsOneFailingNodeOneMessageThenResolved) {
  // The group wait covers the moments at which the three daemons reach their second failure (two
  // probes a second apart, and a post at most a second after the change), so that the first flush
  // holds all three; the group interval leaves the heal below six seconds (a probe a second and
  // the daemons' posts) to reach both instances between two flushes.
  ASSERT_NO_FATAL_FAILURE(StartFleet("7s", "8s"));
  Sink& sink = *sink_;
  RelayProcess& relay = *relay_;
  Alertmanager &am1 = *am1_, &am2 = *am2_;
  Alertmanager* both[] = {&am1, &am2};

  // The node answers healthily until every daemon runs; it is then replaced on the same port by
  // one that fails, and later by a healthy one again.
  constexpr std::string_view kGaKey = "ga-fleet-key-5d2e";
  const std::string off = "10.9.9.9:443";
  auto node = std::make_unique<NodeSim>(kGaKey);
  const int node_port = node->port();
  const std::string up = node->addr();
  const std::vector<std::string> hosts = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
  std::vector<std::unique_ptr<Daemon>> daemons;
  for (const std::string& h : hosts) {
    const std::filesystem::path d = dir_.path() / h;
    std::filesystem::create_directories(d);
    daemons.push_back(
        std::make_unique<Daemon>(d, json{{"alertmanager_urls", {am1.url(), am2.url()}},
                                         {"local_ip", h},
                                         {"ga_secret", kGaKey},
                                         {"ga_frequency", 1},
                                         {"ga_alarm_time", 2},
                                         {"ga_addr", json::array({{{"name", "path-a"},
                                                                   {"switch", true},
                                                                   {"up_addr", {up}},
                                                                   {"off_addr", {off}}}})}}));
  }
  // The messages that begin with the text (a firing message may name resolved alerts inside).
  auto starting = [&](std::string_view text) {
    std::vector<std::string> out;
    for (const std::string& m : sink.Messages()) {
      if (m.starts_with(text)) out.push_back(m);
    }
    return out;
  };
  auto tails = [&] {
    std::string out;
    for (auto& d : daemons) out += d->Tail();
    return out;
  };
  // Every daemon posts to both instances (its heartbeat shows it).
  ASSERT_TRUE(Eventually(
      [&] {
        for (Alertmanager* am : both) {
          if (am->Get("/api/v2/alerts?filter=alertname%3D%22GatewardenHeartbeat%22").size() != 3) {
            return false;
          }
        }
        return true;
      },
      60s))
      << tails();

  node.reset();
  node = std::make_unique<NodeSim>(
      kGaKey, std::vector<std::string>{"--mode", "code", "--code", "3", "--errmsg", "down"},
      node_port);
  ASSERT_TRUE(Eventually([&] { return !starting("[FIRING").empty(); }, 90s))
      << sink.Out() << relay.Log() << tails();
  // The second instance has looked the group up twice (its first flush, after waiting its turn,
  // and the next a group interval later): a duplicate of the first flush would have been sent.
  const double queries_before = am2.Metric("alertmanager_nflog_queries_total");
  ASSERT_TRUE(Eventually(
      [&] { return am2.Metric("alertmanager_nflog_queries_total") >= queries_before + 2; }, 90s));
  std::vector<std::string> firing = MessagesWith(sink, "GatewardenPathDown");
  ASSERT_EQ(firing.size(), 1u) << sink.Out();
  EXPECT_TRUE(firing[0].starts_with("[FIRING:3] GatewardenPathDown up=" + up + "\n")) << firing[0];
  // The summary is the node's reason without the request id, so the three hosts' alerts of one
  // cause share it: one count line, and the hosts named once, as one range.
  EXPECT_NE(firing[0].find(fmt::format("\n{} x resp code: 3, err: down\n", hosts.size())),
            std::string::npos)
      << firing[0];
  EXPECT_NE(firing[0].find("\ninstance\n10.0.0.1~10.0.0.3\n"), std::string::npos) << firing[0];

  // The node heals just after the second instance looked the group up (see the first fleet test):
  // the daemons' resolved alerts reach both instances before either flushes the group again.
  const double queries_firing = am2.Metric("alertmanager_nflog_queries_total");
  ASSERT_TRUE(Eventually(
      [&] { return am2.Metric("alertmanager_nflog_queries_total") > queries_firing; }, 90s));
  node.reset();
  node = std::make_unique<NodeSim>(kGaKey, std::vector<std::string>{}, node_port);
  ASSERT_TRUE(Eventually([&] { return !starting("[RESOLVED").empty(); }, 90s))
      << sink.Out() << relay.Log() << tails();
  // The second instance is done with the healed group once only the heartbeat's group is left.
  ASSERT_TRUE(Eventually(
      [&] { return am2.Metric("alertmanager_dispatcher_aggregation_groups") == 1; }, 120s));
  std::vector<std::string> resolved = starting("[RESOLVED");
  ASSERT_EQ(resolved.size(), 1u) << sink.Out();
  EXPECT_TRUE(resolved[0].starts_with("[RESOLVED:3] GatewardenPathDown up=" + up + "\n"))
      << resolved[0];
  EXPECT_EQ(starting("[FIRING").size(), 1u) << sink.Out();
  EXPECT_EQ(sink.MessageCount(), 2) << sink.Out();
  EXPECT_EQ(CountOf(sink.Out(), "signature:    ok"), 2u) << sink.Out();
  for (auto& d : daemons) EXPECT_TRUE(d->Alive()) << d->Tail();
  ExpectNoSecret(relay.Log());
}

// Two relays, one beside each instance, each instance notifying its own; both watch the
// heartbeats on both instances.
TEST_F(FleetTest, TwoRelaysNameASilentHostOnceAndOneStoppedLosesNothing) {
  cert_ = MakeSelfSignedCert(dir_.path(), "sink");
  sink_ = std::make_unique<Sink>(TlsSinkArgs(cert_, kRelaySecret));
  Sink& sink = *sink_;
  const int port1 = FreeLoopbackPort(), port2 = FreeLoopbackPort();
  auto yaml = [](int relay_port) {
    return fmt::format(R"(route:
  receiver: ops-robot
  group_by: [alertname, up]
  group_wait: 1s
  group_interval: 4s
  repeat_interval: 4h
  routes:
    - matchers: ['alertname="GatewardenHeartbeat"']
      receiver: nobody
receivers:
  - name: ops-robot
    webhook_configs:
      - url: http://127.0.0.1:{}/alertmanager/ops
        send_resolved: true
        http_config:
          authorization:
            credentials: {}
  - name: nobody
)",
                       relay_port, kWebhookToken);
  };
  am1_ = std::make_unique<Alertmanager>(dir_.path(), "am1", yaml(port1));
  am2_ = std::make_unique<Alertmanager>(dir_.path(), "am2", yaml(port2),
                                        std::vector<std::string>{am1_->cluster_addr()});
  ASSERT_TRUE(Eventually([&] { return am1_->Peers() == 2 && am2_->Peers() == 2; }, 60s));
  auto relay_config = [&](int port, std::string_view name) {
    json c = RelayConfig(sink, cert_, port);
    const std::filesystem::path state = dir_.path() / name;
    std::filesystem::create_directories(state);
    c["alertmanager_urls"] = {am1_->url(), am2_->url()};
    c["watch_interval"] = 1;
    c["watch_grace"] = 1;
    c["state_dir"] = state.string();
    return c;
  };
  std::filesystem::create_directories(dir_.path() / "r1");
  std::filesystem::create_directories(dir_.path() / "r2");
  auto relay1 = std::make_unique<RelayProcess>(dir_.path() / "r1", relay_config(port1, "s1"));
  auto relay2 = std::make_unique<RelayProcess>(dir_.path() / "r2", relay_config(port2, "s2"));
  auto logs = [&] { return sink.Out() + (relay1 ? relay1->Log() : "") + relay2->Log(); };

  auto heartbeat = [](std::string_view host, std::chrono::seconds left) {
    return json{
        {"labels", {{"alertname", "GatewardenHeartbeat"}, {"instance", host}, {"region", "r1"}}},
        {"annotations", {{"summary", "gatewarden is running"}}},
        {"endsAt", FormatTime(std::chrono::system_clock::now() + left)}};
  };
  // 100 hosts lose the same 20 far-side addresses of one node: one line names the 2,000 alerts.
  json many = json::array();
  for (int h = 1; h <= 100; ++h) {
    for (int o = 1; o <= 20; ++o) {
      json a = PathDown(fmt::format("10.1.1.{}", h), "10.0.0.2:443");
      a["labels"]["off"] = fmt::format("10.9.0.{}:443", o);
      a["annotations"]["summary"] = "off address unreachable";
      many.push_back(std::move(a));
    }
  }
  for (Alertmanager* am : {am1_.get(), am2_.get()}) ASSERT_TRUE(am->PostAlerts(many));
  ASSERT_TRUE(Eventually([&] { return !MessagesWith(sink, "[FIRING:2000]").empty(); }, 60s))
      << logs();
  const std::string one_line = MessagesWith(sink, "[FIRING:2000]").at(0);
  EXPECT_TRUE(one_line.starts_with(
      "[FIRING:2000] GatewardenPathDown up=10.0.0.2:443\njob=gatewarden name=path-a "
      "severity=critical\ninstance -> off\n10.1.1.1~10.1.1.100 -> 10.9.0.1:443~10.9.0.20:443\n"
      "2000 x off address unreachable\nfirst started "))
      << one_line;
  EXPECT_TRUE(one_line.ends_with("\n请及时处理")) << one_line;

  // Host .2 stops: its heartbeat ends in a few seconds, its path alert some seconds later.
  json posts = {heartbeat("10.1.0.1", 600s), heartbeat("10.1.0.2", 4s),
                PathDown("10.1.0.2", "10.0.0.1:443")};
  posts[2]["endsAt"] = FormatTime(std::chrono::system_clock::now() + 14s);
  for (Alertmanager* am : {am1_.get(), am2_.get()}) ASSERT_TRUE(am->PostAlerts(posts));

  ASSERT_TRUE(Eventually(
      [&] { return !MessagesWith(sink, "[FIRING:1] GatewardenHostSilent").empty(); }, 60s))
      << logs();
  const std::string silent = MessagesWith(sink, "GatewardenHostSilent").at(0);
  EXPECT_TRUE(
      silent.starts_with("[FIRING:1] GatewardenHostSilent\ninstance=10.1.0.2 region=r1 "
                         "severity=critical\n1 x gatewarden on 10.1.0.2 is silent: nothing "
                         "heard since "))
      << silent;
  // The expired path alert is not a recovery.
  ASSERT_TRUE(Eventually([&] { return !MessagesWith(sink, "no longer reported").empty(); }, 60s))
      << logs();
  const std::string expired = MessagesWith(sink, "no longer reported").at(0);
  EXPECT_TRUE(expired.starts_with(
      "[no longer reported (host silent):1] GatewardenPathDown up=10.0.0.1:443\n"))
      << expired;
  EXPECT_TRUE(MessagesWith(sink, "[RESOLVED").empty()) << sink.Out();
  // Both relays posted the silent host; the group read it once.
  EXPECT_GE(relay1->Count("[Watch] host 10.1.0.2 is silent"), 1u) << logs();
  EXPECT_GE(relay2->Count("[Watch] host 10.1.0.2 is silent"), 1u) << logs();
  EXPECT_EQ(MessagesWith(sink, "GatewardenHostSilent").size(), 1u) << sink.Out();

  // One relay and its instance stop: the other still names a silent host and tells its return.
  relay1.reset();
  am1_->Stop();
  ASSERT_TRUE(am2_->PostAlerts(json{heartbeat("10.1.0.1", 2s), heartbeat("10.1.0.2", 600s)}));
  ASSERT_TRUE(Eventually(
      [&] {
        for (const std::string& m : MessagesWith(sink, "GatewardenHostSilent")) {
          if (m.find("10.1.0.1") != std::string::npos && m.starts_with("[FIRING")) return true;
        }
        return false;
      },
      60s))
      << logs();
  ASSERT_TRUE(Eventually(
      [&] {
        // In the group of the host still silent, or alone.
        for (const std::string& m : MessagesWith(sink, "GatewardenHostSilent")) {
          if (m.find("[RESOLVED:1]\ninstance=10.1.0.2 region=r1 severity=critical\n") !=
                  std::string::npos ||
              m.starts_with("[RESOLVED:1] GatewardenHostSilent\ninstance=10.1.0.2 ")) {
            return true;
          }
        }
        return false;
      },
      60s))
      << logs();
  EXPECT_EQ(relay2->Count("post of the silent hosts failed"), 1u) << relay2->Log();
  ExpectNoSecret(logs());
}

}  // namespace
}  // namespace gw::testing
