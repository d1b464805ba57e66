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
#include "support/loopback.h"
#include "utils/fd.h"

namespace gw::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// These four values double as search strings in ExpectNoSecret, so each must be text that no
// legitimate output contains; a short or common word here would make the checks fail on harmless
// lines.
constexpr std::string_view kGaKey = "operator-test-ga-key";
constexpr const char* kSecret = "SECoperator-robot-secret";
constexpr const char* kToken = "operator-access-token";
constexpr const char* kDbPassword = "db-pass-word";

// A port that was free a moment ago on 127.0.0.1.
int FreePort() { return BindLoopbackPort().port; }

// Returns an empty string when promtool accepts the text, so callers compare with "" and a
// mismatch prints the complaint. A promtool that is not installed also counts as a problem,
// because sh then exits with a non-zero status.
std::string PromtoolProblems(const TempDir& dir, const std::string& text) {
  auto file = dir.Write("scraped.txt", text);
  auto r = RunProcess({"sh", "-c", "promtool check metrics < " + file});
  // Output with exit status 0 is still a problem: lint remarks must not slip through just because
  // the text parses.
  if (r.status == 0 && r.out.empty() && r.err.empty()) return "";
  return fmt::format("status {}: {}{}", r.status, r.out, r.err);
}

// -t's last line when the test runs as root.
std::string RootLine() {
  // The summary is compared as a whole, so the expected text has to follow the user the test runs
  // as; both summaries in the first test append this line.
  return ::geteuid() == 0
             ? "checked as root: the service user's view of files and directories may differ\n"
             : "";
}

class OperatorTest : public ::testing::Test {
 protected:
  // Runs the binary with the configuration written to config.json in the test's directory.
  ProcessResult Run(const json& config, std::vector<std::string> args) {
    // The file is rewritten on each call, so one test can run several configurations in turn. The
    // binary starts in the same directory, which lets -f take the bare name and keeps the
    // temporary path out of the "configuration:" line.
    dir_.Write("config.json", config.dump());
    std::vector<std::string> argv = {BuiltProgram("gatewarden"), "-f", "config.json"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, dir_.path().string(), 60s);
  }
  // Looks through both output streams, since an error message can leak as easily as a summary. The
  // database account name "dbuser" is held to the same rule as the passwords and tokens.
  static void ExpectNoSecret(const ProcessResult& r) {
    for (std::string_view s : {std::string_view(kSecret), std::string_view(kToken),
                               std::string_view(kDbPassword), kGaKey, std::string_view("dbuser")}) {
      EXPECT_EQ(r.out.find(s), std::string::npos) << s << " in:\n" << r.out;
      EXPECT_EQ(r.err.find(s), std::string::npos) << s << " in:\n" << r.err;
    }
  }
  // One up address and one off address make exactly one monitored pair. The off address is from a
  // range reserved for documentation, and the probe patterns and metric labels below spell it out,
  // so changing it here means changing them too.
  json Pair(const std::string& name, const std::string& up, bool on = true) {
    return {{"name", name}, {"switch", on}, {"up_addr", {up}}, {"off_addr", {"198.51.100.7:443"}}};
  }

  TempDir dir_;
};

