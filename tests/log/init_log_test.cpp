/*
 * Runs InitLog() on the process-wide logger returned by Default() and compares the exact bytes
 * that reach run.log or standard error. Each test fills a LogOptions, logs through the free
 * functions, calls Default().Reset() and only then reads the text back. Because that logger is
 * shared state, the fixture resets it again after each test. Lines are compared with their time
 * cut out, or parsed as JSON where only single members matter.
 */
#include "log/init_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/local_zone.h"
#include "log/log.h"
#include "support/temp_dir.h"

namespace gw::log {
namespace {

namespace fs = std::filesystem;
using gw::testing::ReadFile;
using gw::testing::TempDir;

// Points file descriptor 2 at a file for the life of the object.
class StderrToFile {
 public:
  // Duplicates the current descriptor 2 first, since the dup2() below replaces it and the
  // destructor needs the copy to put it back.
  explicit StderrToFile(const fs::path& file) : saved_(::dup(2)) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

// A final line feed adds no empty element, so the size of the result is the number of lines
// logged.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The text of a line without its "time" member, which the tests cannot fix in advance.
std::string WithoutTime(const std::string& line) {
  // The cut is 29 characters: 9 for the opening ,"time":" plus 19 for the timestamp plus 1 for its
  // closing quote. A timestamp of another length would break every exact comparison.
  size_t at = line.find(",\"time\":\"");
  return at == std::string::npos ? line : line.substr(0, at) + line.substr(at + 29);
}

class InitLogTest : public ::testing::Test {
 protected:
  // Runs before dir_ is destroyed, so the shared logger is reset while its directory still exists,
  // even when an assertion ended the test early.
  ~InitLogTest() override { Default().Reset(); }

  LogOptions LogConfig(std::string level) const {
    LogOptions c;
    c.path = dir_.path().string();
    c.level = std::move(level);
    return c;
  }
  std::string LogText() const { return ReadFile(dir_.path() / "run.log"); }

