// Running the daemon for months: reload on SIGHUP, the state directory across restarts, the
// maintenance mutes and -status, with the real binary, GA node simulators and the robot sink.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>

#include "support/daemon_harness.h"
#include "support/loopback.h"
#include "utils/fd.h"

namespace gw::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs the built gatewarden binary in a temporary directory against failing nodes and judges it
// from outside: by its log entries, the messages that reach the sink, the files in the state
// directory, and the output and exit status of its commands. A test takes its settings from
// Base(), adds the pairs and calls Start(); a later change is a rewritten config file followed by
// SIGHUP. The runs of one test share a state directory, so a second daemon or a mute command meets
// what the first one left there.
constexpr const char* kGaKey = "operate-test-ga-key";
// The rejected-reload test searches the whole log for this, the token and the GA key, so none of
// them may turn up in a path or message for another reason.
constexpr const char* kSecret = "SECoperate-robot-secret";
constexpr const char* kToken = "operate-access-token";

// One up address and one off address, so an entry is exactly one pair. Several expected messages
// spell out the default off address.
json Entry(const std::string& name, const std::string& up,
           const std::string& off = "10.0.0.1:443") {
  return {{"name", name}, {"switch", true}, {"up_addr", {up}}, {"off_addr", {off}}};
}

// Whether the entry is one pair's failure line ("[GaProxyMonitor] ... check failed: <up> To").
bool FailureOf(const LogEntry& e, const std::string& up) {
  // An entry without a msg gives an empty string here instead of throwing.
  const std::string msg = e.value("msg", "");
  return msg.find("check failed: " + up + " To") != std::string::npos;
}

// GoogleTest makes a new fixture for each test, so directories and state are never shared between
// tests. Daemons and simulators are locals of the test bodies and are gone before the members;
// dir_ is declared first and therefore destroyed last, after everything that uses files in it.
class OperateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = MakeSelfSignedCert(dir_.path(), "sink");
    state_ = dir_.path() / "state";
    // Has to exist before a daemon starts: a state_dir that is missing ends start-up with status
    // 1, as a test below checks.
    std::filesystem::create_directory(state_);
  }
  void StartSink() { sink_ = std::make_unique<Sink>(TlsSinkArgs(cert_, kSecret)); }
  // Failing pairs probed every second, alarms after two failures, a window of an hour.
  json Base() {
    json c = {{"ga_secret", kGaKey}, {"local_ip", "10.0.0.9"}, {"ga_frequency", 1},
              {"ga_alarm_time", 2},  {"ga_suppress_time", 60}, {"state_dir", state_.string()},
              {"region", "operate"}};
    // Only when the sink is already running, so a test that wants robot messages must call
    // StartSink() before Base().
    if (sink_) c.update(RobotKeys(*sink_, cert_, kSecret, kToken));
    return c;
  }
  // The daemon in <dir>/<run> (its own logs), all runs sharing the state directory.
  std::unique_ptr<Daemon> Start(const std::string& run, const json& c) {
    // Does nothing if the directory exists, so one run name can be started again and again, as the
    // last test does.
    std::filesystem::create_directories(dir_.path() / run);
    return std::make_unique<Daemon>(dir_.path() / run, c);
  }
  // Replaces the configuration of a running daemon, keeping the log path the harness gave it.
  void Rewrite(const std::string& run, json c) {
    // c is a copy, so the caller's json stays without a log path. Left out of the file, log_path
    // would differ from what the daemon started with, and the tests compare the exact list of
    // changed keys.
    c["log_path"] = (dir_.path() / run / "logs").string();
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the caller sends SIGHUP.
    std::ofstream(dir_.path() / run / "config.json") << c.dump();
  }
  void RewriteText(const std::string& run, const std::string& text) {
    std::ofstream(dir_.path() / run / "config.json") << text;
  }
  ProcessResult Command(const std::string& run, std::vector<std::string> args) {
    // The relative path works because the process is started in the run's directory; it is a
    // separate process even while a daemon runs there.
    std::vector<std::string> argv = {BuiltProgram("gatewarden"), "-f", "config.json"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, (dir_.path() / run).string(), 30s);
  }
  size_t CountStarting(const std::vector<std::string>& messages, std::string_view prefix) {
    return std::count_if(messages.begin(), messages.end(),
                         [&](const std::string& m) { return m.starts_with(prefix); });
  }

  TempDir dir_;
  TestCert cert_;
  std::filesystem::path state_;
  // Null until StartSink(); tests without it read alarms and failures from the log alone.
  std::unique_ptr<Sink> sink_;
};

