// The tests' own child process runner: what it reports when a child cannot start, how it ends
// children, and what it captures.
#include "support/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "support/daemon_harness.h"
#include "support/temp_dir.h"

namespace gw::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The message of the exception that starting the child throws, or "" when it starts.
std::string StartError(std::vector<std::string> argv, ChildOptions options = {}) {
  try {
    Child child(std::move(argv), std::move(options));
    return "";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

TEST(Child, ThatCannotStartFailsNamingProgramAndReason) {
  TempDir dir;
  EXPECT_THAT(StartError({(dir.path() / "missing").string()}),
              HasSubstr(fmt::format("cannot start {}: exec failed: No such file or directory",
                                    (dir.path() / "missing").string())));
  EXPECT_THAT(StartError({"no-such-program-anywhere"}),
              HasSubstr("cannot start no-such-program-anywhere: exec failed: No such file"));
  EXPECT_THAT(StartError({"/bin/true"}, ChildOptions().InDir(dir.path() / "missing")),
              HasSubstr("cannot start /bin/true: chdir failed: No such file or directory"));
  EXPECT_THAT(StartError({"/bin/true"}, ChildOptions().OutputTo(dir.path() / "missing" / "out",
                                                                dir.path() / "err")),
              HasSubstr("cannot start /bin/true: open output failed"));
}

// A program in a directory that the user may not enter, as a build tree in a private directory.
TEST(Child, ThatAnotherUserCannotReachFailsSayingSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  TempDir dir;  // mode 0700, owned by root
  const fs::path program = dir.path() / "true";
  fs::copy_file("/bin/true", program);
  EXPECT_EQ(StartError({program.string()}, ChildOptions().AsUser(65534)),
            fmt::format("cannot start {} as uid 65534: exec failed: Permission denied",
                        program.string()));
  EXPECT_EQ(StartError({program.string()}), "");
}

TEST(Child, WaitKillAndCapture) {
  ProcessResult r = RunProcess({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.status, 3);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");

  r = RunProcess({"/bin/sleep", "60"}, "", 200ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, 128 + SIGKILL);

  Child sleeper({"/bin/sleep", "60"});
  EXPECT_EQ(sleeper.Wait(50ms), -1);
  EXPECT_TRUE(sleeper.Running());
  EXPECT_EQ(sleeper.Kill(SIGTERM), 128 + SIGTERM);
  EXPECT_THAT(sleeper.Describe(), HasSubstr("killed by signal 15"));
}

// The test's descriptors do not reach a program it runs (they would show in its descriptor count).
TEST(Child, ProgramGetsOnlyTheStandardDescriptors) {
  TempDir dir;
  const int held = ::open(dir.Write("held", "x").c_str(), O_RDONLY);  // not close-on-exec
  ASSERT_GE(held, 0);
  ProcessResult r = RunProcess({"/bin/ls", "/proc/self/fd"});
  ::close(held);
  EXPECT_EQ(r.out, "0\n1\n2\n3\n");  // 3: the directory ls reads
}

TEST(Child, ForkedCopyReportsStatusAndOutput) {
  ProcessResult r = RunInChild([] {
    std::fputs("from the copy\n", stderr);
    std::fflush(stderr);
    ::_exit(4);
  });
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "from the copy\n");
  EXPECT_EQ(RunInChild([] {}).status, 0);
}

TEST(ClosedToOthers, FindsTheDirectoryOthersCannotEnter) {
  TempDir dir;  // mode 0700
  fs::create_directories(dir.path() / "a" / "b");
  fs::permissions(dir.path() / "a", fs::perms(0755));
  EXPECT_EQ(ClosedToOthers(dir.path() / "a" / "b"), dir.path());
  // Open now; a directory above it may still be closed (TMPDIR may lie anywhere).
  fs::permissions(dir.path(), fs::perms(0755));
  auto closed = ClosedToOthers(dir.path() / "a" / "b");
  if (closed) {
    EXPECT_TRUE(dir.path().string().starts_with(closed->string() + "/")) << *closed;
  }
}

}  // namespace
}  // namespace gw::testing
