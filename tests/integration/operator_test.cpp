// The operator's commands (-t, -probe, -test-alarm) and the metrics endpoint, with the real binary
// against the GA node simulator, the robot sink and promtool.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "support/daemon_harness.h"
#include "utils/fd.h"

namespace gw::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kGaKey = "operator-test-ga-key";
constexpr const char* kSecret = "SECoperator-robot-secret";
constexpr const char* kToken = "operator-access-token";
constexpr const char* kDbPassword = "db-pass-word";

// A port that was free a moment ago on 127.0.0.1.
int FreePort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  return ntohs(a.sin_port);
}

std::string PromtoolProblems(const TempDir& dir, const std::string& text) {
  auto file = dir.Write("scraped.txt", text);
  auto r = RunProcess({"sh", "-c", "promtool check metrics < " + file});
  if (r.status == 0 && r.out.empty() && r.err.empty()) return "";
  return fmt::format("status {}: {}{}", r.status, r.out, r.err);
}

class OperatorTest : public ::testing::Test {
 protected:
  // Runs the binary with the configuration written to config.json in the test's directory.
  ProcessResult Run(const json& config, std::vector<std::string> args) {
    dir_.Write("config.json", config.dump());
    std::vector<std::string> argv = {BuiltProgram("gatewarden"), "-f", "config.json"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, dir_.path().string(), 60s);
  }
  static void ExpectNoSecret(const ProcessResult& r) {
    for (std::string_view s : {std::string_view(kSecret), std::string_view(kToken),
                               std::string_view(kDbPassword), kGaKey, std::string_view("dbuser")}) {
      EXPECT_EQ(r.out.find(s), std::string::npos) << s << " in:\n" << r.out;
      EXPECT_EQ(r.err.find(s), std::string::npos) << s << " in:\n" << r.err;
    }
  }
  json Pair(const std::string& name, const std::string& up, bool on = true) {
    return {{"name", name}, {"switch", on}, {"up_addr", {up}}, {"off_addr", {"198.51.100.7:443"}}};
  }

  TempDir dir_;
};

TEST_F(OperatorTest, CheckPrintsASummaryAndTouchesNothing) {
  const auto logs = dir_.path() / "logs" / "deeper";
  json c = {{"access_token", kToken},
            {"secret", kSecret},
            {"ding_endpoint", "https://robot.example:8443/ignored"},
            {"sql_conn", std::string("dbuser:") + kDbPassword + "@tcp([fd00::5]:3307)/monitor"},
            {"log_path", (logs / "gatewarden.%Y%m%d.log").string()},
            {"log_level", "warn"},
            {"ga_secret", kGaKey},
            {"metrics_listen", "[::1]:9464"},
            {"ga_addr", json::array({Pair("a", "127.0.0.1:1"),
                                     Pair("b", "127.0.0.1:2", false),
                                     {{"name", "c"},
                                      {"switch", true},
                                      {"up_addr", {"127.0.0.1:3", "127.0.0.1:4"}},
                                      {"off_addr", {"198.51.100.1:1", "198.51.100.2:2"}}}})}};
  auto r = Run(c, {"-t"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "configuration: config.json\n"
            "log: " +
                (logs / "gatewarden.%Y%m%d.log").string() +
                ", level warn\n"
                "ga pairs: 5 monitored (entries switched off: 1)\n"
                "database: [fd00::5]:3307, database monitor\n"
                "robot: robot.example, credentials set\n"
                "metrics: [::1]:9464\n"
                "state: none\n");
  ExpectNoSecret(r);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "logs"));

  // The bare minimum, and a robot with half its credentials.
  r = Run({{"secret", kSecret}}, {"-t"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "configuration: config.json\n"
            "log: standard error, level info\n"
            "ga pairs: 0 monitored (entries switched off: 0)\n"
            "database: none\n"
            "robot: oapi.dingtalk.com, credentials incomplete (no access_token)\n"
            "metrics: none\n"
            "state: none\n");
  ExpectNoSecret(r);
}