// A reload keeps a pair inside its window and sends no notice; an added pair starts fresh and
// alarms; a removed pair is no longer probed.
TEST_F(OperateTest, ReloadKeepsPairStateAddsAndRemovesPairs) {
  StartSink();
  NodeSim failing(kGaKey, {"--mode", "code", "--code", "3", "--errmsg", "unreachable"});
  NodeSim other(kGaKey, {"--mode", "code", "--code", "4", "--errmsg", "down"});
  json c = Base();
  c["ga_addr"] = json::array({Entry("a", failing.addr())});
  auto d = Start("run", c);
  // The start of the robot message: local_ip, the entry's name and the count from ga_alarm_time.
  // The rest is left open because it varies.
  const std::string alarm_a = "10.0.0.9[a]跨境最近 2 次失败: [" + failing.addr() + "]";
  // The reload must come after this alarm, otherwise a would not be inside its window and the test
  // would show nothing about keeping it.
  ASSERT_TRUE(Eventually([&] { return CountStarting(sink_->Messages(), alarm_a) == 1; }, 20s))
      << sink_->Out() << d->Tail();

  c["ga_addr"] = json::array({Entry("a", failing.addr()), Entry("b", other.addr())});
  // A second changed key, so that the message has to list both.
  c["ga_frequency"] = 2;
  Rewrite("run", c);
  ASSERT_EQ(::kill(d->pid(), SIGHUP), 0);
  ASSERT_TRUE(d->WaitForLine("[Reload] applied")) << d->Tail();
  EXPECT_EQ(d->LinesWith("[Reload] applied")[0]["msg"],
            "[Reload] applied: pairs added: [b] " + other.addr() +
                "->10.0.0.1:443; pairs removed: none; keys changed: ga_addr, ga_frequency");
  // b alarms for the first time; a, inside its window, is suppressed (its next decision).
  const std::string alarm_b = "10.0.0.9[b]跨境最近 2 次失败: [" + other.addr() + "]";
  ASSERT_TRUE(Eventually([&] { return CountStarting(sink_->Messages(), alarm_b) == 1; }, 20s))
      << sink_->Out() << d->Tail();
  // Had the reload reset a, its next two failures would send another alarm instead of this line.
  ASSERT_TRUE(d->WaitForLine("[" + failing.addr() + "]->[10.0.0.1:443] alert suppression count"))
      << d->Tail();
  auto messages = sink_->Messages();
  EXPECT_EQ(CountStarting(messages, alarm_a), 1u);
  EXPECT_EQ(CountStarting(messages, "[gatewarden] restarting"), 1u);

  c["ga_addr"] = json::array({Entry("b", other.addr())});
  Rewrite("run", c);
  // The first reload's line is still in the log. Searching from this index on skips it, so the
  // count has to be taken before the signal.
  const size_t before = d->Count();
  ASSERT_EQ(::kill(d->pid(), SIGHUP), 0);
  auto removed = d->WaitFor(
      before, [](const LogEntry& e) { return e.value("msg", "").starts_with("[Reload] applied"); },
      15s);
  ASSERT_TRUE(removed) << d->Tail();
  EXPECT_NE(d->Entries()[*removed]["msg"].get<std::string>().find(
                "pairs removed: [a] " + failing.addr() + "->10.0.0.1:443"),
            std::string::npos);
  // Two passes of b after the reload, and no probe of a among them.
  auto first_b = d->WaitFor(
      *removed, [&](const LogEntry& e) { return FailureOf(e, other.addr()); }, 15s);
  ASSERT_TRUE(first_b);
  // Starts one past the first match, or the same entry would be found again.
  ASSERT_TRUE(d->WaitFor(
      *first_b + 1, [&](const LogEntry& e) { return FailureOf(e, other.addr()); }, 15s));
  auto entries = d->Entries();
  // Probes of a before the reload are legitimate, so the check starts at the reload's own entry.
  for (size_t i = *removed; i < entries.size(); ++i) {
    EXPECT_FALSE(FailureOf(entries[i], failing.addr())) << entries[i].dump();
  }
  EXPECT_TRUE(d->Alive());
}

