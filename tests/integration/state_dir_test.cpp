// The state directory against what others can leave in it, with the real binary: planted FIFOs
// and a held lock never stop the probes, a directory others can write is refused, root's mutes
// stay readable by the daemon's user, and a state file of any size or shape is read within
// bounds or refused. Tests run as root here: other owners are made with chown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <tuple>

#include "support/daemon_harness.h"
#include "utils/fd.h"

namespace gw::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kGaKey = "state-dir-test-ga-key";
constexpr uid_t kOther = 54321;

json Entry(const std::string& name, const std::string& up) {
  return {{"name", name}, {"switch", true}, {"up_addr", {up}}, {"off_addr", {"10.0.0.1:443"}}};
}

bool FailureOf(const LogEntry& e, const std::string& up) {
  return e.value("msg", "").find("check failed: " + up + " To") != std::string::npos;
}
bool CallOf(const LogEntry& e, const std::string& up) {
  return e.value("alarm", "") == "call" && e.value("msg", "").find(up) != std::string::npos;
}

class StateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = dir_.path() / "state";
    std::filesystem::create_directory(state_);
    ::chmod(state_.c_str(), 0750);
  }
  // A failing pair probed every second, every failure an alarm decision.
  json Base(const std::string& up) {
    return {{"ga_secret", kGaKey},  {"local_ip", "10.0.0.9"},     {"ga_frequency", 1},
            {"ga_alarm_time", 1},   {"ga_suppress_time", -1},     {"state_dir", state_.string()},
            {"region", "statedir"}, {"ga_addr", {Entry("a", up)}}};
  }
  std::unique_ptr<Daemon> Start(const json& c) {
    std::filesystem::create_directories(dir_.path() / "run");
    return std::make_unique<Daemon>(dir_.path() / "run", c);
  }
  // The command in <dir>/cmd with the configuration c.
  ProcessResult Command(const json& c, std::vector<std::string> args) {
    std::filesystem::create_directories(dir_.path() / "cmd");
    std::ofstream(dir_.path() / "cmd" / "config.json") << c.dump();
    std::vector<std::string> argv = {BuiltProgram("gatewarden"), "-f", "config.json"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, (dir_.path() / "cmd").string(), 30s);
  }
  // Waits for the entry with text from `from` on, then for n failed probes of up after it.
  void ExpectProbingGoesOn(Daemon& d, size_t from, const std::string& up, int n = 2) {
    for (int i = 0; i < n; ++i) {
      auto next = d.WaitFor(
          from, [&](const LogEntry& e) { return FailureOf(e, up); }, 15s);
      ASSERT_TRUE(next) << d.Tail();
      from = *next + 1;
    }
  }
  std::string Mutes() const { return (state_ / "mutes.json").string(); }

  TempDir dir_;
  std::filesystem::path state_;
};