TEST_F(OperatorTest, CheckPrintsASummaryAndTouchesNothing) {
  // Neither "logs" nor "deeper" exists beforehand, so a -t that created the log directory would
  // leave a trace for the last check of this run.
  const auto logs = dir_.path() / "logs" / "deeper";
  // Entry a gives 1 pair, b is switched off, and c gives 2 up x 2 off = 4, hence the 5 monitored
  // pairs and 1 switched-off entry expected below. The bracketed IPv6 addresses check that the
  // summary keeps their brackets.
  json c = {{"access_token", kToken},
            {"secret", kSecret},
            {"ding_endpoint", "https://robot.example:8443/ignored"},
            {"sql_conn", std::string("dbuser:") + kDbPassword + "@tcp([fd00::5]:3307)/monitor"},
            {"log_path", (logs / "gatewarden.%Y%m%d.log").string()},
            {"log_level", "warn"},
            {"ga_secret", kGaKey},
            {"metrics_listen", "[::1]:9464"},
            {"alertmanager_urls", {"http://am-1.example:9093", "https://[fd00::9]:9443/am"}},
            {"ga_addr", json::array({Pair("a", "127.0.0.1:1"),
                                     Pair("b", "127.0.0.1:2", false),
                                     {{"name", "c"},
                                      {"switch", true},
                                      {"up_addr", {"127.0.0.1:3", "127.0.0.1:4"}},
                                      {"off_addr", {"198.51.100.1:1", "198.51.100.2:2"}}}})}};
  auto r = Run(c, {"-t"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The whole text is compared, so wording, order and defaults are all pinned. The schedule keys
  // are not in the configuration, which makes 60 s, 3 failures and 10 min the defaults. The
  // database line drops the user part, and the robot line keeps only the host, without port 8443
  // or the path.
  EXPECT_EQ(r.out,
            "configuration: config.json\n"
            "log: " +
                (logs / "gatewarden.%Y%m%d.log").string() +
                ", level warn\n"
                "ga pairs: 5 monitored (entries switched off: 1)\n"
                "ga schedule: every 60 s (ga_frequency), an alarm at every 3 failures "
                "(ga_alarm_time), repeats suppressed for 10 min (ga_suppress_time)\n"
                "ga key: ga_secret\n"
                "database: [fd00::5]:3307, database monitor\n"
                "robot: robot.example, credentials set\n"
                "metrics: [::1]:9464\n"
                "alertmanager: http://am-1.example:9093, https://[fd00::9]:9443/am\n"
                "state: none\n" +
                RootLine());
  ExpectNoSecret(r);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "logs"));

  // The bare minimum, and a robot with half its credentials.
  r = Run({{"secret", kSecret}, {"ga_frequency", 15}, {"ga_alarm_time", 2}}, {"-t"});
  // Half the robot credentials are reported in the summary but are no error: the exit status stays
  // 0 and the line names the missing key.
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the frequency and the alarm count are set, so the 10 min of suppression is still the
  // default. The robot host is the default one too, as no ding_endpoint is given. The key file
  // path comes from a macro joined in as a string literal at compile time.
  EXPECT_EQ(r.out,
            "configuration: config.json\n"
            "log: standard error, level info\n"
            "ga pairs: 0 monitored (entries switched off: 0)\n"
            "ga schedule: every 15 s (ga_frequency), an alarm at every 2 failures "
            "(ga_alarm_time), repeats suppressed for 10 min (ga_suppress_time)\n"
            "ga key: the key file " GATEWARDEN_GA_SECRET_FILE
            "\n"
            "database: none\n"
            "robot: oapi.dingtalk.com, credentials incomplete (no access_token)\n"
            "metrics: none\n"
            "alertmanager: none\n"
            "state: none\n" +
                RootLine());
  ExpectNoSecret(r);
}