  TempDir dir_;
};

TEST_F(InitLogTest, ThresholdFromLogLevel) {
  // Names match in any letter case but without trimming: "warn " with its trailing space is
  // unknown and falls back to debug, as "verbose" and the empty string do.
  struct Case {
    const char* configured;
    Level want;
  } cases[] = {
      {"panic", Level::kPanic},   {"FATAL", Level::kFatal},  {"error", Level::kError},
      {"warn", Level::kWarning},  {"WARN", Level::kWarning}, {"Warning", Level::kWarning},
      {"info", Level::kInfo},     {"Debug", Level::kDebug},  {"trace", Level::kTrace},
      {"verbose", Level::kDebug}, {"warn ", Level::kDebug},  {"", Level::kDebug},
  };
  for (const Case& c : cases) {
    TempDir dir;
    LogOptions config = LogConfig(c.configured);
    config.path = dir.path().string();
    config.region = "cn-hz";
    InitLog(config);
    EXPECT_EQ(Default().GetLevel(), c.want) << c.configured;
    Default().Reset();
    std::string text = ReadFile(dir.path() / "run.log");
    // The threshold alone cannot tell "Debug" from an unknown name, as both give kDebug; the
    // presence of the warning line does.
    if (ParseLevel(c.configured)) {
      EXPECT_EQ(text, "") << c.configured;  // a known level writes nothing at all
    } else {
      // Written before the default fields exist: no app_name, region or src.
      EXPECT_EQ(WithoutTime(text), std::string(R"({"level":"warning","msg":"init log level:)") +
                                       c.configured + R"( failed, set to debug"})" + "\n");
    }
  }
}

TEST_F(InitLogTest, DefaultFieldsOnEveryLaterLine) {
  // The unknown level is deliberate: it puts the warning at lines[0] and sets the threshold to
  // debug. With three entries after it and the trace entry dropped, four lines remain.
  LogOptions config = LogConfig("verbose");
  config.region = "cn-hangzhou";
  InitLog(config);
  Infof("[DingAlarm] started");
  WithField("region", std::string("mine")).WithField("app_name", int64_t{3}).Warnf("replaced");
  WithField("alarm", std::string("call")).Warnf("10.0.0.1 a->b");
  Tracef("not at debug");
  Default().Reset();
  auto lines = Lines(LogText());
  ASSERT_EQ(lines.size(), 4u) << LogText();
  EXPECT_EQ(WithoutTime(lines[1]),
            R"({"app_name":"gatewarden","level":"info","msg":"[DingAlarm] started",)"
            R"("region":"cn-hangzhou","src":""})");
  // The defaults win over fields of the same name set on the entry: neither "mine" nor 3 appears.
  EXPECT_EQ(WithoutTime(lines[2]), R"({"app_name":"gatewarden","level":"warning","msg":"replaced",)"
                                   R"("region":"cn-hangzhou","src":""})");
  EXPECT_EQ(WithoutTime(lines[3]),
            R"({"alarm":"call","app_name":"gatewarden","level":"warning",)"
            R"("msg":"10.0.0.1 a-\u003eb","region":"cn-hangzhou","src":""})");
  EXPECT_EQ(nlohmann::json::parse(lines[3])["time"].get<std::string>().size(), 19u);
}

TEST_F(InitLogTest, WithoutLogPathJsonGoesToStandardError) {
  fs::path err = dir_.path() / "stderr";
  {
    StderrToFile redirect(err);
    LogOptions config;
    config.level = "info";
    config.local_ip = "10.1.2.3";
    InitLog(config);
    Infof("hello");
    // Reset while descriptor 2 still points at the file, so that nothing of this logger goes to
    // the restored standard error.
    Default().Reset();
  }
  EXPECT_EQ(WithoutTime(ReadFile(err)),
            R"({"app_name":"gatewarden","level":"info","msg":"hello","region":"","src":"10.1.2.3"})"
            "\n");
}

TEST_F(InitLogTest, RejectedLogPathKeepsStandardErrorAndSaysSo) {
  fs::path err = dir_.path() / "stderr";
  LogOptions config = LogConfig("info");
  config.path = (dir_.path() / "logs-%Q").string();
  {
    StderrToFile redirect(err);
    InitLog(config);
    Errorf("still logging");
    Default().Reset();
  }
  auto lines = Lines(ReadFile(err));
  ASSERT_EQ(lines.size(), 2u) << ReadFile(err);
  // The rejection is a plain text line, not JSON, so only the second line is parsed.
  EXPECT_TRUE(lines[0].starts_with("init log path:" + config.path + " rejected")) << lines[0];
  EXPECT_NE(lines[0].find("unknown conversion %Q"), std::string::npos) << lines[0];
  EXPECT_EQ(nlohmann::json::parse(lines[1])["msg"], "still logging");
  EXPECT_FALSE(fs::exists(dir_.path() / "logs-%Q"));
}

TEST_F(InitLogTest, ConcurrentWritersNeverInterleave) {
  InitLog(LogConfig("info"));
  constexpr int kThreads = 8;
  constexpr int kLines = 1000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          // Lengths up to several pages, with line feeds inside, so that a torn write shows.
          std::string pad(static_cast<size_t>((i * 37) % 5000), static_cast<char>('a' + t));
          WithField("t", int64_t{t}).WithField("i", int64_t{i}).Infof("{}\n{}", i, pad);
        }
      });
    }
  }
  // The inner scope has joined all the threads by now, so no writer is active during the reset.
  Default().Reset();
  auto lines = Lines(LogText());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::set<std::pair<int, int>> seen;
  for (const std::string& line : lines) {
    auto j = nlohmann::json::parse(line);  // throws, and fails the test, on a torn line
    int t = j["t"], i = j["i"];
    EXPECT_EQ(j["msg"],
              std::to_string(i) + "\n" +
                  std::string(static_cast<size_t>((i * 37) % 5000), static_cast<char>('a' + t)));
    seen.emplace(t, i);
  }
  // Together with the line count, 8000 distinct pairs show that no entry was lost or written
  // twice.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// A fatal entry is an entry like any other: the logger never ends the process (start-up does),
// and the threshold drops it like the rest.
TEST_F(InitLogTest, FatalWritesTheEntryAndReturns) {
  InitLog(LogConfig("info"));
  Fatalf("[GaProxyMonitor] init cipher failed: {}", "short key");
  Infof("still here");
  Default().Reset();
  auto lines = Lines(LogText());
  ASSERT_EQ(lines.size(), 2u) << LogText();
  EXPECT_EQ(WithoutTime(lines[0]),
            R"({"app_name":"gatewarden","level":"fatal",)"
            R"("msg":"[GaProxyMonitor] init cipher failed: short key","region":"","src":""})");
}

TEST_F(InitLogTest, PanicThresholdWritesNothing) {
  InitLog(LogConfig("panic"));
  Errorf("dropped");
  Fatalf("dropped too");
  Default().Reset();
  EXPECT_EQ(LogText(), "");
}

}  // namespace
}  // namespace gw::log
