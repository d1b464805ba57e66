// The logger's gathering of lines: what triggers a write, the byte bound, the age bound, and that
// every line keeps its bytes and its place among all lines, across threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "support/fake_clock.h"

namespace gw::log {
namespace {

using std::chrono::steady_clock;

// Records every write the logger makes, as made.
class WriteRecorder final : public Output {
 public:
  void Write(std::string_view lines) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(lines);
  }
  std::vector<std::string> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::string All() {
    std::string out;
    for (const std::string& w : Writes()) out += w;
    return out;
  }

 private:
  std::mutex mu_;  // guards writes_
  std::vector<std::string> writes_;
};

// "<n> <message>\n", where n counts the lines formatted: the order in which the logger took them.
class NumberingFormatter final : public Formatter {
 public:
  Status Format(const Record& record, std::string* out) override {
    *out += std::to_string(next_++) + " " + record.message + "\n";
    return {};
  }

 private:
  int64_t next_ = 0;  // only used under the logger's lock
};

class GatherTest : public ::testing::Test {
 protected:
  GatherTest() {
    logger_.SetClock(&clock_);
    logger_.SetOutput(out_);
    logger_.SetFormatter(std::make_shared<NumberingFormatter>());
    logger_.SetLevel(Level::kDebug);
    logger_.SetGathering(1024);
  }