TEST_F(OperatorTest, CheckFailsAsStartUpWould) {
  // Each err is a fragment of the line expected on standard error. It starts at the level, because
  // the line holds more before that, and a fragment that stops at "failed: " leaves the rest of
  // the reason open.
  struct Case {
    json config;
    std::string err;
  } cases[] = {
      {{{"secret", kSecret}, {"ga_addr", json::array({Pair("", "127.0.0.1:1")})}},
       "ERROR [InitConfig] failed: GA Node Name is empty \n"},
      {{{"secret", kSecret}, {"metrics_listen", "::1:9464"}},
       "ERROR [InitConfig] failed: metrics_listen \"::1:9464\" is not host:port: an IPv6 address "
       "needs brackets\n"},
      {{{"secret", kSecret}, {"ga_flap_window", 6}, {"ga_flap_percent", 0}},
       "ERROR [InitConfig] failed: ga_flap_percent must be between 1 and 100\n"},
      {{{"secret", kSecret}, {"access_token", 5}},
       "ERROR [InitConfig] failed: decode config file failed: cannot decode number into "
       "\"access_token\" of type string\n"},
      // Every send would refuse it: the check does, without the user part.
      {{{"ding_endpoint", std::string("https://robot:") + kSecret + "@oapi.dingtalk.com"}},
       "ERROR [InitConfig] failed: ding_endpoint must not hold user information\n"},
      {{{"alertmanager_urls",
         {"http://127.0.0.1:9093", std::string("http://am:") + kSecret + "@127.0.0.1:9093"}}},
       "ERROR [InitConfig] failed: alertmanager_urls entry 2 must not hold user information\n"},
      {{{"alertmanager_urls", {"127.0.0.1:9093"}}},
       "ERROR [InitConfig] failed: alertmanager_urls entry 1 must use http or https\n"},
      {{{"sql_conn", std::string("dbuser:") + kDbPassword + "@tcp(db:3306)"}},
       "ERROR [InitDB] failed: "},
      {{{"ga_secret", std::string(300, 'k')}, {"ga_addr", json::array({Pair("a", "127.0.0.1:1")})}},
       "ERROR [NewGaProxyMonitor] set up the cipher from the configured ga_secret failed: "},
  };
  for (const Case& c : cases) {
    auto r = Run(c.config, {"-t"});
    EXPECT_EQ(r.status, 1) << c.config.dump();
    // A failed check prints no partial summary: standard output stays empty and the reason goes to
    // standard error alone.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // One line break means one error line: the check stops at the first problem and does not add
    // follow-up errors to it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    ExpectNoSecret(r);
  }
}

// A daemon binary without its companions beside it (copied away from its installation): -t names
// what it misses, as each feature that needs one would fail.
TEST_F(OperatorTest, CheckFindsTheCompanionsOrSaysWhereItLooked) {
  // The copy sits in <dir>/bin, so the two places searched are <dir>/lib/gatewarden, beside bin,
  // and <dir>/bin/lib/gatewarden, below it. The expected message names them in that order.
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

  // The metrics endpoint is the daemon's own: nothing to find for it.
  dir_.Write("config.json", json({{"metrics_listen", "127.0.0.1:9464"}}).dump());
  // The same binary, still without companions, now passes: a missing helper is an error only when
  // a configured feature uses it.
  r = RunProcess({(bin / "gatewarden").string(), "-f", "config.json", "-t"}, dir_.path().string(),
                 60s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("metrics: 127.0.0.1:9464\n"), std::string::npos) << r.out;

  // The Alertmanager posts run in robot-send too.
  dir_.Write("config.json", json({{"alertmanager_urls", {"http://127.0.0.1:9093"}}}).dump());
  r = RunProcess({(bin / "gatewarden").string(), "-f", "config.json", "-t"}, dir_.path().string(),
                 60s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR [Alertmanager] init failed: cannot find robot-send (looked in "),
            std::string::npos)
      << r.err;

  // The daemon itself does not start without them: alarms it was asked for could not be sent.
  dir_.Write("config.json", json({{"access_token", kToken}, {"secret", kSecret}}).dump());
  r = RunProcess({(bin / "gatewarden").string(), "-f", "config.json"}, dir_.path().string(), 60s);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("[DingAlarm] init dingTalk failed: cannot find robot-send (looked in "),
            std::string::npos)
      << r.err;
  // "restarting" belongs to the start-up notice, so its absence shows that the daemon gave up
  // before announcing itself.
  EXPECT_EQ(r.err.find("restarting"), std::string::npos) << r.err;
  ExpectNoSecret(r);

  // With the robot sender copied beside it (a relocated build directory), the same binary is
  // content.
  std::filesystem::create_directories(bin / "lib" / "gatewarden");
  // This fills the second of the two places searched, while the first still does not exist. The
  // configuration with robot credentials from the previous step is still in place, so the helper
  // is the only thing that changed.
  std::filesystem::copy_file(
      std::filesystem::path(BuiltProgram("gatewarden")).parent_path() / "lib/gatewarden/robot-send",
      bin / "lib/gatewarden/robot-send");
  r = RunProcess({(bin / "gatewarden").string(), "-f", "config.json", "-t"}, dir_.path().string(),
                 60s);
  EXPECT_EQ(r.status, 0) << r.err;
}

