// Fault injection against the built daemon as a process, with real peers: GA node simulators that
// misbehave, robot endpoints that do not answer or answer wrongly, a MariaDB server that dies or
// refuses the user, and a log directory that disappears or becomes unwritable. Each scenario
// checks that the daemon stays alive, writes the entry that names the fault, recovers when the
// fault ends (a success entry after the fault), and that its open descriptors (/proc/PID/fd) come
// back to their count before the fault. The figures are printed as "[figures] ..." lines.
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include <thread>
#include <vector>

#include "support/mysql_test_env.h"
#include "support/process.h"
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
// Processes

// A child process whose standard output and error go to files, with every other descriptor closed
// (so that the test's own descriptors do not show in its /proc/PID/fd), in a process group of its
// own, optionally as another user. Killed (SIGKILL) and reaped when the object goes away.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
        std::optional<uid_t> uid = std::nullopt) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (o < 0 || e < 0) ::_exit(125);
      ::dup2(o, STDOUT_FILENO);
      ::dup2(e, STDERR_FILENO);
      int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
      ::close_range(3, ~0U, 0);
      ::setpgid(0, 0);
      if (uid) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0) {
          ::_exit(124);
        }
      }
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() { Kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool Running() {
    if (reaped_) return false;
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = raw;
    }
    return r == 0;
  }
  // The raw wait status once the process has ended.
  int status() const { return status_; }
  void Kill() {
    if (!Running()) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

std::string NextName(std::string_view stem) {
  static int counter = 0;
  return fmt::format("{}-{}", stem, ++counter);
}

// Waits until the file's first line matches re and returns the first group.
std::string WaitForBanner(const fs::path& out, const fs::path& err, const std::regex& re) {
  std::string got;
  bool ok = Eventually(
      [&] {
        std::smatch m;
        const std::string text = ReadFile(out);
        if (!std::regex_search(text, m, re)) return false;
        got = m[1];
        return true;
      },
      seconds(10));
  if (!ok) throw std::runtime_error("no banner in " + out.string() + ": " + ReadFile(err));
  return got;
}

// The GA node simulator on 127.0.0.1, on the given port (0: a free one).
class Sim {
 public:
  Sim(const fs::path& dir, const std::string& key_file, int port, std::vector<std::string> args) {
    const std::string name = NextName("sim");
    const fs::path out = dir / (name + ".out"), err = dir / (name + ".err");
    args.insert(args.begin(), {BuiltProgram("ga-node-sim"), "--listen",
                               fmt::format("127.0.0.1:{}", port), "--key-file", key_file});
    child_ = std::make_unique<Child>(args, out.string(), err.string());
    port_ = std::stoi(WaitForBanner(
        out, err, std::regex("ga-node-sim listening on 127\\.0\\.0\\.1:([0-9]+) mode=")));
  }
  int port() const { return port_; }
  std::string Addr() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// The robot endpoint stand-in on 127.0.0.1, on the given port (0: a free one).
class Sink {
 public:
  Sink(const fs::path& dir, int port, std::vector<std::string> args) {
    const std::string name = NextName("sink");
    out_ = dir / (name + ".out");
    err_ = dir / (name + ".err");
    args.insert(args.begin(),
                {BuiltProgram("ding-sink"), "--listen", fmt::format("127.0.0.1:{}", port)});
    child_ = std::make_unique<Child>(args, out_.string(), err_.string());
    port_ = std::stoi(WaitForBanner(
        out_, err_, std::regex("ding-sink listening on https://127\\.0\\.0\\.1:([0-9]+)")));
  }
  int port() const { return port_; }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }
  // Messages received so far.
  int Messages() const {
    const std::string out = Out();
    int n = 0;
    for (size_t pos = out.find("=== message "); pos != std::string::npos;
         pos = out.find("=== message ", pos + 1)) {
      ++n;
    }
    return n;
  }

 private:
  std::unique_ptr<Child> child_;
  fs::path out_, err_;
  int port_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The daemon

struct Figures {
  int before = -1, during = -1, after = -1;
};

void PrintFigures(std::string_view scenario, const Figures& f, std::string_view extra = "") {
  std::string line = fmt::format("[figures] {}: fds before={} during={} after={}{}{}", scenario,
                                 f.before, f.during, f.after, extra.empty() ? "" : " ", extra);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  ::testing::Test::RecordProperty("figures", line);
}

using Entry = json;
using EntryPred = std::function<bool(const Entry&)>;

std::string Msg(const Entry& e) { return e.value("msg", std::string()); }

class Daemon {
 public:
  // Writes the configuration (log_path dir/logs unless given, log level info) and starts the
  // daemon, as uid when given.
  Daemon(const fs::path& dir, json config, std::optional<uid_t> uid = std::nullopt) : dir_(dir) {
    if (!config.contains("log_path")) config["log_path"] = (dir / "logs").string();
    log_dir_ = config["log_path"].get<std::string>();
    config["log_level"] = "info";
    config["local_ip"] = "127.0.0.1";
    config["region"] = "fault";
    const fs::path cfg = dir / "config.json";
    std::ofstream(cfg) << config.dump(2);
    fs::permissions(cfg, fs::perms(0644));
    err_ = dir / "daemon.err";
    child_ = std::make_unique<Child>(
        std::vector<std::string>{BuiltProgram("gatewarden"), "-f", cfg.string()},
        (dir / "daemon.out").string(), err_.string(), uid);
  }

  pid_t pid() const { return child_->pid(); }
  bool Alive() { return child_->Running(); }
  const fs::path& log_dir() const { return log_dir_; }
  std::string Stderr() const { return ReadFile(err_); }

  // Every line of the log files in the directory (the data files, not the link), oldest file
  // first. A line that is not JSON fails the test.
  std::vector<Entry> Entries() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& de : fs::directory_iterator(log_dir_, ec)) {
      const std::string name = de.path().filename().string();
      if (name.starts_with("run.log.") && !de.is_symlink(ec) && de.is_regular_file(ec)) {
        files.push_back(de.path());
      }
    }
    std::sort(files.begin(), files.end());
    std::vector<Entry> out;
    for (const auto& f : files) {
      const std::string text = ReadFile(f);
      size_t start = 0;
      for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        std::string_view line(text.data() + start, nl - start);
        start = nl + 1;
        Entry e = json::parse(line, nullptr, false);
        if (e.is_discarded() || !e.is_object()) {
          ADD_FAILURE() << "not a JSON object: " << line;
          continue;
        }
        out.push_back(std::move(e));
      }
    }
    return out;
  }

  // The index of the first entry at or after `from` for which pred holds, waiting at most
  // timeout. While waiting the descriptor count is sampled; MaxFdsSeen gives the largest.
  std::optional<size_t> WaitFor(size_t from, const EntryPred& pred, milliseconds timeout) {
    std::optional<size_t> found;
    Eventually(
        [&] {
          SampleFds();
          auto entries = Entries();
          for (size_t i = from; i < entries.size(); ++i) {
            if (pred(entries[i])) {
              found = i;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }
  size_t Count() const { return Entries().size(); }

  // The text of the last entries, for failure messages.
  std::string Tail(size_t n = 12) {
    auto entries = Entries();
    std::string out;
    for (size_t i = entries.size() > n ? entries.size() - n : 0; i < entries.size(); ++i) {
      out += entries[i].dump() + "\n";
    }
    out += "stderr: " + Stderr();
    if (!child_->Running()) out += fmt::format("\nended with wait status {:#x}", child_->status());
    return out;
  }

  // Descriptors open now; -1 when the process is gone.
  int FdCount() const {
    std::error_code ec;
    int n = 0;
    for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid()), ec), end; !ec && it != end;
         it.increment(ec)) {
      ++n;
    }
    return ec ? -1 : n;
  }
  // What each descriptor refers to ("socket:[..]", a path, "... (deleted)").
  std::vector<std::string> FdTargets() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& de : fs::directory_iterator(fmt::format("/proc/{}/fd", pid()), ec)) {
      out.push_back(fs::read_symlink(de.path(), ec).string());
    }
    return out;
  }
  // The count at a quiet moment: the fewest of several samples a little apart, so that a probe's
  // or a query's short-lived connection is not counted.
  int QuietFdCount() const {
    int best = FdCount();
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(milliseconds(40));
      best = std::min(best, FdCount());
    }
    return best;
  }
  // Waits until the count is back to want; returns the last count seen.
  int WaitFdCount(int want, milliseconds timeout = seconds(10)) const {
    int last = -1;
    Eventually(
        [&] {
          last = FdCount();
          return last == want;
        },
        timeout);
    return last;
  }
  // Notes the count now for MaxFdsSeen.
  void SampleFds() { max_fds_ = std::max(max_fds_, FdCount()); }
  void ResetMaxFds() { max_fds_ = -1; }
  int MaxFdsSeen() const { return max_fds_; }

 private:
  fs::path dir_;
  fs::path log_dir_;
  fs::path err_;
  std::unique_ptr<Child> child_;
  int max_fds_ = -1;
};