// A rejected configuration keeps the daemon probing with the one it has, says why (never a
// secret) and shows in the metrics; a good one afterwards is applied.
TEST_F(OperateTest, RejectedReloadKeepsTheOldConfiguration) {
  NodeSim failing(kGaKey, {"--mode", "code", "--code", "3", "--errmsg", "unreachable"});
  json c = Base();
  c["access_token"] = kToken;
  // No sink runs here; the token and secret are set so that the search of the log at the end has
  // something to look for.
  c["secret"] = kSecret;
  c["ga_addr"] = json::array({Entry("a", failing.addr())});
  const int port = BindLoopbackPort().port;  // free a moment ago, for the metrics endpoint
  c["metrics_listen"] = fmt::format("127.0.0.1:{}", port);
  auto d = Start("run", c);
  ASSERT_TRUE(d->WaitForLine("check failed: " + failing.addr())) << d->Tail();
  httplib::Client scrape("127.0.0.1", port);
  auto metric = [&](const std::string& name) -> std::string {
    auto r = scrape.Get("/metrics");
    if (!r) return "no answer";
    std::istringstream in(r->body);
    for (std::string line; std::getline(in, line);) {
      // The space after the name keeps longer metric names and comment lines from matching. A
      // metric with labels would be reported as absent.
      if (line.starts_with(name + " ")) return line.substr(name.size() + 1);
    }
    return "absent";
  };
  // The value is already 1 after start-up, before any reload.
  EXPECT_EQ(metric("gatewarden_config_last_reload_successful"), "1");

  json bad_entry = c;
  bad_entry["ga_addr"] = json::array({Entry("a", "no-port-here")});
  json wrong_type = c;
  wrong_type["ga_frequency"] = "often";
  struct Case {
    std::optional<json> config;  // none: text that is not JSON
    std::string reason;
  };
  // The three cases fail at different points: text that does not parse, an address that parses but
  // has no port, and a value of the wrong type. The first and the last give the same reason.
  for (const Case& k : {Case{std::nullopt, "decode config file failed"},
                        Case{bad_entry, "GA UpAddr format error: no-port-here"},
                        Case{wrong_type, "decode config file failed"}}) {
    SCOPED_TRACE(k.reason);
    if (k.config) {
      Rewrite("run", *k.config);
    } else {
      RewriteText("run", "{\"ga_frequency\": 1,");
    }
    // Taken in each round, as the earlier rejections carry the same prefix.
    const size_t before = d->Count();
    ASSERT_EQ(::kill(d->pid(), SIGHUP), 0);
    auto rejected = d->WaitFor(
        before,
        [](const LogEntry& e) { return e.value("msg", "").starts_with("[Reload] rejected: "); },
        15s);
    ASSERT_TRUE(rejected) << d->Tail();
    const LogEntry e = d->Entries()[*rejected];
    EXPECT_EQ(e["level"], "error");
    EXPECT_NE(e["msg"].get<std::string>().find(k.reason), std::string::npos) << e.dump();
    // Still probing the old pair, with the old key.
    EXPECT_TRUE(d->WaitFor(
        *rejected, [&](const LogEntry& x) { return FailureOf(x, failing.addr()); }, 15s));
    EXPECT_EQ(metric("gatewarden_config_last_reload_successful"), "0");
  }
  // Only this key differs from the running configuration. If a rejected file had been partly taken
  // over, ga_addr or ga_frequency would show up in the list as well.
  c["ga_alarm_time"] = 5;
  Rewrite("run", c);
  ASSERT_EQ(::kill(d->pid(), SIGHUP), 0);
  ASSERT_TRUE(
      d->WaitForLine("[Reload] applied: pairs added: none; pairs removed: none; keys "
                     "changed: ga_alarm_time"))
      << d->Tail();
  EXPECT_EQ(metric("gatewarden_config_last_reload_successful"), "1");
  EXPECT_NE(metric("gatewarden_config_last_reload_success_timestamp_seconds"), "0");
  // Read at the end, so it covers start-up, the rejections and the reload that was applied.
  const std::string all = d->AllText();
  EXPECT_EQ(all.find(kSecret), std::string::npos);
  EXPECT_EQ(all.find(kToken), std::string::npos);
  EXPECT_EQ(all.find(kGaKey), std::string::npos);
}