// A copy of the daemon one level below a directory that others may write finds companions they
// could have planted there: each is refused with the reason, at -t as at start-up, and never runs.
TEST_F(OperatorTest, ACompanionOthersCouldHaveWrittenIsRefusedAndNeverRuns) {
  // Giving files to another user with chown needs root, so other users skip the test instead of
  // failing it.
  if (::geteuid() != 0) GTEST_SKIP() << "the shapes need files of another user (run as root)";
  // The expected reasons below contain this number as text, so the two must change together.
  constexpr uid_t kOther = 65534;
  // Resolving symbolic links first makes the paths in the expected messages independent of a
  // temporary directory that is reached through a link.
  const auto base = std::filesystem::canonical(dir_.path());
  // The planted script creates this file as its first action, so its existence at the end would
  // prove that a refused helper was executed.
  const auto marker = base / "planted-helper-ran";
  struct Shape {
    std::string name;
    uid_t shared_uid;
    std::filesystem::perms shared_mode;
    uid_t lib_uid;    // of shared/lib
    uid_t file_uid;   // of the planted robot-send
    std::string bad;  // the refused entry, below the shared directory ("" the directory itself)
    std::string reason;
  };
  using std::filesystem::perms;
  // Where several entries are bad, the outermost is the one named. In "another-users" the
  // directory, lib and the file all belong to 65534 and the directory is reported; in "sticky" the
  // root-owned 01777 directory passes, so the report moves on to /lib.
  const Shape shapes[] = {
      {"world-writable", 0, perms(0777), 0, 0, "", "writable by others"},
      {"group-writable", 0, perms(0775), 0, 0, "", "writable by its group"},
      {"another-users", kOther, perms(0755), kOther, kOther, "", "owned by uid 65534"},
      // As the system's temporary directory: the directory passes, what another user made in it
      // does not.
      {"sticky", 0, perms(01777), kOther, kOther, "/lib", "owned by uid 65534"},
      {"planted-file", 0, perms(0755), 0, kOther, "/lib/gatewarden/robot-send",
       "owned by uid 65534"},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    const auto shared = base / s.name;
    const auto bin = shared / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(BuiltProgram("gatewarden"), bin / "gatewarden");
    // After leaving its mark the script swallows its input and prints a success answer, so running
    // it by mistake could look like a working sender; only the marker tells the difference.
    const std::string planted = dir_.Write(
        s.name + "/lib/gatewarden/robot-send",
        "#!/bin/sh\ntouch " + marker.string() + "\ncat >/dev/null\necho '{\"ok\":true}'\n");
    // The script must be executable, otherwise a refusal could be due to the file mode and not to
    // the owner or the writable directory being tested.
    std::filesystem::permissions(planted, perms(0755));
    ASSERT_EQ(::chown(planted.c_str(), s.file_uid, s.file_uid), 0);
    ASSERT_EQ(::chown((shared / "lib").c_str(), s.lib_uid, s.lib_uid), 0);
    ASSERT_EQ(::chown(shared.c_str(), s.shared_uid, s.shared_uid), 0);
    std::filesystem::permissions(shared, s.shared_mode);
    // Joined from the shape's fields, for example "<base>/sticky/lib: owned by uid 65534" after
    // the prefix. The level is left out so that the same text also serves for the daemon's own
    // start-up below.
    const std::string want =
        "[DingAlarm] init dingTalk failed: " + shared.string() + s.bad + ": " + s.reason;

    dir_.Write("config.json", json({{"access_token", kToken}, {"secret", kSecret}}).dump());
    auto r = RunProcess({(bin / "gatewarden").string(), "-f", "config.json", "-t"},
                        dir_.path().string(), 60s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with(" ERROR " + want + "\n")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    ExpectNoSecret(r);
    // -test-alarm is the command that would use the helper at once. Only the path and the reason
    // are compared, not the prefix that -t prints.
    r = RunProcess({(bin / "gatewarden").string(), "-f", "config.json", "-test-alarm", "x"},
                   dir_.path().string(), 60s);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(shared.string() + s.bad + ": " + s.reason), std::string::npos) << r.err;
    r = RunProcess({(bin / "gatewarden").string(), "-f", "config.json"}, dir_.path().string(), 60s);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("restarting"), std::string::npos) << r.err;
    ExpectNoSecret(r);
  }
  // Checked once after the loop, so it covers the three runs of every shape.
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a planted helper ran";
}