bool IsHealthSuccess(const Entry& e) {
  return e.value("action", "") == "CheckHealth" && e.value("code", -1) == 0 && Msg(e) == "success";
}

EntryPred MsgStartsWith(std::string prefix) {
  return [prefix = std::move(prefix)](const Entry& e) { return Msg(e).starts_with(prefix); };
}

std::string AllText(const Daemon& d) {
  std::string out;
  for (const auto& e : d.Entries()) out += e.dump() + "\n";
  return out + d.Stderr();
}

json GaEntry(const std::string& up) {
  return json::array(
      {{{"name", "edge"}, {"switch", true}, {"up_addr", {up}}, {"off_addr", {std::string(kOff)}}}});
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
  const std::string key = dir.Write("ga.key", std::string(kGaKey) + "\n");
  auto sim = std::make_unique<Sim>(dir.path(), key, 0, std::vector<std::string>{});
  const int port = sim->port();
  Daemon d(dir.path(), {{"ga_addr", GaEntry(sim->Addr())},
                        {"ga_secret", std::string(kGaKey)},
                        {"ga_frequency", 1},
                        {"ga_alarm_time", 2},
                        {"ga_suppress_time", -1}});
  ASSERT_TRUE(d.WaitFor(0, IsHealthSuccess, seconds(10))) << d.Tail();
  Figures f;
  f.before = d.QuietFdCount();

  // The fault: the node's port now answers in the faulty way.
  const size_t mark = d.Count();
  sim.reset();
  sim = std::make_unique<Sim>(dir.path(), key, port, std::vector<std::string>{"--mode", c.mode});
  d.ResetMaxFds();
  const std::regex cause("^\\[[0-9]+\\] " + c.cause);
  auto fault = d.WaitFor(
      mark,
      [&](const Entry& e) {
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
      mark, [](const Entry& e) { return e.value("alarm", "") == "call"; }, seconds(15)))
      << d.Tail();
  f.during = d.MaxFdsSeen();
  ASSERT_TRUE(d.Alive()) << d.Tail();

  // The fault ends: a healthy node on the same port.
  sim.reset();
  sim = std::make_unique<Sim>(dir.path(), key, port, std::vector<std::string>{});
  const size_t healed = d.Count();
  ASSERT_TRUE(d.WaitFor(healed, IsHealthSuccess, seconds(15))) << d.Tail();
  f.after = d.WaitFdCount(f.before);
  EXPECT_EQ(f.after, f.before) << ::testing::PrintToString(d.FdTargets());
  EXPECT_TRUE(d.Alive());
  PrintFigures("ga-node " + c.mode, f, "entry=" + d.Entries()[*fault].dump());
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

// A loopback port that refuses connections for as long as the object lives: bound, not listening.
class RefusedPort {
 public:
  RefusedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot bind a loopback port");
    }
    port_ = ntohs(a.sin_port);
  }
  ~RefusedPort() { ::close(fd_); }
  std::string Addr() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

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
    std::vector<std::string> a = {"--cert",      cert.cert_file, "--key",
                                  cert.key_file, "--secret",     std::string(kSecret)};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  auto sink = std::make_unique<Sink>(dir.path(), 0, sink_args(trusted, {}));
  const int port = sink->port();
  // Every probe of a refused port fails, and with one failure per alarm every pass raises one.
  RefusedPort refused;
  Daemon d(dir.path(), {{"ga_addr", GaEntry(refused.Addr())},
                        {"ga_secret", std::string(kGaKey)},
                        {"ga_frequency", 1},
                        {"ga_alarm_time", 1},
                        {"ga_suppress_time", -1},
                        {"access_token", std::string(kToken)},
                        {"secret", std::string(kSecret)},
                        {"ding_endpoint", fmt::format("https://127.0.0.1:{}", port)},
                        {"ding_ca_file", trusted.cert_file}});
  ASSERT_TRUE(Eventually([&] { return sink->Messages() >= 2; }, seconds(15)))
      << sink->Out() << d.Tail();
  EXPECT_NE(sink->Out().find("[gatewarden] restarting, localIp:127.0.0.1"), std::string::npos);
  Figures f;
  f.before = d.QuietFdCount();

  // The fault.
  const size_t mark = d.Count();
  const auto start = Clock::now();
  sink.reset();
  sink = std::make_unique<Sink>(dir.path(), port, sink_args(c.untrusted ? other : trusted, c.args));
  d.ResetMaxFds();
  const std::regex error("^\\[DingAlarm\\] send message failed: .*(" + c.error + ")");
  auto failed = d.WaitFor(
      mark,
      [&](const Entry& e) {
        return e.value("level", "") == "error" && std::regex_search(Msg(e), error);
      },
      seconds(15));
  ASSERT_TRUE(failed) << d.Tail() << sink->Err();
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  f.during = d.MaxFdsSeen();
  if (c.untrusted) {
    // The message never reached the endpoint: the handshake failed before any request.
    EXPECT_EQ(sink->Messages(), 0) << sink->Out();
  } else {
    // The message was delivered; the reply is what failed.
    EXPECT_GE(sink->Messages(), 1);
  }
  ASSERT_TRUE(d.Alive()) << d.Tail();

  // The fault ends: a healthy endpoint on the same port gets the next message.
  sink.reset();
  sink = std::make_unique<Sink>(dir.path(), port, sink_args(trusted, {}));
  ASSERT_TRUE(Eventually([&] { return sink->Messages() >= 2; }, seconds(20)))
      << sink->Out() << d.Tail();
  EXPECT_NE(sink->Out().find("signature:    ok"), std::string::npos);
  f.after = d.WaitFdCount(f.before);
  EXPECT_EQ(f.after, f.before) << ::testing::PrintToString(d.FdTargets());
  EXPECT_TRUE(d.Alive());
  const std::string all = AllText(d);
  EXPECT_EQ(all.find(kToken), std::string::npos);
  EXPECT_EQ(all.find(kSecret), std::string::npos);
  PrintFigures(
      "robot " + c.label, f,
      fmt::format("first-error-after={}ms error={:?}", took.count(), Msg(d.Entries()[*failed])));
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, RobotFaults,
    ::testing::Values(RobotFault{"no_answer", {"--delay-ms", "5000"}, false, "[Tt]ime(d)? ?out"},
                      RobotFault{"http_500", {"--status", "500"}, false, "http status code: 500"},
                      RobotFault{"undecodable", {"--garbage"}, false, "parse error|syntax error"},
                      RobotFault{"untrusted_certificate", {}, true, "certificate"}),
    [](const auto& info) { return info.param.label; });