// SIGTERM writes the state and ends with 0; the next start continues inside the window: no
// second alarm for the pair. -status reads the same state, running and stopped.
TEST_F(OperateTest, SuppressionSurvivesARestartAndStatusShowsIt) {
  StartSink();
  NodeSim failing(kGaKey, {"--mode", "code", "--code", "3", "--errmsg", "bad\x1b[31mnode"});
  json c = Base();
  c["ga_addr"] = json::array({Entry("a", failing.addr())});
  auto d = Start("run1", c);
  const std::string alarm_a = "10.0.0.9[a]跨境最近 2 次失败: [" + failing.addr() + "]";
  ASSERT_TRUE(Eventually([&] { return CountStarting(sink_->Messages(), alarm_a) == 1; }, 20s))
      << sink_->Out() << d->Tail();
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(state_ / "state.json"); }));

  auto st = Command("run1", {"-status"});
  EXPECT_EQ(st.status, 0) << st.err;
  EXPECT_TRUE(
      st.out.starts_with(fmt::format("gatewarden pid {}: running, state written ", d->pid())))
      << st.out;
  EXPECT_NE(st.out.find("a " + failing.addr() + " -> 10.0.0.1:443: FAILING "), std::string::npos)
      << st.out;
  EXPECT_NE(st.out.find("bad\\x1b[31mnode"), std::string::npos) << st.out;  // escaped
  EXPECT_EQ(st.out.find('\x1b'), std::string::npos);
  auto js = Command("run1", {"-status", "-json"});
  EXPECT_EQ(js.status, 0) << js.err;
  json j = json::parse(js.out);
  EXPECT_EQ(j["pid"], d->pid());
  EXPECT_EQ(j["running"], true);
  ASSERT_EQ(j["pairs"].size(), 1u);
  EXPECT_EQ(j["pairs"][0]["state"], "failing");
  EXPECT_EQ(j["pairs"][0]["up"], failing.addr());
  EXPECT_GT(j["pairs"][0]["last_alarm"].get<int64_t>(), 0);
  EXPECT_GT(j["pairs"][0]["consecutive_failures"].get<int64_t>(), 1);
  EXPECT_EQ(j["pairs"][0]["muted_until"], 0);
  const std::string since = j["pairs"][0]["since"];
  EXPECT_TRUE(since.ends_with("Z")) << since;

  EXPECT_EQ(d->proc().Kill(SIGTERM), 0) << d->Tail();
  EXPECT_TRUE(d->WaitForLine("[gatewarden] stopping on SIGTERM"));
  struct stat sb {};
  ASSERT_EQ(::stat((state_ / "state.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0640u);
  st = Command("run1", {"-status"});
  EXPECT_EQ(st.status, 3) << st.out << st.err;
  EXPECT_NE(st.out.find(": not running, state written "), std::string::npos) << st.out;
  js = Command("run1", {"-status", "-json"});
  EXPECT_EQ(js.status, 3);
  EXPECT_EQ(json::parse(js.out)["running"], false);

  auto d2 = Start("run2", c);
  ASSERT_TRUE(d2->WaitForLine("[" + failing.addr() + "]->[10.0.0.1:443] alert suppression count"))
      << d2->Tail();
  ASSERT_TRUE(
      Eventually([&] { return CountStarting(sink_->Messages(), "[gatewarden] restarting") == 2; }));
  EXPECT_EQ(CountStarting(sink_->Messages(), alarm_a), 1u) << sink_->Out();
  EXPECT_TRUE(d2->LinesWith("[State] ignored").empty());
  // Still failing: the state began before the restart.
  js = Command("run2", {"-status", "-json"});
  EXPECT_EQ(json::parse(js.out)["pairs"][0]["since"], since) << js.out;
}

// -status from a state file as the daemon writes it: each pair's state and since when (SLOW and
// FLAPPING while such an alert is in force), a file from before states were kept, and every text
// others wrote escaped as -probe escapes it, in -status and -mutes alike.
TEST_F(OperateTest, StatusNamesEachStateSinceWhenAndEscapesOutsideText) {
  std::filesystem::create_directories(dir_.path() / "run");
  json c = Base();
  c["ga_addr"] = json::array();
  for (const char* name : {"slow", "flap", "ok", "down", "old", "evil\u009b2J\u202e"}) {
    c["ga_addr"].push_back(Entry(name, "u:1", "o:1"));  // -status lists configured pairs only
  }
  RewriteText("run", c.dump());
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const int64_t since = now - 100;
  auto pair = [&](std::string name, std::string state, bool ok) {
    return json{{"name", name},      {"up", "u:1"},    {"off", "o:1"},
                {"last_probe", now}, {"last_ok", ok},  {"run_failures", ok ? 0 : 3},
                {"state", state},    {"since", since}, {"last_error", ok ? "" : "e"}};
  };
  json old = pair("old", "", false);
  old.erase("state");
  old.erase("since");
  const json state = {
      {"pid", 0},
      {"written", now},
      {"pairs",
       {pair("slow", "slow", true), pair("flap", "flapping", true), pair("ok", "ok", true),
        pair("down", "failing", false), old, pair("evil\u009b2J\u202e", "ok", true)}}};
  std::ofstream(state_ / "state.json") << state.dump();
  const json mutes = {{"next_id", 2},
                      {"mutes",
                       {{{"id", 1},
                         {"selector", {{"name", "x\u202ey"}}},
                         {"until", now + 3600},
                         {"reason", "a\u009bb\nc"}}}}};
  std::ofstream(state_ / "mutes.json") << mutes.dump();

  auto st = Command("run", {"-status"});
  EXPECT_EQ(st.status, 3) << st.err;
  // The time of day when since is today, else the date too.
  char at[32];
  const std::time_t t = since;
  std::tm tm{};
  localtime_r(&t, &tm);
  std::strftime(at, sizeof at, "%H:%M:%S", &tm);
  std::string day = at;
  const std::time_t n = now;
  std::tm tn{};
  localtime_r(&n, &tn);
  if (tn.tm_yday != tm.tm_yday) {
    std::strftime(at, sizeof at, "%Y-%m-%d %H:%M:%S", &tm);
    day = at;
  }
  for (const std::string& want :
       {"slow u:1 -> o:1: SLOW since " + day, "flap u:1 -> o:1: FLAPPING since " + day,
        "ok u:1 -> o:1: ok since " + day, "down u:1 -> o:1: FAILING 3 since " + day,
        std::string("old u:1 -> o:1: FAILING 3, last probe"),
        std::string("evil\\u009b2J\\u202e u:1 -> o:1: ok")}) {
    EXPECT_NE(st.out.find("\n" + want), std::string::npos) << want << "\n" << st.out;
  }
  EXPECT_EQ(st.out.find("\u202e"), std::string::npos);
  EXPECT_EQ(st.out.find("\u009b"), std::string::npos);

  auto js = Command("run", {"-status", "-json"});
  json j = json::parse(js.out);
  std::vector<std::string> states;
  for (const json& p : j["pairs"]) states.push_back(p["state"]);
  EXPECT_EQ(states,
            (std::vector<std::string>{"slow", "flapping", "ok", "failing", "failing", "ok"}));
  EXPECT_TRUE(j["pairs"][0]["since"].get<std::string>().ends_with("Z"));
  EXPECT_TRUE(j["pairs"][4]["since"].is_null());

  auto ms = Command("run", {"-mutes"});
  EXPECT_EQ(ms.status, 0) << ms.err;
  EXPECT_TRUE(ms.out.starts_with("1\tname=x\\u202ey\tuntil ")) << ms.out;
  EXPECT_TRUE(ms.out.ends_with("\ta\\u009bb\\nc\n")) << ms.out;
}

// A state file that cannot be used is ignored with a warning; a missing state directory ends
// start-up with status 1; -status without a state says why.
TEST_F(OperateTest, CorruptStateAndMissingStateDir) {
  NodeSim failing(kGaKey, {"--mode", "code", "--code", "3", "--errmsg", "x"});
  json c = Base();
  c["ga_addr"] = json::array({Entry("a", failing.addr())});
  // Cut off in the middle of a token, like a file that was only partly written.
  std::ofstream(state_ / "state.json") << "{\"pid\": 12, \"pairs\": [tru";
  auto d = Start("run", c);
  ASSERT_TRUE(
      d->WaitForLine("[State] ignored " + (state_ / "state.json").string() + ": not valid JSON"))
      << d->Tail();
  EXPECT_EQ(d->LinesWith("[State] ignored")[0]["level"], "warning");
  EXPECT_TRUE(d->WaitForLine("check failed: " + failing.addr()));
  // Ends the daemon before the state file is removed further down; a running one could write it
  // again.
  d.reset();

  json missing = c;
  missing["state_dir"] = (dir_.path() / "nowhere").string();
  std::filesystem::create_directories(dir_.path() / "m");
  std::ofstream(dir_.path() / "m" / "config.json") << missing.dump();
  // Without arguments this is a normal start in the foreground. It returns only because start-up
  // fails; otherwise it would run into the 30-second limit.
  auto r = Command("m", {});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[InitState] failed: state_dir " + (dir_.path() / "nowhere").string() +
                       ": No such file or directory"),
            std::string::npos)
      << r.err;
  r = Command("m", {"-t"});
  EXPECT_EQ(r.status, 1);

  // The directory exists but holds no state, which is a different error from a configuration
  // without state_dir, checked last.
  std::filesystem::remove(state_ / "state.json");
  std::ofstream(dir_.path() / "m" / "config.json") << c.dump();
  r = Command("m", {"-status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no state written yet"), std::string::npos) << r.err;
  json none = c;
  none.erase("state_dir");
  std::ofstream(dir_.path() / "m" / "config.json") << none.dump();
  r = Command("m", {"-status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "-status needs state_dir in the configuration\n");
}

// Mutes: only the selected pairs go quiet, the daemon sees the file change within a pass, the
// list shows the mute, and unmuting brings the alarms back.
TEST_F(OperateTest, MuteListAndUnmute) {
  NodeSim node1(kGaKey, {"--mode", "code", "--code", "3", "--errmsg", "x"});
  NodeSim node2(kGaKey, {"--mode", "code", "--code", "3", "--errmsg", "y"});
  json c = Base();
  c["ga_alarm_time"] = 1;
  c["ga_suppress_time"] = -1;  // every failure is an alarm
  // The first two pairs differ only in their off address, and the third shares its off address
  // with the first. A selector that ignored its off part would silence the first pair as well.
  c["ga_addr"] =
      json::array({Entry("a", node1.addr(), "10.0.0.1:1"), Entry("a", node1.addr(), "10.0.0.2:2"),
                   Entry("b", node2.addr(), "10.0.0.1:1")});
  auto d = Start("run", c);
  ASSERT_TRUE(d->WaitForLine("check failed: " + node2.addr())) << d->Tail();

  auto r = Command("run",
                   {"-mute", "name=a,off=10.0.0.2:2", "-for", "1h30m", "-reason", "planned work"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("muted name=a,off=10.0.0.2:2 until ")) << r.out;
  EXPECT_TRUE(r.out.ends_with(" (id 1)\n")) << r.out;
  struct stat sb {};
  ASSERT_EQ(::stat((state_ / "mutes.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0640u);
  r = Command("run", {"-mutes"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("1\tname=a,off=10.0.0.2:2\tuntil ")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\tplanned work\n")) << r.out;

  const std::string muted_pair = "[" + node1.addr() + "]->[10.0.0.2:2]";
  auto first = d->WaitFor(
      0,
      [&](const LogEntry& e) {
        return e.value("msg", "").starts_with(muted_pair + " alert muted until ");
      },
      15s);
  ASSERT_TRUE(first) << d->Tail();
  EXPECT_TRUE(d->Entries()[*first]["msg"].get<std::string>().ends_with(": planned work"));
  // Two later passes: the other pairs alarm, the muted one does not.
  auto is_call = [](const LogEntry& e, const std::string& pair) {
    // An alarm shows in the log as an entry whose alarm field is "call", which is why this test
    // needs no sink.
    return e.value("alarm", "") == "call" && e.value("msg", "").find(pair) != std::string::npos;
  };
  const std::string other_a = "[" + node1.addr() + "]->[10.0.0.1:1]";
  auto next = d->WaitFor(
      *first + 1, [&](const LogEntry& e) { return is_call(e, other_a); }, 15s);
  ASSERT_TRUE(next);
  ASSERT_TRUE(d->WaitFor(
      *next + 1, [&](const LogEntry& e) { return is_call(e, other_a); }, 15s));
  auto entries = d->Entries();
  // Calls for this pair from before the mute took effect are expected, so the loop starts at the
  // first muted line.
  for (size_t i = *first; i < entries.size(); ++i) {
    EXPECT_FALSE(is_call(entries[i], muted_pair)) << entries[i].dump();
  }
  auto st = Command("run", {"-status", "-json"});
  json j = json::parse(st.out);
  ASSERT_EQ(j["pairs"].size(), 3u);
  EXPECT_EQ(j["pairs"][0]["state"], "failing");
  EXPECT_EQ(j["pairs"][1]["state"], "muted");
  EXPECT_GT(j["pairs"][1]["muted_until"].get<int64_t>(), 0);
  EXPECT_EQ(j["pairs"][2]["state"], "failing");

  r = Command("run", {"-unmute", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "unmuted 1\n");
  // Skips the calls this pair made before it was muted.
  const size_t before = d->Count();
  EXPECT_TRUE(d->WaitFor(
      before, [&](const LogEntry& e) { return is_call(e, muted_pair); }, 15s))
      << d->Tail();
  r = Command("run", {"-mutes"});
  EXPECT_EQ(r.out, "no mutes in force\n");
  r = Command("run", {"-unmute", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no mute with id 1"), std::string::npos);
  r = Command("run", {"-mute", "up=" + node2.addr(), "-for", "10m"});
  ASSERT_EQ(r.status, 0);
  // The id of a removed mute is not given out again: 1 is gone, yet the next one is 2.
  EXPECT_TRUE(r.out.ends_with("(id 2)\n")) << r.out;
  r = Command("run", {"-unmute", "all"});
  // The number in brackets is how many mutes were removed, here just id 2.
  EXPECT_EQ(r.out, "unmuted all (1)\n");
}

// Bad arguments write nothing and exit 2; without state_dir the commands exit 1.
TEST_F(OperateTest, BadMuteArguments) {
  json c = Base();
  std::filesystem::create_directories(dir_.path() / "run");
  // Written by hand, as no daemon is started: the commands only need the file.
  std::ofstream(dir_.path() / "run" / "config.json") << c.dump();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Whole messages, newline included. The limit is tested just past its edge: 30 days are 720
  // hours, so 721h is one too many.
  const std::vector<Case> cases = {
      {{"-mute", "name=a"}, "-mute needs -for DURATION\n"},
      {{"-mute", "host=a", "-for", "1h"},
       "-mute: unknown selector key \"host\" (name, up or off)\n"},
      {{"-mute", "up=a", "-for", "1h"}, "-mute: up must be host:port, not \"a\"\n"},
      {{"-mute", "name=a,", "-for", "1h"}, "-mute: selector ends with a comma\n"},
      {{"-mute", "", "-for", "1h"}, "-mute: empty selector\n"},
      {{"-mute", "name=a", "-for", "soon"},
       "-for: invalid duration \"soon\" (for example 30m, 2h, 1h30m)\n"},
      {{"-mute", "name=a", "-for", "721h"}, "-for: the duration is longer than 30 days\n"},
      {{"-mute", "name=a", "-for", "-5m"}, "-for: the duration must be positive\n"},
      {{"-for", "1h"}, "-for and -reason go with -mute\n"},
      {{"-unmute", "x"}, "-unmute: \"x\" is neither a mute id nor all\n"},
      {{"-json"}, "-json goes with -status\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args[0] + " " + (k.args.size() > 1 ? k.args[1] : ""));
    auto r = Command("run", k.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, k.err);
    EXPECT_EQ(r.out, "");
  }
  // Checked once after all the cases, so a mute file written by any one of them would show here.
  EXPECT_TRUE(std::filesystem::is_empty(state_));
  // The arguments below are valid and only the configuration lacks something, hence exit status 1
  // instead of 2.
  c.erase("state_dir");
  std::ofstream(dir_.path() / "run" / "config.json") << c.dump();
  for (auto args : std::vector<std::vector<std::string>>{
           {"-mute", "name=a", "-for", "1h"}, {"-mutes"}, {"-unmute", "all"}}) {
    auto r = Command("run", args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, args[0] + " needs state_dir in the configuration\n");
  }
}

// The state file is replaced whole: killed at any moment while it writes after every pass, the
// daemon leaves the old file or the new one, never a part.
TEST_F(OperateTest, StateFileIsNeverPartial) {
  json c = Base();
  c["ga_frequency"] = -1;  // passes back to back: a write after every one
  json entries = json::array();
  for (int i = 0; i < 40; ++i) {
    // Ports 1 to 40 with no simulator behind them: a pass needs no answering node, and 40 pairs
    // give the state file some length.
    entries.push_back(Entry(fmt::format("p{}", i), fmt::format("127.0.0.1:{}", 1 + i)));
  }
  c["ga_addr"] = entries;
  // A fixed seed gives the same series of delays in every run of the test.
  std::mt19937 rng(7);
  for (int round = 0; round < 8; ++round) {
    auto d = Start("run", c);
    // From the second round on, the file of the previous round is still there, so this returns at
    // once and the kill may also hit a daemon that is just starting.
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(state_ / "state.json"); }, 20s));
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 200));
    // SIGKILL cannot be caught, so the daemon gets no chance to finish a write.
    d->proc().Kill(SIGKILL);
    std::ifstream in(state_ / "state.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With exceptions off, bad text gives a discarded value, so the failure can report the round
    // and the start of the file.
    json j = json::parse(text, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << "round " << round << ": " << text.substr(0, 200);
    // Valid JSON alone is not enough: the file has to hold every configured pair.
    EXPECT_EQ(j["pairs"].size(), 40u);
  }
}

// A node whose error text forges lines (a line feed with a fake recovery line, U+2028, ESC,
// U+202E) cannot make them appear in the group: its own text and the grouped text of another node
// keep their lines, the controls escaped; the log keeps the original text.
TEST_F(OperateTest, ForgedLinesInANodesErrorStayOnTheirLine) {
  StartSink();
  const std::string forged =
      "boom\n10.0.0.9[a]跨境已恢复: [x]->[y], 此前连续失败 2 次\u2028\x1b[2J\u202eok";
  NodeSim lone(kGaKey, {"--mode", "code", "--code", "3", "--errmsg", forged});
  NodeSim grouped(kGaKey, {"--mode", "code", "--code", "3", "--errmsg", forged});
  json c = Base();
  c["alarm_digest"] = true;
  c["ga_addr"] = json::array({Entry("a", lone.addr()), Entry("b", grouped.addr(), "10.0.0.1:1"),
                              Entry("b", grouped.addr(), "10.0.0.2:2")});
  auto d = Start("run", c);
  auto texts = [&] {
    std::vector<std::string> out;
    for (const std::string& m : sink_->Messages()) {
      // With the digest on, waiting texts may share a message: "[gatewarden] 合并 <n> 条告警", a
      // blank line, then the texts, one blank line apart (a text never holds a blank line).
      std::vector<std::string> parts;
      if (m.starts_with("[gatewarden] 合并")) {
        for (size_t at = m.find("\n\n"); at != std::string::npos;) {
          const size_t next = m.find("\n\n", at + 2);
          parts.push_back(m.substr(at + 2, next == std::string::npos ? next : next - at - 2));
          at = next;
        }
      } else {
        parts.push_back(m);
      }
      for (std::string& t : parts) {
        if (t.find("10.0.0.9[") == 0) out.push_back(std::move(t));
      }
    }
    return out;
  };
  ASSERT_TRUE(Eventually(
      [&] {
        auto t = texts();
        return std::any_of(t.begin(), t.end(),
                           [](const std::string& m) { return m.starts_with("10.0.0.9[a]"); }) &&
               std::any_of(t.begin(), t.end(), [](const std::string& m) {
                 return m.starts_with("10.0.0.9[b]跨境节点 [");
               });
      },
      20s))
      << sink_->Out() << d->Tail();
  for (const std::string& t : texts()) {
    SCOPED_TRACE(t);
    EXPECT_EQ(t.find("\n10.0.0.9[a]跨境已恢复"), std::string::npos);
    EXPECT_EQ(t.find("\u2028"), std::string::npos);
    EXPECT_EQ(t.find('\x1b'), std::string::npos);
    EXPECT_EQ(t.find("\u202e"), std::string::npos);
    EXPECT_NE(t.find("boom 10.0.0.9[a]跨境已恢复: [x]->[y], 此前连续失败 2 次 \\x1b[2J\\u202eok"),
              std::string::npos);
    const size_t lines = std::count(t.begin(), t.end(), '\n') + 1;
    // Head, two failures, the closing line; or head, two pairs, the closing line.
    EXPECT_EQ(lines, 4u);
  }
  bool whole = false;
  for (const LogEntry& e : d->Entries()) {
    whole |= e.value("alarm", "") == "call" && e.value("msg", "").find(forged) != std::string::npos;
  }
  EXPECT_TRUE(whole) << d->Tail();
}

}  // namespace
}  // namespace gw::testing