TEST_F(OperatorTest, ProbeEveryPairOnceWithTheExitStatus) {
  NodeSim healthy(kGaKey);
  NodeSim failing(kGaKey, {"--mode", "code", "--code", "3", "--errmsg", "no route"});
  // The port was bound and released again, so nothing is expected to listen there and the
  // connection is refused at once.
  const std::string refused = "127.0.0.1:" + std::to_string(FreePort());
  // Four entries but three expected lines: "off" shares the refused address, so probing it by
  // mistake would add a FAILED line.
  json c = {
      {"ga_secret", kGaKey},
      {"ga_addr", json::array({Pair("healthy", healthy.addr()), Pair("failing", failing.addr()),
                               Pair("refused", refused), Pair("off", refused, false)})}};
  auto r = Run(c, {"-probe"});
  EXPECT_EQ(r.status, 1);
  // The request id differs on each run, so the pattern fixes only its form: 36 hex digits and
  // dashes in brackets, the length of a UUID in text form.
  const std::string id = "\\[[0-9a-f-]{36}\\]";
  // regex_match has to consume the whole output, so an extra line, a missing one or lines out of
  // configuration order fail the test.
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
  // A switched-off pair does not count as a failure: with one healthy pair beside it the exit
  // status is 0.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("healthy [^\n]*: ok [0-9]+ms\n"))) << r.out;
}

// -probe with a descriptor limit far below what ga_parallel 1024 needs: the parallelism is
// lowered with a warning, and all 300 healthy pairs are ok.
TEST_F(OperatorTest, ProbeFitsTheDescriptorLimitAndEveryHealthyPairIsOk) {
  // Three nodes times the 100 off addresses below give the 300 pairs.
  NodeSim a(kGaKey), b(kGaKey), c3(kGaKey);
  json offs = json::array();
  for (int i = 0; i < 100; ++i) offs.push_back(fmt::format("10.1.{}.{}:443", i / 50, i % 50));
  json c = {{"ga_secret", kGaKey},
            {"ga_parallel", 1024},
            {"ga_addr", json::array({{{"name", "many"},
                                      {"switch", true},
                                      {"up_addr", {a.addr(), b.addr(), c3.addr()}},
                                      {"off_addr", offs}}})}};
  dir_.Write("config.json", c.dump());
  // Started as a Child instead of through Run, because the descriptor limit has to be set on the
  // process itself.
  Child probe({BuiltProgram("gatewarden"), "-f", "config.json", "-probe"},
              ChildOptions().InDir(dir_.path()).MaxFiles(64));
  // The wait is generous because the limit leaves one probe at a time for 300 pairs.
  ASSERT_EQ(probe.Wait(120s), 0) << probe.Describe() << probe.Out() << probe.Err();
  const std::string out = probe.Out();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 300);
  const std::regex ok("many 127\\.0\\.0\\.1:[0-9]+ -> 10\\.1\\.[01]\\.[0-9]+:443: ok [0-9]+ms");
  // Takes the text between at and the next line feed, then moves one past it. Each line is matched
  // separately, so a failure prints the one bad line.
  for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    EXPECT_TRUE(std::regex_match(out.substr(at, end - at), ok)) << out.substr(at, end - at);
  }
  // 64 descriptors less the reserve of 64 leave 0, yet the result is 1: the parallelism does not
  // fall below one probe, so the command still makes progress.
  EXPECT_NE(probe.Err().find("ga_parallel 1024 lowered to 1 to fit the descriptor limit "
                             "(RLIMIT_NOFILE soft limit 64 less a reserve of 64)"),
            std::string::npos)
      << probe.Err();
}

