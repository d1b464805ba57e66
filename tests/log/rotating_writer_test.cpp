#include "log/rotating_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "log/local_zone.h"
#include "metrics/metrics.h"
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

void TouchFile(const fs::path& path) { std::ofstream(path) << "old\n"; }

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
  // The regular files in dir named like a day's file (for the default pattern), in byte order.
  static std::vector<std::string> DayFiles(const fs::path& dir) {
    static const std::regex kDayFile("run\\.log\\.[0-9]{12}");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      if (e.is_regular_file() && !e.is_symlink() && std::regex_match(name, kDayFile)) {
        names.push_back(name);
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }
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

TEST_F(RotatingWriterTest, OnlyNamesThePatternCanProduceCount) {
  for (int day = 1; day <= 7; ++day) dir_.Write(DayFile(2026, 2, day), "x\n");
  const char* foreign[] = {"run.log.0-archive.gz",
                           "run.log.copy",
                           "run.log.20260201000",
                           "run.log.2026020100000",
                           "run.log.20260201000x",
                           "other.log",
                           "run.logx"};
  for (const char* name : foreign) dir_.Write(name, "not a day's file\n");
  fs::create_symlink(DayFile(2026, 2, 1), dir_.path() / "run.log.209901010000");
  clock_.SetWall(LocalTime(2026, 3, 1));
  auto w = Make();
  w->Write("day 1\n");
  w->WaitIdle();
  // 7 days + the new file = 8: the smallest day goes; foreign names and links stay uncounted.
  std::vector<std::string> want(std::begin(foreign), std::end(foreign));
  for (int day = 2; day <= 7; ++day) want.push_back(DayFile(2026, 2, day));
  want.push_back(DayFile(2026, 3, 1));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Files(), want);
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "run.log.209901010000"));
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
  // 24 failed writes in 10 s: one line at the first, then at most one a second, each counting the
  // failures it stood for.
  for (int i = 0; i < 24; ++i) {
    w->Write("lost\n");
    clock_.Advance(std::chrono::milliseconds(400));
  }
  const std::string error = "Failed to write to log, mkdir " + blocker + ": File exists";
  std::vector<std::string> want = {error + "\n"};
  // At 0 s, then at 1.2, 2.4, 3.6, 4.8, 6.0, 7.2, 8.4 (2 more each) and 9.2 s.
  for (int i = 0; i < 7; ++i)
    want.push_back(error + " (2 more failed writes since the last report)\n");
  EXPECT_EQ(errors_.Lines(), want);
  fs::remove(blocker);
  w->Write("kept\n");
  EXPECT_EQ(ReadFile(blocker + "/logs/" + DayFile(2026, 3, 1)), "kept\n");
  EXPECT_EQ(errors_.Lines().size(), want.size());
}