// A mutes file of another user is not read; a FIFO in place of the mutes file or of the state
// file's temporary file is refused with a warning, the mutes in force stay, probing goes on, and
// -status answers.
TEST_F(StateDirTest, PlantedFilesNeverStopProbing) {
  NodeSim node(kGaKey, {"--mode", "code", "--code", "3", "--errmsg", "x"});
  const json c = Base(node.addr());
  auto added = Command(c, {"-mute", "name=a", "-for", "1h"});
  ASSERT_EQ(added.status, 0) << added.err;
  ASSERT_EQ(::chown(Mutes().c_str(), kOther, kOther), 0);
  auto d = Start(c);
  ASSERT_TRUE(d->WaitForLine("[Mutes] ignored " + Mutes() +
                             ": owned by uid 54321; keeping the 0 "
                             "mutes in force"))
      << d->Tail();
  ASSERT_TRUE(d->WaitFor(
      0, [&](const LogEntry& e) { return CallOf(e, node.addr()); }, 15s));

  // Muted by the operator, as the daemon's own user.
  std::filesystem::remove(Mutes());
  ASSERT_EQ(Command(c, {"-mute", "name=a", "-for", "1h"}).status, 0);
  auto muted = d->WaitFor(
      0,
      [](const LogEntry& e) { return e.value("msg", "").find("alert muted") != std::string::npos; },
      15s);
  ASSERT_TRUE(muted) << d->Tail();

  std::filesystem::remove(Mutes());
  ASSERT_EQ(::mkfifo(Mutes().c_str(), 0640), 0);
  const std::string tmp = (state_ / "state.json.tmp").string();
  // The daemon's own temporary file is there while it writes: planted once it is gone.
  ASSERT_TRUE(Eventually([&] { return ::mkfifo(tmp.c_str(), 0640) == 0; }, 10s));
  // A reader keeps the FIFO open, as a hostile one would, so that an open for writing could pass.
  UniqueFd reader(::open(tmp.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader);
  ASSERT_TRUE(d->WaitForLine("[Mutes] ignored " + Mutes() +
                             ": not a regular file; keeping the 1 mutes in force"))
      << d->Tail();
  ASSERT_TRUE(d->WaitForLine("[State] write " + (state_ / "state.json").string() + ": " + tmp +
                             ": not a regular file (removed)"))
      << d->Tail();
  const size_t planted = d->Count();
  ExpectProbingGoesOn(*d, planted, node.addr());
  auto entries = d->Entries();
  size_t muted_after = 0;
  for (size_t i = planted; i < entries.size(); ++i) {
    EXPECT_FALSE(CallOf(entries[i], node.addr())) << entries[i].dump();
    muted_after += entries[i].value("msg", "").find("alert muted") != std::string::npos;
  }
  EXPECT_GE(muted_after, 2u);
  EXPECT_EQ(d->LinesWith("[Mutes] ignored").back()["level"], "warning");

  // The FIFO is still there for -status: it answers, and shows no mutes it cannot read.
  ASSERT_TRUE(std::filesystem::is_fifo(Mutes()));
  auto st = Command(c, {"-status"});
  EXPECT_FALSE(st.timed_out);
  EXPECT_EQ(st.status, 0) << st.err;
  EXPECT_NE(st.out.find("FAILING"), std::string::npos) << st.out;
  EXPECT_TRUE(d->Alive());
}

// A lock held on the mutes' lock file (a read-only one, as any member of the group can take)
// never makes the daemon wait: expired mutes stay in the file, the log says why once, probing
// goes on, and once the lock is free the file loses them.
TEST_F(StateDirTest, HeldLockIsTriedAgainAtTheNextPass) {
  NodeSim node(kGaKey, {"--mode", "code", "--code", "3", "--errmsg", "x"});
  const json c = Base(node.addr());
  auto d = Start(c);
  ASSERT_TRUE(d->WaitForLine("check failed: " + node.addr())) << d->Tail();
  ASSERT_EQ(Command(c, {"-mute", "name=a", "-for", "2s"}).status, 0);
  UniqueFd held(::open((state_ / ".mutes.lock").c_str(), O_RDONLY));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_SH), 0);
  const std::string why = "[Mutes] remove expired mutes: lock " +
                          (state_ / ".mutes.lock").string() +
                          ": held by another process; trying again at the next pass";
  ASSERT_TRUE(d->WaitForLine(why)) << d->Tail();
  ExpectProbingGoesOn(*d, d->Count(), node.addr());
  EXPECT_EQ(d->LinesWith("remove expired mutes").size(), 1u);
  EXPECT_EQ(json::parse(ReadFile(Mutes()))["mutes"].size(), 1u);
  held.reset();
  EXPECT_TRUE(Eventually([&] { return json::parse(ReadFile(Mutes()))["mutes"].empty(); }, 15s))
      << d->Tail();
}

