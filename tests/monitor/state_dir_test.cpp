// The state directory against what another user or a careless root can leave in it: FIFOs in
// place of files, a lock that is held, files and directories of the wrong owner or mode. Tests
// run as root here, so other owners are made with chown.
#include "monitor/state_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/fd.h"

namespace gw {
namespace {

using Role = StateDir::Role;
constexpr uid_t kOther = 54321;

struct stat StatOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

Status AddMute(const StateDir& dir, int64_t until) {
  auto r = dir.UpdateMutes(1000, [&](MuteList& l) -> Status {
    l.mutes.push_back(Mute{l.next_id++, MuteSelector{"a", "", ""}, until, "r"});
    return {};
  });
  if (!r) return Fail(r.error());
  return {};
}

TEST(StateDir, UpdateMutesAddsRemovesAndDropsExpired) {
  testing::TempDir tmp;
  const StateDir dir(tmp.path().string(), Role::kCommand);
  ASSERT_TRUE(AddMute(dir, 2000));
  ASSERT_TRUE(AddMute(dir, 3000));
  auto list = dir.ReadMutes();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->mutes.size(), 2u);
  EXPECT_EQ(list->mutes[1].id, 2);
  EXPECT_EQ(FindMute(list->mutes, "a", "u", "o", 1500)->id, 2);  // the longest
  EXPECT_EQ(FindMute(list->mutes, "a", "u", "o", 3000), nullptr);
  // At 2500 the first has expired: the next write leaves it out; ids are not reused.
  auto after = dir.UpdateMutes(2500, nullptr);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->mutes.size(), 1u);
  ASSERT_TRUE(AddMute(dir, 4000));
  EXPECT_EQ(dir.ReadMutes()->mutes.back().id, 3);
  EXPECT_EQ(StatOf(tmp.path() / "mutes.json").st_mode & 07777, 0640u);
  // A change that fails writes nothing.
  auto failed = dir.UpdateMutes(1000, [](MuteList& l) -> Status {
    l.mutes.clear();
    return Fail("no");
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(dir.ReadMutes()->mutes.size(), 2u);
  tmp.Write("mutes.json", "{\"mutes\": [{\"id\": 1}]}");
  EXPECT_FALSE(dir.ReadMutes());
}

// Nothing planted in the directory makes a call wait: a FIFO is refused (the state file's
// temporary one removed, so the next write goes through), a held lock is refused at once for the
// daemon, and files of an untrusted owner are not read.
TEST(StateDir, PlantedFilesAreRefusedWithoutWaiting) {
  testing::TempDir tmp;
  const std::string d = tmp.path().string();
  const StateDir daemon(d, Role::kDaemon);
  ASSERT_EQ(::mkfifo((tmp.path() / "mutes.json").c_str(), 0600), 0);
  auto mutes = daemon.ReadMutes();
  ASSERT_FALSE(mutes);
  EXPECT_EQ(mutes.error().Text(), d + "/mutes.json: not a regular file");
  ASSERT_EQ(::mkfifo((tmp.path() / "state.json").c_str(), 0600), 0);
  auto state = daemon.ReadState();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().Text(), d + "/state.json: not a regular file");
  ::unlink((tmp.path() / "state.json").c_str());

  ASSERT_EQ(::mkfifo((tmp.path() / "state.json.tmp").c_str(), 0600), 0);
  // A reader on the FIFO: a blocking open for writing would now succeed and then write into it.
  UniqueFd reader(::open((tmp.path() / "state.json.tmp").c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader);
  StateFile s;
  s.pid = 42;
  Status st = daemon.WriteState(s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "write " + d + "/state.json: " + d + "/state.json.tmp: not a regular file (removed)");
  ASSERT_TRUE(daemon.WriteState(s));
  EXPECT_EQ(daemon.ReadState().value()->pid, 42);

  ::unlink((tmp.path() / "mutes.json").c_str());
  ASSERT_TRUE(AddMute(daemon, 2000));
  // A read-only lock, as any member of the group could take.
  UniqueFd held(::open((tmp.path() / ".mutes.lock").c_str(), O_RDONLY));
  ASSERT_EQ(::flock(held.get(), LOCK_SH), 0);
  auto taken = daemon.UpdateMutes(3000, nullptr);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Text(), "lock " + d + "/.mutes.lock: held by another process");
  held.reset();
  EXPECT_TRUE(daemon.UpdateMutes(3000, nullptr));

  // Another user's file is not read, by the daemon nor by a command.
  ASSERT_TRUE(AddMute(daemon, 5000));
  ASSERT_EQ(::chown((tmp.path() / "mutes.json").c_str(), kOther, kOther), 0);
  for (Role role : {Role::kDaemon, Role::kCommand}) {
    auto other = StateDir(d, role).ReadMutes();
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().Text(), d + "/mutes.json: owned by uid " + std::to_string(kOther));
  }
}