// A node's error text and a configured name cannot forge lines or drive the terminal: -probe
// prints exactly one line per pair, with every control byte and invalid byte escaped.
TEST_F(OperatorTest, ProbeLinesStayOneLinePerPairWhateverTheNodeSays) {
  const std::string errmsg =
      "down\nevil 1.2.3.4:1 -> 5.6.7.8:9: ok 1ms\x1b[2J\r\xff\xfe\xc2\x9b end";
  NodeSim liar(kGaKey, {"--mode", "code", "--code", "3", "--errmsg", errmsg});
  NodeSim healthy(kGaKey);
  json c = {{"ga_secret", kGaKey},
            {"ga_addr", json::array({Pair("liar", liar.addr()),
                                     Pair("name\x1b]0;x\x07\nforged", healthy.addr())})}};
  auto r = Run(c, {"-probe"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
  // The loop variable is unsigned because a byte from 0x80 up would be negative in a signed char
  // and fail the >= 0x20 test. Such bytes pass here; the exact text below covers their escaping.
  for (unsigned char ch : r.out) {
    EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch != 0x7f))
        << static_cast<int>(ch) << " in " << r.out;
  }
  EXPECT_NE(r.out.find(" resp code: 3, err: down\\nevil 1.2.3.4:1 -> 5.6.7.8:9: ok "
                       "1ms\\x1b[2J\\r\\xff\\xfe\\u009b end\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("name\\x1b]0;x\\a\\nforged " + healthy.addr() + " -> "), std::string::npos)
      << r.out;
}

TEST_F(OperatorTest, TestAlarmIsSentOnceOrSaysWhyNot) {
  TestCert cert = MakeSelfSignedCert(dir_.path(), "sink");
  Sink sink(TlsSinkArgs(cert, kSecret));
  json c = RobotKeys(sink, cert, kSecret, kToken);
  c["alarm_member"] = {"13800000000"};
  auto r = Run(c, {"-test-alarm", "gatewarden test alarm 测试"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "sent\n");
  EXPECT_EQ(r.err, "");
  // Comparing the whole list checks three things at once: one message, sent once, with its
  // non-ASCII text unchanged.
  ASSERT_EQ(sink.Messages(), std::vector<std::string>{"gatewarden test alarm 测试"}) << sink.Out();
  // The sink was started with the same secret, so this line shows that the request was signed with
  // the configured one.
  EXPECT_NE(sink.Out().find("signature:    ok"), std::string::npos) << sink.Out();
  EXPECT_NE(sink.Out().find("13800000000"), std::string::npos) << sink.Out();

  // The sink gone: the send's error, masked.
  const std::string down = "https://127.0.0.1:" + std::to_string(FreePort());
  // Only the address changes; credentials and certificate settings stay, so the run gets as far as
  // the connection and fails there.
  c["ding_endpoint"] = down;
  // Also covers the other spelling of the option, with two dashes and the text after an equals
  // sign.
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
  // Both credentials are set so that the empty text is the only reason left to refuse. No
  // ding_endpoint is given, so the refusal has to come before a send, which would otherwise go to
  // the default public host.
  r = Run({{"access_token", kToken}, {"secret", kSecret}}, {"-test-alarm", ""});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "test alarm failed: the text is empty\n");
  EXPECT_EQ(sink.MessageCount(), 1);

  // Two commands at once.
  r = Run(c, {"-t", "-test-alarm", "x"});
  // Status 2 stands for wrong usage, while the failed sends above end with 1.
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with(
      "only one of -t, -probe, -test-alarm, -mute, -mutes, -unmute and -status may be given\n"))
      << r.err;
}

