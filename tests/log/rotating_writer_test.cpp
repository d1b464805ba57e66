#include "log/rotating_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "log/local_zone.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace gw::log {
namespace {

namespace fs = std::filesystem;
using gw::testing::FakeClock;
using gw::testing::LocalTime;
using gw::testing::LocalZone;
using gw::testing::ReadFile;
using gw::testing::TempDir;

// Collects what the writer reports about its own failures.
class MemoryOutput final : public Output {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

std::string DayFile(int year, int month, int day) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "run.log.%04d%02d%02d0000", year, month, day);
  return buf;
}

class RotatingWriterTest : public ::testing::Test {
 protected:
  std::unique_ptr<RotatingWriter> Make(const std::string& log_path) {
    auto w = RotatingWriter::Create(log_path, {.clock = &clock_, .errors = &errors_});
    EXPECT_TRUE(w) << (w ? "" : w.error().Text());
    return w ? std::move(*w) : nullptr;
  }
  std::unique_ptr<RotatingWriter> Make() { return Make(dir_.path().string()); }

  // The names in the log directory that are not symbolic links, in byte order.
  std::vector<std::string> Files(const fs::path& dir) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (!e.is_symlink()) names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> Files() const { return Files(dir_.path()); }
  std::string Link() const { return fs::read_symlink(dir_.path() / "run.log").string(); }

  LocalZone zone_{"CST-8"};
  TempDir dir_;
  FakeClock clock_{LocalTime(2026, 3, 1)};
  MemoryOutput errors_;
};

TEST_F(RotatingWriterTest, EightDaysKeepTheNewestSeven) {
  auto w = Make();
  for (int day = 1; day <= 8; ++day) {
    clock_.SetWall(LocalTime(2026, 3, day, 10));
    w->Write("morning\n");
    clock_.SetWall(LocalTime(2026, 3, day, 23, 59, 59, 999'999));
    w->Write("night\n");
    w->WaitIdle();
    EXPECT_EQ(Link(), DayFile(2026, 3, day));  // the bare name: a relative link
  }
  std::vector<std::string> want;
  for (int day = 2; day <= 8; ++day) want.push_back(DayFile(2026, 3, day));
  EXPECT_EQ(Files(), want);
  EXPECT_EQ(ReadFile(dir_.path() / DayFile(2026, 3, 8)), "morning\nnight\n");
  EXPECT_EQ(ReadFile(dir_.path() / "run.log"), "morning\nnight\n");
  EXPECT_TRUE(errors_.Lines().empty());
}

TEST_F(RotatingWriterTest, MidnightSwitchesInAnyZone) {
  // Each zone switches at its own local midnight, also on the days the clocks change.
  const char* zones[] = {"UTC0", "CST-8", "NST+3:30", "EST5EDT,M3.2.0,M11.1.0"};
  const int days[] = {7, 8, 9};  // 8 March 2026 is a 23-hour day with EST5EDT
  for (const char* tz : zones) {
    LocalZone zone(tz);
    TempDir dir;
    auto w = RotatingWriter::Create(dir.path().string(), {.clock = &clock_, .errors = &errors_});
    ASSERT_TRUE(w);
    for (int day : days) {
      clock_.SetWall(LocalTime(2026, 3, day, 0, 0, 0));
      (*w)->Write("first\n");
      clock_.SetWall(LocalTime(2026, 3, day, 23, 59, 59, 999'000));
      (*w)->Write("last\n");
    }
    (*w)->WaitIdle();
    EXPECT_EQ(Files(dir.path()), (std::vector<std::string>{DayFile(2026, 3, 7), DayFile(2026, 3, 8),
                                                           DayFile(2026, 3, 9)}))
        << tz;
    EXPECT_EQ(ReadFile(dir.path() / DayFile(2026, 3, 8)), "first\nlast\n") << tz;
  }
}

TEST_F(RotatingWriterTest, RestartOnTheSameDayAppendsAndRemovesOldFiles) {
  for (int day = 1; day <= 7; ++day) dir_.Write(DayFile(2026, 2, day), "old\n");
  dir_.Write(DayFile(2026, 3, 5), "before restart\n");
  clock_.SetWall(LocalTime(2026, 3, 5, 18));
  auto w = Make();
  w->Write("after restart\n");
  w->WaitIdle();
  EXPECT_EQ(ReadFile(dir_.path() / DayFile(2026, 3, 5)), "before restart\nafter restart\n");
  EXPECT_EQ(Link(), DayFile(2026, 3, 5));
  EXPECT_EQ(Files().size(), 7u);
  EXPECT_EQ(Files().front(), DayFile(2026, 2, 2));
}

TEST_F(RotatingWriterTest, ForeignNamesCountLinksAndOtherNamesDoNot) {
  for (int day = 1; day <= 5; ++day) dir_.Write(DayFile(2026, 3, day), "x\n");
  dir_.Write("run.log.0-archive.gz", "sorts before the dates\n");
  dir_.Write("run.log.copy", "sorts after the dates\n");
  dir_.Write("other.log", "not ours\n");
  dir_.Write("run.logx", "no point after run.log\n");
  fs::create_symlink(DayFile(2026, 3, 1), dir_.path() / "run.log.alias");
  clock_.SetWall(LocalTime(2026, 3, 6));
  auto w = Make();
  w->Write("day 6\n");
  w->WaitIdle();
  // 5 days + 2 foreign + the new file = 8: the smallest name goes.
  EXPECT_EQ(Files(),
            (std::vector<std::string>{"other.log", DayFile(2026, 3, 1), DayFile(2026, 3, 2),
                                      DayFile(2026, 3, 3), DayFile(2026, 3, 4), DayFile(2026, 3, 5),
                                      DayFile(2026, 3, 6), "run.log.copy", "run.logx"}));
  clock_.SetWall(LocalTime(2026, 3, 7));
  w->Write("day 7\n");
  w->WaitIdle();
  auto files = Files();
  EXPECT_EQ(std::count(files.begin(), files.end(), DayFile(2026, 3, 1)), 0);
  EXPECT_EQ(std::count(files.begin(), files.end(), "run.log.copy"), 1);
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "run.log.alias"));
}

TEST_F(RotatingWriterTest, DayWithoutLinesLeavesAGap) {
  auto w = Make();
  const int days[] = {1, 2, 4, 5, 6, 7, 8, 9, 10};
  for (int day : days) {
    clock_.SetWall(LocalTime(2026, 3, day));
    w->Write("x\n");
  }
  w->WaitIdle();
  std::vector<std::string> want;
  for (int day : {4, 5, 6, 7, 8, 9, 10}) want.push_back(DayFile(2026, 3, day));
  EXPECT_EQ(Files(), want);  // 7 files spanning 7 of the last 9 days
}

TEST_F(RotatingWriterTest, NoLineNoFile) {
  auto w = Make();
  EXPECT_TRUE(Files().empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.path() / "run.log")));
}