// A command run as root in a directory of the daemon's user trusts that user's files and leaves
// what it writes to that user; the daemon itself trusts only root and itself.
TEST(StateDir, RootCommandsWriteAsTheDirectoryOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  testing::TempDir tmp;
  const auto dir = tmp.path() / "state";
  std::filesystem::create_directory(dir);
  ASSERT_EQ(::chown(dir.c_str(), kOther, kOther + 1), 0);
  const StateDir command(dir.string(), Role::kCommand);
  ASSERT_TRUE(AddMute(command, 2000));
  for (const char* name : {"mutes.json", ".mutes.lock"}) {
    SCOPED_TRACE(name);
    const struct stat st = StatOf(dir / name);
    EXPECT_EQ(st.st_uid, kOther);
    EXPECT_EQ(st.st_gid, kOther + 1);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
  EXPECT_EQ(command.ReadMutes().value().mutes.size(), 1u);
  // A lock file an earlier root command left to root is given back too.
  ASSERT_EQ(::chown((dir / ".mutes.lock").c_str(), 0, 0), 0);
  ASSERT_TRUE(AddMute(command, 2000));
  EXPECT_EQ(StatOf(dir / ".mutes.lock").st_uid, kOther);
  StateFile s;
  ASSERT_TRUE(command.WriteState(s));
  EXPECT_EQ(StatOf(dir / "state.json").st_uid, kOther);
  // The daemon, as root, does not read another user's files.
  EXPECT_FALSE(StateDir(dir.string(), Role::kDaemon).ReadMutes());
}

TEST(StateDir, CheckRefusesADirectoryOthersCanWrite) {
  testing::TempDir tmp;
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
    Role role;
    std::string error;  // empty: accepted
  };
  const std::string other = std::to_string(kOther), me = std::to_string(::geteuid());
  const Case cases[] = {
      {"ours", 0750, ::geteuid(), Role::kDaemon, ""},
      {"sticky but writable by all", 01777, ::geteuid(), Role::kDaemon, "writable by others"},
      {"writable by others", 0777, ::geteuid(), Role::kCommand, "writable by others"},
      {"writable by its group", 0770, ::geteuid(), Role::kDaemon, "writable by its group"},
      {"another user's, for the daemon", 0750, kOther, Role::kDaemon,
       "owned by uid " + other + " (neither root nor uid " + me + ")"},
      {"another user's, for a root command", 0750, kOther, Role::kCommand,
       ::geteuid() == 0 ? "" : "owned by uid " + other + " (neither root nor uid " + me + ")"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto dir = tmp.path() / std::to_string(n++);
    std::filesystem::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    if (c.owner != ::geteuid() && ::chown(dir.c_str(), c.owner, c.owner) != 0) {
      GTEST_SKIP() << "needs root to give a directory to another user";
    }
    Status st = StateDir(dir.string(), c.role).Check();
    EXPECT_EQ(st ? "" : st.error().Text(), c.error);
  }
  EXPECT_EQ(StateDir((tmp.path() / "none").string(), Role::kDaemon).Check().error().Text(),
            "No such file or directory");
  EXPECT_EQ(StateDir(tmp.Write("file", ""), Role::kDaemon).Check().error().Text(),
            "not a directory");
}

// The daemon's view of the mutes: a changed file it cannot read keeps the mutes in force and
// says so once; expired mutes whose lock is taken leave the file at a later pass.
TEST(StateDir, WatcherKeepsItsMutesAndTriesTheLockAgain) {
  testing::TempDir tmp;
  const std::string d = tmp.path().string();
  const StateDir command(d, Role::kCommand);
  ASSERT_TRUE(AddMute(command, 2000));
  ASSERT_TRUE(AddMute(command, 9000));
  testing::LogCapture cap;
  MuteWatcher watcher(StateDir(d, Role::kDaemon));
  ASSERT_EQ(watcher.Refresh(1500).size(), 2u);

  ::unlink((tmp.path() / "mutes.json").c_str());
  ASSERT_EQ(::mkfifo((tmp.path() / "mutes.json").c_str(), 0600), 0);
  EXPECT_EQ(watcher.Refresh(1500).size(), 2u);
  EXPECT_EQ(watcher.Refresh(1600).size(), 2u);
  auto kept = cap.WithMessage("[Mutes] ignored");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].message, "[Mutes] ignored " + d +
                                 "/mutes.json: not a regular file; keeping the 2 mutes in force");
  EXPECT_EQ(kept[0].level, log::Level::kWarning);

  ::unlink((tmp.path() / "mutes.json").c_str());
  ASSERT_TRUE(AddMute(command, 2000));  // ids 3; the file holds 2000 (id 3) only
  UniqueFd held(::open((tmp.path() / ".mutes.lock").c_str(), O_RDONLY));
  ASSERT_EQ(::flock(held.get(), LOCK_SH), 0);
  EXPECT_TRUE(watcher.Refresh(2500).empty());  // expired at once, whatever the file holds
  watcher.Refresh(2600);
  auto waiting = cap.WithMessage("[Mutes] remove expired mutes");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].message, "[Mutes] remove expired mutes: lock " + d +
                                    "/.mutes.lock: held by another process; trying again at the "
                                    "next pass");
  EXPECT_EQ(command.ReadMutes()->mutes.size(), 1u);
  held.reset();
  watcher.Refresh(2700);
  EXPECT_TRUE(command.ReadMutes()->mutes.empty());
}

}  // namespace
}  // namespace gw