TEST_F(OperatorTest, MetricsEndpointServesOnlyItsPathsAndABindFailureEndsStartUp) {
  const int port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // Each daemon gets its own directory, so the log lines checked for the second one cannot come
  // from the first.
  TempDir first, second_dir;
  Daemon d(first.path(), {{"metrics_listen", addr}, {"local_ip", "x"}});
  httplib::Client cli("127.0.0.1", port);
  std::string health;
  // The process exists before its listener does, so a refused connection only means trying again
  // until the time limit.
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
    // The line feeds on both sides tie the match to a whole sample line: a value of 10 or a longer
    // metric name would not match.
    return body.find("\ngatewarden_alarms_raised_total{kind=\"notice\"} 1\n") != std::string::npos;
  })) << body;
  EXPECT_EQ(content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(PromtoolProblems(dir_, body), "") << body;
  // Paths are matched exactly, so even /metrics with a trailing slash is not found.
  for (const char* path : {"/", "/metrics/", "/favicon.ico"}) {
    auto r = cli.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
  }
  // Only GET and HEAD on the two paths.
  auto post = cli.Post("/metrics", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->get_header_value("Allow"), "GET, HEAD");
  auto head = cli.Head("/metrics");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  // Answers that held before the endpoint was the daemon's own.
  auto long_url = cli.Get("/" + std::string(20000, 'a'));
  ASSERT_TRUE(long_url);
  EXPECT_EQ(long_url->status, 414);
  // The length is more than 64 bits can hold, so it must be rejected as a bad request and not
  // wrapped or cut to a smaller number.
  auto huge_length = cli.Get("/healthz", {{"Content-Length", "99999999999999999999999"}});
  ASSERT_TRUE(huge_length);
  EXPECT_EQ(huge_length->status, 400);

  // A second daemon on the same address ends start-up, naming it.
  Daemon second(second_dir.path(), {{"metrics_listen", addr}, {"local_ip", "x"}});
  // The first daemon is still running and holds the port, so the second one's bind has to fail and
  // end the process with 1.
  EXPECT_EQ(second.proc().Wait(30s), 1) << second.Tail();
  auto lines = second.LinesWith("[InitMetrics] failed: listen on " + addr + " failed: ");
  EXPECT_EQ(lines.size(), 1u) << second.Tail();
  EXPECT_TRUE(second.LinesWith("restarting").empty());
}