TEST_F(RotatingWriterTest, ModesFollowTheUmask) {
  const std::pair<mode_t, std::pair<unsigned, unsigned>> cases[] = {
      {022, {0755, 0644}}, {077, {0700, 0600}}, {0, {0755, 0644}}};
  for (auto [mask, want] : cases) {
    TempDir dir;
    mode_t old = ::umask(mask);
    auto w = Make((dir.path() / "a/b").string());
    w->Write("x\n");
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, want.first) << std::oct << mask;
    ASSERT_EQ(::stat((dir.path() / "a/b" / DayFile(2026, 3, 1)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, want.second) << std::oct << mask;
  }
}

TEST_F(RotatingWriterTest, UnwritableDirectoryThenWritableAgain) {
  std::string blocker = dir_.Write("blocker", "a file where a directory should be\n");
  auto w = Make(blocker + "/logs");
  w->Write("lost\n");
  w->Write("lost too\n");
  auto errors = errors_.Lines();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Failed to write to log, mkdir " + blocker + ": File exists\n");
  fs::remove(blocker);
  w->Write("kept\n");
  EXPECT_EQ(ReadFile(blocker + "/logs/" + DayFile(2026, 3, 1)), "kept\n");
  EXPECT_EQ(errors_.Lines().size(), 2u);
}

// Lines written into a file that has no name any more could never be read: a removed file, or a
// removed directory, is made again at the first line of the next second.
TEST_F(RotatingWriterTest, RemovedFileOrDirectoryIsMadeAgainAtTheNextLine) {
  const fs::path logs = dir_.path() / "logs";
  auto next_second = [&, t = 0]() mutable { clock_.SetWall(LocalTime(2026, 3, 1, 10, 0, ++t)); };
  auto w = Make(logs.string());
  w->Write("one\n");
  fs::remove(logs / DayFile(2026, 3, 1));
  next_second();
  w->Write("two\n");
  EXPECT_EQ(ReadFile(logs / DayFile(2026, 3, 1)), "two\n");
  fs::remove_all(logs);
  next_second();
  w->Write("three\n");
  w->WaitIdle();
  EXPECT_EQ(ReadFile(logs / DayFile(2026, 3, 1)), "three\n");
  EXPECT_EQ(fs::read_symlink(logs / "run.log").string(), DayFile(2026, 3, 1));
  EXPECT_TRUE(errors_.Lines().empty());

  // A file where the directory should be: lines are lost, with a report each, until it goes.
  fs::remove_all(logs);
  dir_.Write("logs", "in the way\n");
  next_second();
  w->Write("lost\n");
  ASSERT_EQ(errors_.Lines().size(), 1u);
  EXPECT_EQ(errors_.Lines()[0],
            "Failed to write to log, mkdir " + logs.string() + ": File exists\n");
  fs::remove(logs);
  w->Write("four\n");
  EXPECT_EQ(ReadFile(logs / DayFile(2026, 3, 1)), "four\n");
  EXPECT_EQ(errors_.Lines().size(), 1u);
}

TEST_F(RotatingWriterTest, FileThatCannotBeOpenedLosesTheLineAndKeepsTheOldFileAside) {
  auto w = Make();
  w->Write("day 1\n");
  fs::create_directory(dir_.path() / DayFile(2026, 3, 2));  // a directory in the file's place
  clock_.SetWall(LocalTime(2026, 3, 2));
  w->Write("lost\n");
  ASSERT_EQ(errors_.Lines().size(), 1u);
  EXPECT_EQ(errors_.Lines()[0], "Failed to write to log, open " +
                                    (dir_.path() / DayFile(2026, 3, 2)).string() +
                                    ": Is a directory\n");
  EXPECT_EQ(ReadFile(dir_.path() / DayFile(2026, 3, 1)), "day 1\n");
  fs::remove(dir_.path() / DayFile(2026, 3, 2));
  w->Write("day 2\n");
  EXPECT_EQ(ReadFile(dir_.path() / DayFile(2026, 3, 2)), "day 2\n");
  EXPECT_EQ(Link(), DayFile(2026, 3, 2));
}

TEST_F(RotatingWriterTest, LinkThatCannotBeMadeKeepsWritingAndKeepsOldFiles) {
  for (int day = 1; day <= 9; ++day) dir_.Write(DayFile(2026, 2, day), "old\n");
  dir_.Write("run.log/occupied", "a directory in the link's place\n");
  auto w = Make();
  w->Write("one\n");
  w->Write("two\n");
  w->WaitIdle();
  ASSERT_EQ(errors_.Lines().size(), 1u);
  EXPECT_TRUE(errors_.Lines()[0].starts_with("failed to rotate: rename ")) << errors_.Lines()[0];
  EXPECT_EQ(ReadFile(dir_.path() / DayFile(2026, 3, 1)), "one\ntwo\n");
  EXPECT_EQ(Files().size(), 11u);  // nothing removed until a switch makes the link
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("run.log_symlink")) << e.path();
  }
  // Next day, with the way clear, the link and the removal catch up.
  fs::remove_all(dir_.path() / "run.log");
  clock_.SetWall(LocalTime(2026, 3, 2));
  w->Write("three\n");
  w->WaitIdle();
  EXPECT_EQ(Link(), DayFile(2026, 3, 2));
  EXPECT_EQ(Files().size(), 7u);
}

