// What -t catches before the daemon meets it (unknown keys, a level or log directory that cannot
// work, CA files without a certificate), the lines that end start-up reaching standard error
// whatever log_path says, -probe's word on a node that resets, and a storm of SIGHUPs; with the
// real binaries.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include "support/daemon_harness.h"
#include "support/loopback.h"
#include "support/tls_cert.h"

namespace gw::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kGaKey = "config-check-ga-key";

class ConfigCheckTest : public ::testing::Test {
 protected:
  ProcessResult Run(const std::string& program, const json& config, std::vector<std::string> args) {
    dir_.Write("config.json", config.dump());
    std::vector<std::string> argv = {program, "-f", "config.json"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, dir_.path().string(), 60s);
  }
  static json Entry(const std::string& up) {
    return {{"name", "n"}, {"switch", true}, {"up_addr", {up}}, {"off_addr", {"10.0.0.1:443"}}};
  }
  static json Relay(json robot = {{"access_token", "t"}, {"secret", "SECs"}}) {
    return {{"listen", "127.0.0.1:9"}, {"robots", {{"ops", robot}}}};
  }
  TempDir dir_;
};

// Every unknown key makes -t fail with one line each, and a suggestion when a key is close; the
// daemon and the relay alike.
TEST_F(ConfigCheckTest, CheckNamesEveryUnknownKeyWithItsSuggestion) {
  json entry = Entry("127.0.0.1:1");
  entry["swich"] = true;
  json daemon = {{"ga_frequncy", 5},        {"acces_token", "t"},
                 {"ga_adr", json::array()}, {"metric_listen", ":1"},
                 {"alertmanager_url", "x"}, {"LOG_LEVLE", "info"},
                 {"totally_else", 1},       {"ga_addr", json::array({entry})},
                 {"ga_secret", kGaKey}};
  auto r = Run(BuiltProgram("gatewarden"), daemon, {"-t"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // json orders the keys of an object by name: the file's order is that order.
  const char* want[] = {
      R"(ERROR [InitConfig] unknown key "LOG_LEVLE" (did you mean "log_level"?))",
      R"(ERROR [InitConfig] unknown key "acces_token" (did you mean "access_token"?))",
      R"(ERROR [InitConfig] unknown key "alertmanager_url" (did you mean "alertmanager_urls"?))",
      R"(ERROR [InitConfig] ga_addr entry 1: unknown key "swich" (did you mean "switch"?))",
      R"(ERROR [InitConfig] unknown key "ga_adr" (did you mean "ga_addr"?))",
      R"(ERROR [InitConfig] unknown key "ga_frequncy" (did you mean "ga_frequency"?))",
      R"(ERROR [InitConfig] unknown key "metric_listen" (did you mean "metrics_listen"?))",
      R"(ERROR [InitConfig] unknown key "totally_else")",
  };
  size_t at = 0;
  for (const char* line : want) {
    const size_t found = r.err.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " in order in:\n" << r.err;
    at = found;
  }
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), std::size(want)) << r.err;

  json relay = Relay({{"access_token", "t"}, {"secret", "SECs"}, {"ding_endpont", "x"}});
  relay["webhook_tokn"] = "w";
  r = Run(BuiltProgram("ding-relay"), relay, {"-t"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(R"(ERROR [InitConfig] robot ops: unknown key "ding_endpont" (did you mean )"
                       R"("ding_endpoint"?))"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(R"(ERROR [InitConfig] unknown key "webhook_tokn" (did you mean )"
                       R"("webhook_token"?))"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("SECs"), std::string::npos);

  // The relay's -t checks its level, log directory and CA files as the daemon's does.
  relay = Relay({{"access_token", "t"}, {"secret", "SECs"}, {"ding_ca_file", "/nonexistent.pem"}});
  relay["log_level"] = "loud";
  r = Run(BuiltProgram("ding-relay"), relay, {"-t"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR [Check] log_level \"loud\" is no level"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ERROR [Check] ding_ca_file: open /nonexistent.pem: No such file"),
            std::string::npos)
      << r.err;
}

// Start-up still takes a file with unknown keys and says the same words at warning level.
TEST_F(ConfigCheckTest, StartUpWarnsOfUnknownKeysAndGoesOn) {
  Daemon d(dir_.path(), {{"ga_frequncy", 5}, {"log_level", "info"}});
  ASSERT_TRUE(d.WaitForLine("[gatewarden] restarting")) << d.Tail();
  auto lines = d.LinesWith("[InitConfig] unknown key");
  ASSERT_EQ(lines.size(), 1u) << d.Tail();
  EXPECT_EQ(lines[0]["msg"], R"([InitConfig] unknown key "ga_frequncy" (did you mean )"
                             R"("ga_frequency"?))");
  EXPECT_EQ(lines[0]["level"], "warning");
}

// What start-up cannot see before it runs fails -t, naming the key and the reason.
TEST_F(ConfigCheckTest, CheckFailsOnWhatStartUpWouldMeetLater) {
  const std::string file = dir_.Write("a-file", "x");
  const std::string not_pem = dir_.Write("not-pem.crt", "hello\n");
  const std::string absent = (dir_.path() / "absent.pem").string();
  struct Case {
    json config;
    std::string err;
  } cases[] = {
      {{{"log_level", "infor"}},
       "ERROR [Check] log_level \"infor\" is no level (one of panic, fatal, error, warn, info, "
       "debug, trace)\n"},
      {{{"log_path", file + "/logs"}},
       "ERROR [Check] log_path " + file + "/logs: " + file + " is not a directory\n"},
      {{{"log_path", file}},
       "ERROR [Check] log_path " + file + ": " + file + " is not a directory\n"},
      {{{"ding_ca_file", absent}},
       "ERROR [Check] ding_ca_file: open " + absent + ": No such file or directory\n"},
      {{{"ding_ca_file", not_pem}},
       "ERROR [Check] ding_ca_file " + not_pem + ": holds no PEM certificate\n"},
      {{{"alertmanager_ca_file", dir_.path().string()}},
       "ERROR [Check] alertmanager_ca_file: read " + dir_.path().string() + ": Is a directory\n"},
  };
  for (const Case& c : cases) {
    auto r = Run(BuiltProgram("gatewarden"), c.config, {"-t"});
    EXPECT_EQ(r.status, 1) << c.config.dump();
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // A directory still to be made below one that may be written, and a certificate, pass.
  const TestCert cert = MakeSelfSignedCert(dir_.path());
  auto r = Run(BuiltProgram("gatewarden"),
               {{"log_path", (dir_.path() / "new" / "deeper").string()},
                {"log_level", "WARN"},
                {"ding_ca_file", cert.cert_file}},
               {"-t"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "new"));

  // A directory the daemon's user cannot write: only a user without root's rights sees it.
  if (::geteuid() == 0) return;
  const auto closed = dir_.path() / "closed";
  std::filesystem::create_directory(closed);
  std::filesystem::permissions(closed, std::filesystem::perms(0555));
  r = Run(BuiltProgram("gatewarden"), {{"log_path", (closed / "logs").string()}}, {"-t"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR [Check] log_path " + (closed / "logs").string() +
                       ": cannot create in " + closed.string() + ": Permission denied\n"),
            std::string::npos)
      << r.err;
}

// Each line that ends start-up with status 1 reaches standard error though the log goes to
// files, and the log file has it too.
TEST_F(ConfigCheckTest, FatalStartUpLinesReachStandardErrorWithLogFiles) {
  LoopbackSocket taken = BindLoopbackPort(4);
  const LoopbackSocket refused = BindLoopbackPort();
  // A copy of the daemon away from its companion.
  const auto bin = dir_.path() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(BuiltProgram("gatewarden"), bin / "gatewarden");
  const std::string lonely = (bin / "gatewarden").string();
  struct Case {
    std::string program;
    json config;
    std::string line;
  } cases[] = {
      {BuiltProgram("gatewarden"),
       {{"metrics_listen", taken.addr()}},
       "ERROR [InitMetrics] failed: "},
      {BuiltProgram("gatewarden"),
       {{"sql_conn", "u:p@tcp(" + refused.addr() + ")/db"}},
       "ERROR [InitDB] failed: "},
      {BuiltProgram("gatewarden"),
       {{"ga_secret", std::string(300, 'k')}, {"ga_addr", json::array({Entry("127.0.0.1:1")})}},
       "FATAL [NewGaProxyMonitor] set up the cipher from the configured ga_secret failed: "},
      {lonely,
       {{"access_token", "t"}, {"secret", "SECs"}},
       "ERROR [DingAlarm] init dingTalk failed: "},
      {lonely,
       {{"alertmanager_urls", {"http://127.0.0.1:9"}}},
       "ERROR [Alertmanager] init failed: "},
      {BuiltProgram("ding-relay"),
       {{"listen", taken.addr()},
        {"robots", {{"ops", {{"access_token", "t"}, {"secret", "SECs"}}}}}},
       "ERROR [InitRelay] failed: "},
  };
  int n = 0;
  for (Case& c : cases) {
    const auto logs = dir_.path() / fmt::format("logs{}", ++n);
    c.config["log_path"] = logs.string();
    auto r = Run(c.program, c.config, {});
    EXPECT_EQ(r.status, 1) << c.line << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << c.line << " not in:\n" << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.find("SECs"), std::string::npos);
    std::string logged;
    for (const auto& de : std::filesystem::directory_iterator(logs)) {
      if (!de.is_symlink()) logged += ReadFile(de.path());
    }
    EXPECT_NE(logged.find(c.line.substr(c.line.find(' ') + 1)), std::string::npos) << logged;
  }
}

// A node that resets the connection instead of answering: -probe says what that often means.
TEST_F(ConfigCheckTest, ProbeOfANodeThatResetsNamesAWrongKey) {
  LoopbackSocket node = BindLoopbackPort(4);
  std::jthread peer([&node] {
    pollfd waiting{node.fd.get(), POLLIN, 0};
    if (::poll(&waiting, 1, 30000) != 1) return;  // never asked: the test fails on its output
    UniqueFd conn(::accept4(node.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    pollfd p{conn.get(), POLLIN, 0};
    char buf[512];
    if (::poll(&p, 1, 10000) == 1 && ::read(conn.get(), buf, sizeof buf) < 0) buf[0] = 0;
    const linger reset{1, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  });
  auto r = Run(BuiltProgram("gatewarden"),
               {{"ga_secret", kGaKey}, {"ga_addr", json::array({Entry(node.addr())})}}, {"-probe"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with(
      "connection reset by peer (the node reset the connection instead of answering: a GA key "
      "that differs from the node's looks like this)\n"))
      << r.out;
}

// A storm of SIGHUPs writes about two lines a second, with the count of those it folded; a
// reload that changes something is still said at once.
TEST_F(ConfigCheckTest, SighupStormWritesABoundedNumberOfLines) {
  json c = {{"log_level", "info"}};
  Daemon d(dir_.path(), c);
  ASSERT_TRUE(d.WaitForLine("[gatewarden] restarting")) << d.Tail();
  const auto start = std::chrono::steady_clock::now();
  int sent = 0;
  while (std::chrono::steady_clock::now() - start < 1500ms) {
    ASSERT_EQ(::kill(d.pid(), SIGHUP), 0);
    ++sent;
    std::this_thread::yield();
  }
  c["log_path"] = d.log_dir().string();
  c["ga_frequency"] = 30;
  { std::ofstream(dir_.path() / "config.json") << c.dump(); }
  ASSERT_EQ(::kill(d.pid(), SIGHUP), 0);
  ASSERT_TRUE(d.WaitForLine("keys changed: ga_frequency", 30s)) << d.Tail();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto lines = d.LinesWith("[Reload]");
  EXPECT_LE(lines.size(), 2 * (static_cast<size_t>(seconds) + 1) + 2)
      << sent << " signals in " << seconds << " s";
  EXPECT_FALSE(d.LinesWith("[Reload] the last line repeated ").empty()) << d.Tail(30);
  std::cout << sent << " SIGHUPs in " << seconds << " s: " << lines.size() << " lines\n";
  EXPECT_EQ(d.proc().Kill(SIGTERM), 0);
}

}  // namespace
}  // namespace gw::testing