// Start-up and -t refuse a state directory that others can write (or that belongs to another
// user, for a daemon running as root), with the reason.
TEST_F(StateDirTest, DirectoryOthersCanWriteIsRefused) {
  const json c = Base("127.0.0.1:1");
  struct Case {
    mode_t mode;
    uid_t owner;
    std::string reason;
    bool check_refuses;  // -t as root takes the directory's owner for the daemon's user
  };
  const Case cases[] = {
      {0777, 0, "writable by others", true},
      {0770, 0, "writable by its group", true},
      {0750, kOther, "owned by uid 54321 (neither root nor uid 0)", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reason);
    ASSERT_EQ(::chmod(state_.c_str(), k.mode), 0);
    ASSERT_EQ(::chown(state_.c_str(), k.owner, k.owner), 0);
    const std::string line = "[InitState] failed: state_dir " + state_.string() + ": " + k.reason;
    auto r = Command(c, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    r = Command(c, {"-t"});
    EXPECT_EQ(r.status, k.check_refuses ? 1 : 0) << r.err;
    EXPECT_EQ(r.err.find(line) != std::string::npos, k.check_refuses) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(state_ / "state.json"));
}

// -mute names real pairs; run as root in the daemon user's directory, -mute and -unmute leave the
// files to that user.
TEST_F(StateDirTest, RootMutesStayTheDaemonUsers) {
  const json c = Base("127.0.0.1:1");
  auto r = Command(c, {"-mute", "name=b", "-for", "1h"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "no configured pair matches name=b\n");
  EXPECT_EQ(r.out, "");
  json off = c;
  off["ga_addr"][0]["switch"] = false;
  r = Command(off, {"-mute", "up=127.0.0.1:1", "-for", "1h"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "no configured pair matches up=127.0.0.1:1\n");
  EXPECT_TRUE(std::filesystem::is_empty(state_));

  ASSERT_EQ(::chown(state_.c_str(), kOther, kOther + 1), 0);
  r = Command(c, {"-mute", "up=127.0.0.1:1,name=a", "-for", "1h"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("(id 1)\n")) << r.out;
  auto owned = [&](const char* name) {
    struct stat st {};
    EXPECT_EQ(::stat((state_ / name).c_str(), &st), 0) << name;
    return std::tuple(st.st_uid, st.st_gid, st.st_mode & 07777);
  };
  EXPECT_EQ(owned("mutes.json"), std::tuple(kOther, kOther + 1, 0640u));
  EXPECT_EQ(owned(".mutes.lock"), std::tuple(kOther, kOther + 1, 0640u));
  r = Command(c, {"-mutes"});
  EXPECT_TRUE(r.out.starts_with("1\tname=a,up=127.0.0.1:1\tuntil ")) << r.out << r.err;
  r = Command(c, {"-unmute", "all"});
  EXPECT_EQ(r.out, "unmuted all (1)\n");
  EXPECT_EQ(owned("mutes.json"), std::tuple(kOther, kOther + 1, 0640u));
}

// A state file too large or with a token no daemon writes is refused with a warning; start-up
// and probing go on.
TEST_F(StateDirTest, HostileStateFilesAreRefused) {
  const std::string path = (state_ / "state.json").string();
  struct Case {
    std::function<void()> plant;
    std::string reason;
  };
  const Case cases[] = {
      {[&] { std::filesystem::resize_file(path, 17 << 20); }, "larger than 16777216 bytes"},
      {[&] {
         std::ofstream(path) << "{\"pairs\": [{\"name\": \"" << std::string(100'000, 'a')
                             << "\"}]}";
       },
       "a text or number longer than 65536 bytes"},
  };
  NodeSim node(kGaKey, {"--mode", "code", "--code", "3", "--errmsg", "x"});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reason);
    std::ofstream(path).close();
    k.plant();
    auto d = Start(Base(node.addr()));
    ASSERT_TRUE(d->WaitForLine("[State] ignored " + path + ": " + k.reason)) << d->Tail();
    ExpectProbingGoesOn(*d, 0, node.addr(), 1);
  }
}

}  // namespace
}  // namespace gw::testing