// ---------------------------------------------------------------------------------------------
// Database faults

json DbConfig(const std::string& dsn) {
  return {{"sql_conn", dsn}, {"sql_monitor_time", -1}};  // no pause: a check every 4 s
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

TEST(DatabaseFaults, ServerKilledThenRestarted) {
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
  auto ok = d.WaitFor(0, MsgStartsWith(std::string(kCheckOk)), seconds(15));
  ASSERT_TRUE(ok) << d.Tail();
  Figures f;
  f.before = d.QuietFdCount();

  // The fault: the server dies without a word while the monitor runs.
  const size_t mark = d.Count();
  ASSERT_EQ(::kill(server_pid, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return ProcessGone(server_pid); }, seconds(10)));
  d.ResetMaxFds();
  auto failed = d.WaitFor(mark, MsgStartsWith(std::string(kCheckFailed)), seconds(15));
  ASSERT_TRUE(failed) << d.Tail();
  EXPECT_EQ(d.Entries()[*failed].value("level", ""), "error");
  // It goes on trying: a second failure follows.
  EXPECT_TRUE(d.WaitFor(*failed + 1, MsgStartsWith(std::string(kCheckFailed)), seconds(15)));
  f.during = d.MaxFdsSeen();
  ASSERT_TRUE(d.Alive()) << d.Tail();

  // The fault ends: the same server comes back on the same port.
  ASSERT_TRUE((*server)->Restart());
  const size_t healed = d.Count();
  ASSERT_TRUE(d.WaitFor(healed, MsgStartsWith(std::string(kCheckOk)), seconds(15))) << d.Tail();
  f.after = d.WaitFdCount(f.before);
  EXPECT_EQ(f.after, f.before) << ::testing::PrintToString(d.FdTargets());
  EXPECT_TRUE(d.Alive());
  EXPECT_EQ(AllText(d).find((*db)->password()), std::string::npos);
  PrintFigures("database killed", f, fmt::format("error={:?}", Msg(d.Entries()[*failed])));
}