  gw::testing::FakeClock clock_;  // entry times; the age bound follows the real clock
  std::shared_ptr<WriteRecorder> out_ = std::make_shared<WriteRecorder>();
  Logger logger_;
};

TEST_F(GatherTest, EachTriggerWritesWhatIsGatheredInOneWrite) {
  struct Case {
    const char* name;
    std::function<void(Logger&)> trigger;
    std::string also;  // a line the trigger adds, written last in the same write
  };
  const Case cases[] = {
      {"warning", [](Logger& l) { l.Log(Level::kWarning, "w"); }, "2 w\n"},
      {"error", [](Logger& l) { l.Log(Level::kError, "e"); }, "2 e\n"},
      {"fatal", [](Logger& l) { l.Log(Level::kFatal, "f"); }, "2 f\n"},
      {"flush (end of a pass, reload, stop)", [](Logger& l) { l.Flush(); }, ""},
      {"new output", [](Logger& l) { l.SetOutput(std::make_shared<WriteRecorder>()); }, ""},
      {"gathering off", [](Logger& l) { l.SetGathering(0); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<WriteRecorder>();
    gw::testing::FakeClock clock;
    Logger logger;
    logger.SetClock(&clock);
    logger.SetOutput(out);
    logger.SetFormatter(std::make_shared<NumberingFormatter>());
    logger.SetLevel(Level::kDebug);
    logger.SetGathering(1024);
    logger.Log(Level::kInfo, "a");
    logger.Log(Level::kDebug, "b");
    const auto logged = steady_clock::now();
    const auto before = out->Writes();
    // Within the age bound nothing is written (a stall past it would let the flusher write).
    if (steady_clock::now() - logged < Logger::kMaxGatherAge) {
      EXPECT_TRUE(before.empty());
    }
    c.trigger(logger);
    EXPECT_EQ(out->Writes(), std::vector<std::string>{"0 a\n1 b\n" + c.also});
  }
}

TEST_F(GatherTest, NothingGatheredWritesNothing) {
  logger_.Flush();
  logger_.Log(Level::kWarning, "w");
  logger_.Flush();
  EXPECT_EQ(out_->Writes(), std::vector<std::string>{"0 w\n"});
}

TEST_F(GatherTest, ABatchHoldsItsThreadsWarningsUntilItEnds) {
  {
    const auto logged = steady_clock::now();
    const Batch batch(logger_);
    logger_.Log(Level::kInfo, "probe started");
    logger_.Log(Level::kWarning, "dial failed");
    {
      const Batch inner(logger_);  // nested: only the outermost one writes
      logger_.Log(Level::kWarning, "check failed");
    }
    // Within the age bound nothing is written (a stall past it would let the flusher write).
    if (steady_clock::now() - logged < Logger::kMaxGatherAge) {
      EXPECT_TRUE(out_->Writes().empty());
    }
  }
  EXPECT_EQ(out_->Writes(),
            std::vector<std::string>{"0 probe started\n1 dial failed\n2 check failed\n"});

  // Another thread's warning is not held, and writes what this thread's Batch holds with it.
  steady_clock::time_point after;
  {
    const auto held = steady_clock::now();
    const Batch batch(logger_);
    logger_.Log(Level::kWarning, "held");
    std::thread([&] { logger_.Log(Level::kWarning, "other thread"); }).join();
    if (steady_clock::now() - held < Logger::kMaxGatherAge) {
      EXPECT_EQ(out_->Writes().back(), "3 held\n4 other thread\n");
    }
    after = steady_clock::now();
    logger_.Log(Level::kInfo, "after");
  }
  // An end with no warning held leaves the info line to the usual bounds.
  if (steady_clock::now() - after < Logger::kMaxGatherAge) {
    EXPECT_EQ(out_->Writes().size(), 2u);
  }
  {
    Logger other;
    const Batch batch(other);  // holds nothing of this logger
    logger_.Log(Level::kWarning, "not held");
    EXPECT_EQ(out_->All(),
              "0 probe started\n1 dial failed\n2 check failed\n3 held\n4 other thread\n5 after\n"
              "6 not held\n");
  }
}

TEST_F(GatherTest, ALineOfAnotherSecondWritesTheEarlierOnesFirst) {
  clock_.SetWall(Clock::WallTime(std::chrono::seconds(1'800'000'000)) +
                 std::chrono::milliseconds(999));
  logger_.Log(Level::kInfo, "last of a second");
  clock_.Advance(std::chrono::milliseconds(2));
  logger_.Log(Level::kInfo, "next second");
  EXPECT_EQ(out_->Writes(), std::vector<std::string>{"0 last of a second\n"});
  logger_.Flush();
  EXPECT_EQ(out_->Writes().back(), "1 next second\n");
}

TEST_F(GatherTest, WritesStayWithinTheByteBoundAndHoldWholeLines) {
  const std::string text(90, 'x');  // lines of 93 to 95 bytes
  for (int i = 0; i < 100; ++i) logger_.Log(Level::kInfo, text);
  const std::string long_line(3000, 'y');
  logger_.Log(Level::kInfo, long_line);  // longer than the bound: written alone
  logger_.Log(Level::kInfo, "after");
  logger_.Flush();
  std::string want;
  for (int i = 0; i < 100; ++i) want += std::to_string(i) + " " + text + "\n";
  want += "100 " + long_line + "\n101 after\n";
  EXPECT_EQ(out_->All(), want);
  const auto writes = out_->Writes();
  EXPECT_GE(writes.size(), 10u);  // 100 lines of about 94 bytes in writes of at most 1,024
  for (size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].back(), '\n') << i;
    if (writes[i].find('y') == std::string::npos) {
      EXPECT_LE(writes[i].size(), 1024u) << i;
    } else {
      EXPECT_EQ(writes[i], "100 " + long_line + "\n");
    }
  }
}

TEST_F(GatherTest, AnUnflushedLineIsWrittenOnceItIsASecondOld) {
  const auto logged = steady_clock::now();
  logger_.Log(Level::kInfo, "quiet");
  const auto deadline = logged + std::chrono::seconds(30);
  while (out_->Writes().empty() && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(out_->Writes(), std::vector<std::string>{"0 quiet\n"});
  EXPECT_GE(steady_clock::now() - logged, Logger::kMaxGatherAge);
  // The flusher waits again for the next first line.
  const auto again = steady_clock::now();
  logger_.Log(Level::kInfo, "later");
  while (out_->Writes().size() < 2 && steady_clock::now() < again + std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(out_->Writes().back(), "1 later\n");
  EXPECT_GE(steady_clock::now() - again, Logger::kMaxGatherAge);
}

TEST_F(GatherTest, LinesOfManyThreadsKeepTheirBytesAndOrder) {
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) {
        // A warning now and then writes out in the middle of the others' lines.
        const Level level = i % 97 == 0 ? Level::kWarning : Level::kInfo;
        logger_.Log(level, "t" + std::to_string(t) + " " + std::to_string(i));
      }
    });
  }
  threads.clear();
  logger_.Flush();
  // The numbers run 0, 1, 2, ... without a gap across all writes: no line lost, split or moved;
  // and each thread's lines come in the order it logged them.
  std::string all = out_->All();
  int64_t want_number = 0;
  std::vector<int> next(kThreads, 0);
  size_t pos = 0;
  while (pos < all.size()) {
    const size_t end = all.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    int64_t number = -1;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(all.substr(pos, end - pos).c_str(), "%ld t%d %d", &number, &t, &i), 3);
    EXPECT_EQ(number, want_number++);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++);
    pos = end + 1;
  }
  EXPECT_EQ(want_number, kThreads * kLines);
  for (const std::string& w : out_->Writes()) EXPECT_EQ(w.back(), '\n');
}

TEST(GatherStop, DestroyingTheLoggerWritesWhatIsGathered) {
  auto out = std::make_shared<WriteRecorder>();
  {
    Logger logger;
    logger.SetOutput(out);
    logger.SetFormatter(std::make_shared<NumberingFormatter>());
    logger.SetGathering(1024);
    logger.Log(Level::kInfo, "a");
  }
  EXPECT_EQ(out->Writes(), std::vector<std::string>{"0 a\n"});
}

}  // namespace
}  // namespace gw::log
