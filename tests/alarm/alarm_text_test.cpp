#include "alarm/alarm_text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gw {
namespace {

constexpr std::string_view kTail = "\n...(已截断, 完整内容见日志)";

TEST(AlarmTextTest, CapKeepsShortTextsAndCutsLongOnesOnACharacterBoundary) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const size_t room = 18000 - kTail.size();
  const std::string two_byte = std::string(room - 1, 'a') + "\xc3\xa9" + std::string(50, 'b');
  const std::string four_byte =
      std::string(room - 2, 'a') + "\xf0\x9f\x94\xa5" + std::string(50, 'b');
  const Case cases[] = {
      {"at the limit", std::string(18000, 'a'), std::string(18000, 'a')},
      {"one byte over", std::string(18001, 'a'), std::string(room, 'a') + std::string(kTail)},
      {"cut inside a 2-byte character", two_byte, std::string(room - 1, 'a') + std::string(kTail)},
      {"cut inside a 4-byte character", four_byte, std::string(room - 2, 'a') + std::string(kTail)},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = CapAlarmText(c.text);
    // Compared without printing: the texts are 18,000 bytes long.
    EXPECT_TRUE(got == c.want) << "got " << got.size() << " bytes, want " << c.want.size();
    EXPECT_LE(got.size(), 18000u);
  }
}

TEST(AlarmTextTest, CutLineAppendsEllipsisWithinTheLimit) {
  EXPECT_EQ(CutAlarmLine("short", 10), "short");
  EXPECT_EQ(CutAlarmLine("exactly10!", 10), "exactly10!");
  EXPECT_EQ(CutAlarmLine("eleven byte", 10), "eleven ...");
  // "中" is 3 bytes: 7 bytes of room hold two of them, not a piece of the third.
  EXPECT_EQ(CutAlarmLine("中中中中", 10), "中中...");
  std::string long_line = "1. " + std::string(8192, 'x');
  EXPECT_EQ(CutAlarmLine(long_line), long_line.substr(0, 1021) + "...");
}

TEST(AlarmTextTest, JoinReplacesLinesThatDoNotFitWithACount) {
  auto omitted = [](size_t k) { return fmt::format("... 另有 {} 个集群\n", k); };
  const std::string a(19, 'a'), b(19, 'b'), c(19, 'c');
  std::vector<std::string> lines = {a + "\n", b + "\n", c + "\n"};
  EXPECT_EQ(JoinAlarmLines("H\n", lines, "T", omitted, 63),
            "H\n" + a + "\n" + b + "\n" + c + "\nT");
  // One byte short: room is kept for the count line, so only the first line stays.
  EXPECT_EQ(JoinAlarmLines("H\n", lines, "T", omitted, 62), "H\n" + a + "\n" + omitted(2) + "T");
  EXPECT_EQ(JoinAlarmLines("H\n", lines, "T", omitted, 30), "H\n" + omitted(3) + "T");

  std::vector<std::string> many;
  for (int i = 0; i < 500; ++i) many.push_back(fmt::format("{:0>300}\n", i));
  std::string text = JoinAlarmLines("head\n", many, "closing", omitted);
  EXPECT_LE(text.size(), kMaxAlarmBytes);
  EXPECT_TRUE(text.starts_with("head\n" + many[0]));
  size_t kept = (kMaxAlarmBytes - 5 - 7 - omitted(500).size()) / 301;
  EXPECT_TRUE(text.ends_with(many[kept - 1] + omitted(500 - kept) + "closing"));
}

}  // namespace
}  // namespace gw