TEST(DatabaseFaults, AccessDeniedThenRestored) {
  auto env = GetMysqlEnv();
  ASSERT_TRUE(env) << MissingMysqlEnvMessage();
  auto db = TestDatabase::Create(env->root_socket, env->host, env->port);
  ASSERT_TRUE(db) << db.error().Text();
  ASSERT_TRUE((*db)->LoadPortUsageSchema());
  TestDatabase& t = **db;

  TempDir dir;
  Daemon d(dir.path(), DbConfig(t.Dsn()));
  ASSERT_TRUE(d.WaitFor(0, MsgStartsWith(std::string(kCheckOk)), seconds(15))) << d.Tail();
  Figures f;
  f.before = d.QuietFdCount();

  // The fault: the daemon's password is no longer the user's.
  const std::string changed = "Changed" + UniqueSuffix();
  const size_t mark = d.Count();
  ASSERT_TRUE(
      t.admin().Exec(fmt::format("ALTER USER '{}'@'%' IDENTIFIED BY '{}'", t.user(), changed)));
  d.ResetMaxFds();
  auto failed = d.WaitFor(
      mark,
      [](const Entry& e) {
        return Msg(e).starts_with(kCheckFailed) &&
               Msg(e).find("Access denied for user") != std::string::npos;
      },
      seconds(15));
  ASSERT_TRUE(failed) << d.Tail();
  f.during = d.MaxFdsSeen();
  ASSERT_TRUE(d.Alive());

  // The fault ends: the password is restored.
  ASSERT_TRUE(t.admin().Exec(
      fmt::format("ALTER USER '{}'@'%' IDENTIFIED BY '{}'", t.user(), t.password())));
  const size_t healed = d.Count();
  ASSERT_TRUE(d.WaitFor(healed, MsgStartsWith(std::string(kCheckOk)), seconds(15))) << d.Tail();
  f.after = d.WaitFdCount(f.before);
  EXPECT_EQ(f.after, f.before) << ::testing::PrintToString(d.FdTargets());
  EXPECT_TRUE(d.Alive());
  const std::string all = AllText(d);
  EXPECT_EQ(all.find(t.password()), std::string::npos);
  EXPECT_EQ(all.find(changed), std::string::npos);
  PrintFigures("database access denied", f, fmt::format("error={:?}", Msg(d.Entries()[*failed])));
}