TEST_F(OperatorTest, CheckFailsAsStartUpWould) {
  struct Case {
    json config;
    std::string err;
  } cases[] = {
      {{{"secret", kSecret}, {"ga_addr", json::array({Pair("", "127.0.0.1:1")})}},
       "ERROR [InitConfig] failed: GA Node Name is empty \n"},
      {{{"secret", kSecret}, {"metrics_listen", "::1:9464"}},
       "ERROR [InitConfig] failed: metrics_listen \"::1:9464\" is not host:port: an IPv6 address "
       "needs brackets\n"},
      {{{"secret", kSecret}, {"access_token", 5}},
       "ERROR [InitConfig] failed: decode config file failed: cannot decode number into "
       "\"access_token\" of type string\n"},
      {{{"sql_conn", std::string("dbuser:") + kDbPassword + "@tcp(db:3306)"}},
       "ERROR [InitDB] failed: "},
      {{{"ga_secret", std::string(300, 'k')}, {"ga_addr", json::array({Pair("a", "127.0.0.1:1")})}},
       "ERROR [NewGaProxyMonitor] set up the cipher from the configured ga_secret failed: "},
  };
  for (const Case& c : cases) {
    auto r = Run(c.config, {"-t"});
    EXPECT_EQ(r.status, 1) << c.config.dump();
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    ExpectNoSecret(r);
  }
}

// A daemon binary without its companions beside it (copied away from its installation): -t names
// what it misses, as each feature that needs one would fail.
TEST_F(OperatorTest, CheckFindsTheCompanionsOrSaysWhereItLooked) {
  const auto bin = dir_.path() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(BuiltProgram("gatewarden"), bin / "gatewarden");
  dir_.Write("config.json", json({{"access_token", kToken}, {"secret", kSecret}}).dump());
  auto r = RunProcess({(bin / "gatewarden").string(), "-f", "config.json", "-t"},
                      dir_.path().string(), 60s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(
      r.err.find("ERROR [DingAlarm] init dingTalk failed: cannot find robot-send (looked in " +
                 (dir_.path() / "lib" / "gatewarden").string() + " and " +
                 (bin / "lib" / "gatewarden").string() + ")\n"),
      std::string::npos)
      << r.err;
  ExpectNoSecret(r);

  dir_.Write("config.json", json({{"metrics_listen", "127.0.0.1:9464"}}).dump());
  r = RunProcess({(bin / "gatewarden").string(), "-f", "config.json", "-t"}, dir_.path().string(),
                 60s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR [InitMetrics] failed: listen on 127.0.0.1:9464 failed: cannot find "
                       "metrics-http.so"),
            std::string::npos)
      << r.err;

  // With the build's companions beside it, the same binary is content.
  std::filesystem::create_directories(bin / "lib");
  std::filesystem::create_directory_symlink(
      std::filesystem::path(BuiltProgram("gatewarden")).parent_path() / "lib" / "gatewarden",
      bin / "lib" / "gatewarden");
  r = RunProcess({(bin / "gatewarden").string(), "-f", "config.json", "-t"}, dir_.path().string(),
                 60s);
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(OperatorTest, ProbeEveryPairOnceWithTheExitStatus) {
  NodeSim healthy(kGaKey);
  NodeSim failing(kGaKey, {"--mode", "code", "--code", "3", "--errmsg", "no route"});
  const std::string refused = "127.0.0.1:" + std::to_string(FreePort());
  json c = {
      {"ga_secret", kGaKey},
      {"ga_addr", json::array({Pair("healthy", healthy.addr()), Pair("failing", failing.addr()),
                               Pair("refused", refused), Pair("off", refused, false)})}};
  auto r = Run(c, {"-probe"});
  EXPECT_EQ(r.status, 1);
  const std::string id = "\\[[0-9a-f-]{36}\\]";
  EXPECT_TRUE(std::regex_match(
      r.out,
      std::regex("healthy " + healthy.addr() + " -> 198\\.51\\.100\\.7:443: ok [0-9]+ms\n" +
                 "failing " + failing.addr() + " -> 198\\.51\\.100\\.7:443: FAILED code 3: " + id +
                 " resp code: 3, err: no route\n" + "refused " + refused +
                 " -> 198\\.51\\.100\\.7:443: FAILED code 1: " + id +
                 " dial upAddr failed: [^\n]*connection refused\n")))
      << r.out;
  ExpectNoSecret(r);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "logs"));
  // Each pair was asked once.
  EXPECT_EQ(healthy.Lines(1).size(), 1u);
  EXPECT_EQ(failing.Lines(1).size(), 1u);

  c["ga_addr"] = json::array({Pair("healthy", healthy.addr()), Pair("off", refused, false)});
  r = Run(c, {"-probe"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("healthy [^\n]*: ok [0-9]+ms\n"))) << r.out;
}