// The value of the one sample whose name and labels are given; -1 when there is none.
double Sample(const std::string& text, const std::string& series) {
  // The leading line feed and trailing space make the series match as a whole, so it is never
  // found as part of a longer name; a sample on the very first line would not be found. In "\nfoo
  // 3\n", head is 5 long, the next line feed is at 6, and 6 - 0 - 5 = 1 character, "3", is read.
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

  // Labels as they stand in the scraped text, with the quote and the backslash of odd_name each
  // escaped by a backslash. Sample compares literally, so the label order name, up, off matters as
  // well.
  const std::string odd =
      R"(name="q\"uo\\te",up=")" + healthy.addr() + R"(",off="198.51.100.7:443")";
  const std::string bad = R"(name="failing",up=")" + failing.addr() + R"(",off="198.51.100.7:443")";
  struct Counts {
    size_t successes = 0, failures = 0, alarms = 0, suppressed = 0;
    bool operator==(const Counts&) const = default;
  };
  // Counts again from the start of the log on each call, so two equal results mean that no counted
  // event was logged between them.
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
        scraped = {
            static_cast<size_t>(Sample(text, "gatewarden_probes_total{" + odd + ",result=\"ok\"}")),
            static_cast<size_t>(
                Sample(text, "gatewarden_probes_total{" + bad + ",result=\"failed\"}")),
            static_cast<size_t>(Sample(text, "gatewarden_alarms_raised_total{kind=\"ga\"}")),
            static_cast<size_t>(Sample(text, "gatewarden_alarms_suppressed_total"))};
        logged = from_log();
        // Say the log shows 7 failures before the scrape and 8 after it: the scrape could rightly
        // hold either number, so the attempt is dropped and repeated. Only a scrape inside a quiet
        // moment is compared.
        return before == logged && scraped == logged;
      },
      30s))
      << "log " << logged.successes << "/" << logged.failures << "/" << logged.alarms << "/"
      << logged.suppressed << ", metrics " << scraped.successes << "/" << scraped.failures << "/"
      << scraped.alarms << "/" << scraped.suppressed << "\n"
      << text;
  // With an alarm decision every 2 failures, the first alarm comes at 2 and the suppressed ones at
  // 4 and 6, so a suppression count of 2 needs at least 6 failures. The 10 minute window outlasts
  // the test, which keeps the alarms at 1.
  EXPECT_GE(logged.failures, 6u);
  EXPECT_EQ(logged.alarms, 1u);
  // Expecting 0 and not -1 means that the series must be present even though the event never
  // happened.
  EXPECT_EQ(Sample(text, "gatewarden_probes_total{" + odd + ",result=\"failed\"}"), 0);
  EXPECT_EQ(Sample(text, "gatewarden_probes_total{" + bad + ",result=\"ok\"}"), 0);
  EXPECT_EQ(Sample(text, "gatewarden_pair_up{" + odd + "}"), 1);
  EXPECT_EQ(Sample(text, "gatewarden_pair_up{" + bad + "}"), 0);
  EXPECT_EQ(Sample(text, "gatewarden_probe_last_status{" + bad + "}"), 3);
  EXPECT_EQ(Sample(text, "gatewarden_probe_last_status{" + odd + "}"), 0);
  // The failing node never succeeds, so its current run of failures is as long as its total.
  EXPECT_EQ(Sample(text, "gatewarden_pair_consecutive_failures{" + bad + "}"),
            static_cast<double>(logged.failures));
  // The durations are those of healthy probes, in one histogram per node: none of the failing
  // node's, every one of the healthy node's (the histogram is read after the counts, so a probe
  // that ended in between shows in it alone).
  EXPECT_EQ(Sample(text, "gatewarden_probe_duration_seconds_count{up=\"" + failing.addr() + "\"}"),
            0);
  const double healthy_ok = Sample(text, "gatewarden_probes_total{" + odd + ",result=\"ok\"}");
  const double healthy_count =
      Sample(text, "gatewarden_probe_duration_seconds_count{up=\"" + healthy.addr() + "\"}");
  EXPECT_GE(healthy_count, healthy_ok);
  EXPECT_LE(healthy_count, healthy_ok + 1);
  EXPECT_GT(Sample(text, "gatewarden_probe_duration_seconds_sum{up=\"" + healthy.addr() + "\"}"),
            0);
  EXPECT_GE(Sample(text, "gatewarden_passes_total"), 1);
  EXPECT_GT(Sample(text, "process_open_fds"), 0);
  // Without sql_conn, no port usage series.
  EXPECT_EQ(text.find("gatewarden_port_usage"), std::string::npos) << text;
  EXPECT_EQ(Sample(text, "gatewarden_alarms_raised_total{kind=\"notice\"}"), 1);
  // Without robot credentials nothing is sent, and nothing is lost either.
  EXPECT_EQ(Sample(text, "gatewarden_alarm_sends_total{result=\"ok\"}"), 0);
  EXPECT_EQ(Sample(text, "gatewarden_alarm_texts_dropped_total"), 0);
  EXPECT_EQ(Sample(text, "gatewarden_log_write_failures_total"), 0);
  EXPECT_EQ(PromtoolProblems(dir_, text), "") << text;
}

TEST_F(OperatorTest, WithoutMetricsListenNothingListens) {
  Daemon d(dir_.path(), {{"local_ip", "x"}});
  // The notice comes after the point where a metrics listener would be opened, so looking at the
  // descriptors earlier could pass only because start-up was not finished.
  ASSERT_TRUE(d.WaitForLine("[gatewarden] restarting"));
  // Linux shows an open socket's descriptor as a link to "socket:[...]". The check is stricter
  // than the test's name: with this configuration the daemon holds no socket at all, listening or
  // not.
  for (const std::string& target : d.FdTargets()) {
    EXPECT_EQ(target.find("socket:"), std::string::npos) << target;
  }
}

}  // namespace
}  // namespace gw::testing