// ---------------------------------------------------------------------------------------------
// Log directory faults. A healthy GA node keeps the daemon writing two lines a second.

class LogDirFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = dir_.Write("ga.key", std::string(kGaKey) + "\n");
    sim_ = std::make_unique<Sim>(dir_.path(), key_, 0, std::vector<std::string>{});
  }
  json Config() const {
    return {{"ga_addr", GaEntry(sim_->Addr())},
            {"ga_secret", std::string(kGaKey)},
            {"ga_frequency", 1}};
  }
  // No descriptor of the daemon refers to a removed file.
  static void ExpectNoDeletedFiles(const Daemon& d) {
    for (const auto& t : d.FdTargets()) {
      EXPECT_EQ(t.find("(deleted)"), std::string::npos) << t;
    }
  }
  // The current data file: the one the link names.
  static fs::path CurrentFile(const Daemon& d) {
    std::error_code ec;
    return d.log_dir() / fs::read_symlink(d.log_dir() / "run.log", ec);
  }

  TempDir dir_;
  std::string key_;
  std::unique_ptr<Sim> sim_;
};

TEST_F(LogDirFaults, RemovedWhileRunning) {
  Daemon d(dir_.path(), Config());
  ASSERT_TRUE(d.WaitFor(0, IsHealthSuccess, seconds(10))) << d.Tail();
  Figures f;
  f.before = d.QuietFdCount();

  // The fault: the directory and its files go away. The daemon makes it again, as it does for a
  // missing directory at a file switch, and goes on in a new file there.
  fs::remove_all(d.log_dir());
  d.ResetMaxFds();
  ASSERT_TRUE(d.WaitFor(0, IsHealthSuccess, seconds(10))) << d.Tail();
  f.during = d.MaxFdsSeen();
  EXPECT_TRUE(fs::is_symlink(d.log_dir() / "run.log"));
  EXPECT_TRUE(fs::is_regular_file(CurrentFile(d)));
  f.after = d.WaitFdCount(f.before);
  EXPECT_EQ(f.after, f.before) << ::testing::PrintToString(d.FdTargets());
  ExpectNoDeletedFiles(d);
  EXPECT_TRUE(d.Alive());
  PrintFigures("log dir removed", f);
}