TEST_F(RotatingWriterTest, ConversionInsideLogPathExpandsToo) {
  clock_.SetWall(LocalTime(2026, 3, 7, 15));
  auto w = Make((dir_.path() / "%Y-%m").string());
  w->Write("x\n");
  EXPECT_EQ(ReadFile(dir_.path() / "2026-03" / DayFile(2026, 3, 7)), "x\n");
}

TEST(RotatingWriterCreate, RejectsUnknownConversions) {
  const char* bad[] = {"/var/log/%Q", "/var/log/100%", "/var/log/%k", "/var/log/%Ez", "/tmp/%s"};
  for (const char* path : bad) {
    auto w = RotatingWriter::Create(path);
    ASSERT_FALSE(w) << path;
    EXPECT_NE(w.error().Text().find("unknown conversion"), std::string::npos) << w.error().Text();
  }
  const char* good[] = {"/var/log/%%", "/var/log/%Y/%Ey%Od", "logs"};
  for (const char* path : good) EXPECT_TRUE(RotatingWriter::Create(path)) << path;
}

TEST(LogBaseName, CleansTheJoinedPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/var/log/gw", "/var/log/gw/run.log"},
      {"/var/log/gw/", "/var/log/gw/run.log"},
      {"/var//log/./gw/../x/", "/var/log/x/run.log"},
      {"logs", "logs/run.log"},
      {"./logs/", "logs/run.log"},
      {".", "run.log"},
      {"../up", "../up/run.log"},
      {"/", "/run.log"},
      {"/../x", "/x/run.log"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(LogBaseName(in), want) << in;
}

TEST(TimePattern, GlobTreatsConversionsAsWildcards) {
  auto p = TimePattern::Parse("/a[1]/*%Y%%/run.log.%Y%m%d%H%M");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->GlobPattern(), "/a\\[1\\]/\\**%/run.log.*****");
}

}  // namespace
}  // namespace gw::log