TEST_F(OperatorTest, TestAlarmIsSentOnceOrSaysWhyNot) {
  TestCert cert = MakeSelfSignedCert(dir_.path(), "sink");
  Sink sink({"--cert", cert.cert_file, "--key", cert.key_file, "--secret", kSecret});
  json c = {{"access_token", kToken},
            {"secret", kSecret},
            {"ding_endpoint", sink.endpoint()},
            {"ding_ca_file", cert.cert_file},
            {"alarm_member", {"13800000000"}}};
  auto r = Run(c, {"-test-alarm", "gatewarden test alarm 测试"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "sent\n");
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(sink.Messages(), std::vector<std::string>{"gatewarden test alarm 测试"}) << sink.Out();
  EXPECT_NE(sink.Out().find("signature:    ok"), std::string::npos) << sink.Out();
  EXPECT_NE(sink.Out().find("13800000000"), std::string::npos) << sink.Out();

  // The sink gone: the send's error, masked.
  const std::string down = "https://127.0.0.1:" + std::to_string(FreePort());
  c["ding_endpoint"] = down;
  r = Run(c, {"--test-alarm=down"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("test alarm failed: ")) << r.err;
  EXPECT_NE(r.err.find("127.0.0.1"), std::string::npos) << r.err;
  ExpectNoSecret(r);

  // No credentials; an empty text.
  r = Run({{"access_token", kToken}}, {"-test-alarm", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "test alarm failed: no robot credentials: access_token and secret must both be set\n");
  r = Run({{"access_token", kToken}, {"secret", kSecret}}, {"-test-alarm", ""});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "test alarm failed: the text is empty\n");
  EXPECT_EQ(sink.MessageCount(), 1);

  // Two commands at once.
  r = Run(c, {"-t", "-test-alarm", "x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("only one of -t, -probe and -test-alarm may be given\n")) << r.err;
}

TEST_F(OperatorTest, MetricsEndpointServesOnlyItsPathsAndABindFailureEndsStartUp) {
  const int port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  TempDir first, second_dir;
  Daemon d(first.path(), {{"metrics_listen", addr}, {"local_ip", "x"}});
  httplib::Client cli("127.0.0.1", port);
  std::string health;
  ASSERT_TRUE(Eventually([&] {
    auto r = cli.Get("/healthz");
    if (!r || r->status != 200) return false;
    health = r->body;
    return true;
  })) << d.Tail();
  EXPECT_EQ(health, "ok");
  // The start-up notice is counted once start-up has gone past the listener.
  std::string body, content_type;
  ASSERT_TRUE(Eventually([&] {
    auto r = cli.Get("/metrics");
    if (!r || r->status != 200) return false;
    body = r->body;
    content_type = r->get_header_value("Content-Type");
    return body.find("\ngatewarden_alarms_raised_total{kind=\"notice\"} 1\n") != std::string::npos;
  })) << body;
  EXPECT_EQ(content_type, "text/plain; version=0.0.4");
  EXPECT_EQ(PromtoolProblems(dir_, body), "") << body;
  for (const char* path : {"/", "/metrics/", "/favicon.ico"}) {
    auto r = cli.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
  }
  auto post = cli.Post("/metrics", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 404);

  // A second daemon on the same address ends start-up, naming it.
  Daemon second(second_dir.path(), {{"metrics_listen", addr}, {"local_ip", "x"}});
  EXPECT_EQ(second.proc().Wait(30s), 1) << second.Tail();
  auto lines = second.LinesWith("[InitMetrics] failed: listen on " + addr + " failed: ");
  EXPECT_EQ(lines.size(), 1u) << second.Tail();
  EXPECT_TRUE(second.LinesWith("restarting").empty());
}

// The value of the one sample whose name and labels are given; -1 when there is none.
double Sample(const std::string& text, const std::string& series) {
  const std::string head = "\n" + series + " ";
  size_t p = text.find(head);
  if (p == std::string::npos) return -1;
  return std::stod(text.substr(p + head.size(), text.find('\n', p + 1) - p - head.size()));
}

TEST_F(OperatorTest, MetricsOfAScriptedRunMatchTheLog) {
  NodeSim healthy(kGaKey);
  NodeSim failing(kGaKey, {"--mode", "code", "--code", "3", "--errmsg", "no route"});
  const int port = FreePort();
  const std::string odd_name = "q\"uo\\te";  // a quote and a backslash
  Daemon d(dir_.path(), {{"ga_secret", kGaKey},
                         {"ga_frequency", 1},
                         {"ga_alarm_time", 2},
                         {"ga_suppress_time", 10},
                         {"local_ip", "x"},
                         {"metrics_listen", "127.0.0.1:" + std::to_string(port)},
                         {"ga_addr", json::array({Pair(odd_name, healthy.addr()),
                                                  Pair("failing", failing.addr())})}});
  // One alarm (2 failures), then at least two suppressed ones (4 and 6 failures).
  ASSERT_TRUE(
      Eventually([&] { return d.LinesWith("alert suppression count: 2").size() == 1; }, 60s))
      << d.Tail();

  const std::string odd =
      R"(name="q\"uo\\te",up=")" + healthy.addr() + R"(",off="198.51.100.7:443")";
  const std::string bad = R"(name="failing",up=")" + failing.addr() + R"(",off="198.51.100.7:443")";
  struct Counts {
    size_t successes = 0, failures = 0, alarms = 0, suppressed = 0;
    bool operator==(const Counts&) const = default;
  };
  auto from_log = [&] {
    Counts c;
    for (const LogEntry& e : d.Entries()) {
      const std::string msg = e.value("msg", "");
      if (e.value("action", "") == "CheckHealth" && e.value("name", "") == odd_name &&
          msg == "success") {
        ++c.successes;
      }
      if (msg.find("check failed: " + failing.addr()) != std::string::npos) ++c.failures;
      if (e.value("alarm", "") == "call") ++c.alarms;
      if (msg.find("alert suppression count") != std::string::npos) ++c.suppressed;
    }
    return c;
  };
  httplib::Client cli("127.0.0.1", port);
  std::string text;
  Counts logged, scraped;
  // Probes go on meanwhile: a scrape between two equal reads of the log must match them.
  ASSERT_TRUE(Eventually(
      [&] {
        Counts before = from_log();
        auto res = cli.Get("/metrics");
        if (!res || res->status != 200) return false;
        text = res->body;
        scraped = {static_cast<size_t>(
                       Sample(text, "gatewarden_probes_total{" + odd + ",result=\"success\"}")),
                   static_cast<size_t>(
                       Sample(text, "gatewarden_probes_total{" + bad + ",result=\"failure\"}")),
                   static_cast<size_t>(Sample(text, "gatewarden_alarms_raised_total{kind=\"ga\"}")),
                   static_cast<size_t>(Sample(text, "gatewarden_alarms_suppressed_total"))};
        logged = from_log();
        return before == logged && scraped == logged;
      },
      30s))
      << "log " << logged.successes << "/" << logged.failures << "/" << logged.alarms << "/"
      << logged.suppressed << ", metrics " << scraped.successes << "/" << scraped.failures << "/"
      << scraped.alarms << "/" << scraped.suppressed << "\n"
      << text;
  EXPECT_GE(logged.failures, 6u);
  EXPECT_EQ(logged.alarms, 1u);
  EXPECT_EQ(Sample(text, "gatewarden_probes_total{" + odd + ",result=\"failure\"}"), 0);
  EXPECT_EQ(Sample(text, "gatewarden_probes_total{" + bad + ",result=\"success\"}"), 0);
  EXPECT_EQ(Sample(text, "gatewarden_pair_up{" + odd + "}"), 1);
  EXPECT_EQ(Sample(text, "gatewarden_pair_up{" + bad + "}"), 0);
  EXPECT_EQ(Sample(text, "gatewarden_probe_last_status{" + bad + "}"), 3);
  EXPECT_EQ(Sample(text, "gatewarden_probe_last_status{" + odd + "}"), 0);
  EXPECT_EQ(Sample(text, "gatewarden_pair_consecutive_failures{" + bad + "}"),
            static_cast<double>(logged.failures));
  EXPECT_EQ(Sample(text, "gatewarden_probe_duration_seconds_count{" + bad + "}"),
            static_cast<double>(logged.failures));
  EXPECT_EQ(Sample(text, "gatewarden_probe_duration_seconds_bucket{" + bad + ",le=\"+Inf\"}"),
            static_cast<double>(logged.failures));
  EXPECT_GT(Sample(text, "gatewarden_probe_duration_seconds_sum{" + bad + "}"), 0);
  EXPECT_EQ(Sample(text, "gatewarden_alarms_raised_total{kind=\"notice\"}"), 1);
  // Without robot credentials nothing is sent, and nothing is lost either.
  EXPECT_EQ(Sample(text, "gatewarden_alarm_sends_total{result=\"ok\"}"), 0);
  EXPECT_EQ(Sample(text, "gatewarden_alarm_texts_dropped_total"), 0);
  EXPECT_EQ(Sample(text, "gatewarden_log_write_failures_total"), 0);
  EXPECT_EQ(PromtoolProblems(dir_, text), "") << text;
}

TEST_F(OperatorTest, WithoutMetricsListenNothingListens) {
  Daemon d(dir_.path(), {{"local_ip", "x"}});
  ASSERT_TRUE(d.WaitForLine("[gatewarden] restarting"));
  for (const std::string& target : d.FdTargets()) {
    EXPECT_EQ(target.find("socket:"), std::string::npos) << target;
  }
}

}  // namespace
}  // namespace gw::testing