// Lines the logger gathered go to the file of their own day, even when written just after midnight;
// a failed write loses its lines, each one counted, and is reported once.
TEST_F(RotatingWriterTest, GatheredLinesGoToTheirDayAndAreCountedWhenLost) {
  auto w = Make();
  clock_.SetWall(LocalTime(2026, 3, 2, 0, 0, 0, 400'000));
  w->WriteLines("late a\nlate b\n", LocalTime(2026, 3, 1, 23, 59, 59, 900'000));
  w->WriteLines("new day\n", LocalTime(2026, 3, 2, 0, 0, 0, 300'000));
  w->WaitIdle();
  EXPECT_EQ(ReadFile(dir_.path() / DayFile(2026, 3, 1)), "late a\nlate b\n");
  EXPECT_EQ(ReadFile(dir_.path() / DayFile(2026, 3, 2)), "new day\n");
  EXPECT_EQ(Link(), DayFile(2026, 3, 2));

  auto failures = [] {
    const std::string text = metrics::Global().Render();
    const std::string key = "\ngatewarden_log_write_failures_total ";
    const size_t at = text.find(key);
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + key.size()));
  };
  std::string blocker = dir_.Write("blocker", "a file where a directory should be\n");
  auto blocked = Make(blocker + "/logs");
  const int64_t before = failures();
  blocked->WriteLines("one\ntwo\nthree\n", clock_.Now());
  EXPECT_EQ(failures() - before, 3);
  EXPECT_EQ(errors_.Lines(), std::vector<std::string>{"Failed to write to log, mkdir " + blocker +
                                                      ": File exists\n"});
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

// Whatever stands in the log directory, the writer keeps at most 7 of its day files (the one being
// written always among them), writes nothing outside the directory, reports what it cannot do, and
// goes on logging.
TEST_F(RotatingWriterTest, LogDirectoryPreStates) {
  struct Row {
    const char* name;
    // Puts the pre-state into dir; outside is a file elsewhere. May hold a descriptor open.
    UniqueFd (*plant)(const fs::path& dir, const fs::path& outside);
    // Whether the first day's lines reach the first day's file.
    bool first_day_written;
    // Whether run.log ends up as the link to the second day's file.
    bool link_made;
    // The reports expected over both days.
    std::vector<std::string> (*want_errors)(const fs::path& dir);
  };
  const std::string today = DayFile(2026, 3, 1);
  const Row rows[] = {
      {"seven names dated after today",
       [](const fs::path& dir, const fs::path&) {
         for (int day = 10; day <= 16; ++day) TouchFile(dir / DayFile(2026, 3, day));
         return UniqueFd();
       },
       true, true, [](const fs::path&) { return std::vector<std::string>{}; }},
      {"run.log a directory",
       [](const fs::path& dir, const fs::path&) {
         fs::create_directories(dir / "run.log" / "occupied");
         return UniqueFd();
       },
       true, false,
       [](const fs::path& dir) {
         std::string line = "failed to rotate: rename " + (dir / "run.log_symlink.").string() +
                            std::to_string(::getpid()) + " " + (dir / "run.log").string() +
                            ": Is a directory\n";
         return std::vector<std::string>{line, line};  // once a day
       }},
      {"run.log a regular file",
       [](const fs::path& dir, const fs::path&) {
         TouchFile(dir / "run.log");
         return UniqueFd();
       },
       true, true, [](const fs::path&) { return std::vector<std::string>{}; }},
      {"a link at today's name to a file outside",
       [](const fs::path& dir, const fs::path& outside) {
         fs::create_symlink(outside, dir / DayFile(2026, 3, 1));
         return UniqueFd();
       },
       false, true,
       [](const fs::path& dir) {
         std::string line = "Failed to write to log, open " + (dir / DayFile(2026, 3, 1)).string() +
                            ": Too many levels of symbolic links\n";
         // The first day's three lines in one second: one report.
         return std::vector<std::string>{line};
       }},
      {"a FIFO with a reader at today's name",
       [](const fs::path& dir, const fs::path&) {
         fs::path fifo = dir / DayFile(2026, 3, 1);
         EXPECT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
         return UniqueFd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
       },
       false, true,
       [](const fs::path& dir) {
         std::string line = "Failed to write to log, open " + (dir / DayFile(2026, 3, 1)).string() +
                            ": not a regular file\n";
         return std::vector<std::string>{line};
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir, outside_dir;
    const fs::path outside = outside_dir.Write("target", "outside\n");
    for (int day = 1; day <= 9; ++day) TouchFile(dir.path() / DayFile(2026, 2, day));
    UniqueFd held = row.plant(dir.path(), outside);
    MemoryOutput errors;
    auto w = RotatingWriter::Create(dir.path().string(), {.clock = &clock_, .errors = &errors});
    ASSERT_TRUE(w);

    const char* first_day[] = {"one\n", "two\n", "three\n"};
    for (int i = 0; i < 3; ++i) {
      clock_.SetWall(LocalTime(2026, 3, 1, 10, 0, i));  // each second checks the file afresh
      (*w)->Write(first_day[i]);
      (*w)->WaitIdle();
    }
    if (row.first_day_written) {
      EXPECT_EQ(ReadFile(dir.path() / today), "one\ntwo\nthree\n");
      EXPECT_EQ(DayFiles(dir.path()).size(), 7u);
    }
    // The bound: the day being written and the 6 greatest other day files.
    std::vector<std::string> want = DayFiles(dir.path());
    want.erase(want.begin(), want.end() - std::min<ptrdiff_t>(6, std::ssize(want)));
    want.push_back(DayFile(2026, 3, 2));
    std::sort(want.begin(), want.end());
    clock_.SetWall(LocalTime(2026, 3, 2, 10));
    (*w)->Write("four\n");
    (*w)->WaitIdle();
    EXPECT_EQ(ReadFile(dir.path() / DayFile(2026, 3, 2)), "four\n");
    EXPECT_EQ(DayFiles(dir.path()), want);
    if (row.link_made) {
      EXPECT_EQ(fs::read_symlink(dir.path() / "run.log").string(), DayFile(2026, 3, 2));
    }

    EXPECT_EQ(errors.Lines(), row.want_errors(dir.path()));
    EXPECT_EQ(ReadFile(outside), "outside\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside_dir.path()), fs::directory_iterator()),
              1);
    for (const auto& e : fs::directory_iterator(dir.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with("run.log_symlink")) << e.path();
    }
  }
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

TEST(TimePattern, CanProduceOnlyTheShapeOfAnExpansion) {
  const struct {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"/d/run.log.%Y%m%d%H%M", "/d/run.log.202603070000", true},
      {"/d/run.log.%Y%m%d%H%M", "/d/run.log.20260307000", false},
      {"/d/run.log.%Y%m%d%H%M", "/d/run.log.2026030700000", false},
      {"/d/run.log.%Y%m%d%H%M", "/d/run.log.20260307000a", false},
      {"/d/run.log.%Y%m%d%H%M", "/d/run.log.202603070000.gz", false},
      {"/d/run.log.%Y%m%d%H%M", "/d/run_log.202603070000", false},  // the point is literal
      {"/a[1]/%Y-%m/run.log.%F", "/a[1]/2026-03/run.log.2026-03-07", true},
      {"/d/%b/run.log.%e%%", "/d/Mar/run.log. 7%", true},
      {"/d/%b/run.log.%e%%", "/d//run.log.17%", false},
      {"/d/%Ey.%Od.%T", "/d/26.07.09:41:27", true},
  };
  for (const auto& c : cases) {
    auto p = TimePattern::Parse(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->CanProduce(c.name), c.want) << c.pattern << " " << c.name;
  }
}

}  // namespace
}  // namespace gw::log