TEST_F(LogDirFaults, ReplacedByAFileThenRecreated) {
  Daemon d(dir_.path(), Config());
  ASSERT_TRUE(d.WaitFor(0, IsHealthSuccess, seconds(10))) << d.Tail();
  Figures f;
  f.before = d.QuietFdCount();

  // The fault: in one step a regular file takes the directory's place, then the old directory
  // (moved aside) is removed with the daemon's file in it. Nothing can be written now.
  const fs::path aside = dir_.path() / "logs.aside";
  { std::ofstream(aside) << "in the way\n"; }
  ASSERT_EQ(::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, d.log_dir().c_str(), RENAME_EXCHANGE), 0)
      << std::strerror(errno);
  fs::remove_all(aside);
  d.ResetMaxFds();
  const std::string failure = "Failed to write to log, mkdir " + d.log_dir().string() + ": ";
  ASSERT_TRUE(Eventually(
      [&] {
        d.SampleFds();
        return d.Stderr().find(failure) != std::string::npos;
      },
      seconds(10)))
      << d.Stderr();
  f.during = d.MaxFdsSeen();
  ASSERT_TRUE(d.Alive());

  // The fault ends: the directory is made again and lines resume in a new file there.
  fs::remove(d.log_dir());
  fs::create_directory(d.log_dir());
  ASSERT_TRUE(d.WaitFor(0, IsHealthSuccess, seconds(10))) << d.Tail();
  EXPECT_TRUE(fs::is_regular_file(CurrentFile(d)));
  f.after = d.WaitFdCount(f.before);
  EXPECT_EQ(f.after, f.before) << ::testing::PrintToString(d.FdTargets());
  ExpectNoDeletedFiles(d);
  EXPECT_TRUE(d.Alive());
  PrintFigures("log dir replaced by a file", f);
}

// Root passes every permission check, so this daemon runs as nobody.
TEST_F(LogDirFaults, UnwritableThenWritable) {
  ASSERT_EQ(::geteuid(), 0u) << "this scenario switches the daemon to another user";
  fs::permissions(dir_.path(), fs::perms(0755));
  const fs::path logs = dir_.path() / "logs";
  fs::create_directory(logs);
  ASSERT_EQ(::chown(logs.c_str(), kNobody, kNobody), 0);
  Daemon d(dir_.path(), Config(), kNobody);
  ASSERT_TRUE(d.WaitFor(0, IsHealthSuccess, seconds(10))) << d.Tail();
  Figures f;
  f.before = d.QuietFdCount();

  // The directory becomes unwritable. The open file is still written: nothing is lost.
  fs::permissions(logs, fs::perms(0555));
  size_t mark = d.Count();
  ASSERT_TRUE(d.WaitFor(mark, IsHealthSuccess, seconds(10))) << d.Tail();

  // Now the file goes too, and a new one cannot be made in the unwritable directory.
  const fs::path current = CurrentFile(d);
  d.ResetMaxFds();
  ASSERT_TRUE(fs::remove(current));
  const std::string failure = "Failed to write to log, open " + current.string() + ": ";
  ASSERT_TRUE(Eventually(
      [&] {
        d.SampleFds();
        return d.Stderr().find(failure) != std::string::npos;
      },
      seconds(10)))
      << d.Stderr();
  EXPECT_NE(d.Stderr().find("Permission denied"), std::string::npos) << d.Stderr();
  f.during = d.MaxFdsSeen();
  ASSERT_TRUE(d.Alive());

  // Writable again: the daemon makes the file anew and goes on in it.
  fs::permissions(logs, fs::perms(0755));
  ASSERT_TRUE(d.WaitFor(0, IsHealthSuccess, seconds(10))) << d.Tail();
  EXPECT_TRUE(fs::is_regular_file(CurrentFile(d)));
  f.after = d.WaitFdCount(f.before);
  EXPECT_EQ(f.after, f.before) << ::testing::PrintToString(d.FdTargets());
  ExpectNoDeletedFiles(d);
  EXPECT_TRUE(d.Alive());
  PrintFigures("log dir unwritable", f);
}

}  // namespace
}  // namespace gw::testing
