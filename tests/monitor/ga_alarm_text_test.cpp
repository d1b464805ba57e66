// The grouped GA alarm texts: their exact lines, which alarms keep their own text, and the split of
// a long list under the robot's limit.
#include "monitor/ga_alarm_text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace gw {
namespace {

PairAlarmItem Item(std::string name, std::string up, std::string off, int64_t k, std::string last) {
  GaPair p;
  p.name = std::move(name);
  p.up_addr = std::move(up);
  p.off_addr = std::move(off);
  return FailureItem(p, std::vector<std::string>(k, last),
                     fmt::format("own text of [{}]->[{}]", p.up_addr, p.off_addr));
}

TEST(DigestPairAlarms, GroupsPairsOfOneNodeAndKeepsLoneAlarmsAsTheyAre) {
  const std::vector<PairAlarmItem> items = {
      Item("edge", "10.1.0.5:7001", "10.20.0.8:443", 3, "[id-1] resp code: 3, err: down"),
      Item("edge", "10.1.0.6:7001", "10.20.0.8:443", 3, "[id-2] dial refused"),
      Item("edge", "10.1.0.5:7001", "10.20.0.9:443", 6, "[id-3] resp code: 4, err: slow"),
      Item("other", "10.1.0.5:7001", "10.20.0.7:443", 3, "[id-4] x"),
      Item("edge", "10.1.0.5:7001", "10.20.0.10:443", 3, "[id-5] resp code: 3, err: down"),
  };
  auto texts = DigestPairAlarms("192.0.2.10", items);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_TRUE(texts[0].grouped);
  EXPECT_EQ(texts[0].text,
            "192.0.2.10[edge]跨境节点 [10.1.0.5:7001] 共 3 条路径告警:\n"
            "1. [10.1.0.5:7001]->[10.20.0.8:443] 最近 3 次失败: [id-1] resp code: 3, err: down\n"
            "2. [10.1.0.5:7001]->[10.20.0.9:443] 最近 6 次失败: [id-3] resp code: 4, err: slow\n"
            "3. [10.1.0.5:7001]->[10.20.0.10:443] 最近 3 次失败: [id-5] resp code: 3, err: down\n"
            "请及时处理");
  // One alarm of its node (the same up address under another name is another group).
  EXPECT_FALSE(texts[1].grouped);
  EXPECT_EQ(texts[1].text, "own text of [10.1.0.6:7001]->[10.20.0.8:443]");
  EXPECT_FALSE(texts[2].grouped);
  EXPECT_EQ(texts[2].text, "own text of [10.1.0.5:7001]->[10.20.0.7:443]");
  EXPECT_TRUE(DigestPairAlarms("192.0.2.10", {}).empty());
}

TEST(DigestPairAlarms, LongFailureLinesAreCutAsInTheirOwnText) {
  const std::string long_error = "[id] " + std::string(3000, 'e');
  const std::vector<PairAlarmItem> items = {Item("n", "u:1", "o:1", 3, long_error),
                                            Item("n", "u:1", "o:2", 3, "short")};
  auto texts = DigestPairAlarms("", items);
  ASSERT_EQ(texts.size(), 1u);
  const std::string want_cut = CutAlarmLine(long_error, kMaxAlarmLineBytes);
  ASSERT_EQ(want_cut.size(), kMaxAlarmLineBytes);
  EXPECT_NE(texts[0].text.find("1. [u:1]->[o:1] 最近 3 次失败: " + want_cut + "\n2. "),
            std::string::npos);
}

// The lines of a grouped text: the header's count and each numbered line's off address.
struct Parsed {
  size_t count = 0;
  std::vector<std::string> offs;
};
Parsed Parse(const std::string& text) {
  static const std::regex kHead(R"(^\[n\]跨境节点 \[u:1\] 共 (\d+) 条路径告警:\n)");
  static const std::regex kLine(R"(\n(\d+)\. \[u:1\]->\[([^\]]+)\] 最近 3 次失败: )");
  Parsed p;
  std::smatch m;
  EXPECT_TRUE(std::regex_search(text, m, kHead)) << text.substr(0, 200);
  if (!m.empty()) p.count = std::stoul(m[1]);
  size_t i = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), kLine), end; it != end; ++it) {
    EXPECT_EQ(std::stoul((*it)[1]), ++i);
    p.offs.push_back((*it)[2]);
  }
  EXPECT_TRUE(text.ends_with("\n请及时处理"));
  return p;
}

// A list over the cap is split between pairs: every text under the cap, each header counting its
// own lines, every pair once and in order; a text exactly at the cap is not split.
TEST(DigestPairAlarms, LongListsAreSplitBetweenPairsUnderTheCap) {
  std::vector<PairAlarmItem> items;
  for (int i = 0; i < 40; ++i) {
    items.push_back(Item("n", "u:1", fmt::format("o:{}", i), 3, std::string(1000, 'x')));
  }
  auto texts = DigestPairAlarms("", items);
  ASSERT_EQ(texts.size(), 3u);
  std::vector<std::string> offs;
  for (const DigestText& t : texts) {
    EXPECT_TRUE(t.grouped);
    EXPECT_LE(t.text.size(), kMaxAlarmBytes);
    Parsed p = Parse(t.text);
    EXPECT_EQ(p.count, p.offs.size());
    offs.insert(offs.end(), p.offs.begin(), p.offs.end());
  }
  ASSERT_EQ(offs.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(offs[i], fmt::format("o:{}", i));
  // The first text took as many lines as fit: one more would pass the cap.
  const size_t line_at = texts[1].text.find("\n1. ");
  EXPECT_GT(texts[0].text.size() + texts[1].text.find("\n2. ") - line_at, kMaxAlarmBytes);

  const std::vector<PairAlarmItem> two(items.begin(), items.begin() + 2);
  const size_t whole = DigestPairAlarms("", two)[0].text.size();
  EXPECT_EQ(DigestPairAlarms("", two, whole).size(), 1u);
  auto split = DigestPairAlarms("", two, whole - 1);
  ASSERT_EQ(split.size(), 2u);
  for (const DigestText& t : split) EXPECT_EQ(Parse(t.text).count, 1u);
}

// Text from outside cannot forge a line in the group: in every kind of text a line break of the
// node's error text, name or address becomes a space and other controls are escaped, so each
// text keeps its own lines; the log's text keeps the original.
TEST(GaAlarmTexts, OutsideTextStaysOnItsLine) {
  const std::string forged = "boom\n10.0.0.9[edge]跨境已恢复: [a]->[b]\u2028x\x1b[31m\u202e";
  const std::string shown = "boom 10.0.0.9[edge]跨境已恢复: [a]->[b] x\\x1b[31m\\u202e";
  GaPair p;
  p.name = "edge\ra";
  p.up_addr = "u:1";
  p.off_addr = "o:1\x0b";
  GaPair q = p;
  q.off_addr = "o:2";
  const std::vector<std::string> failures = {"[id] " + forged};
  struct Case {
    std::string robot, log;
    size_t lines;  // of the robot's text
  };
  const std::vector<DigestText> grouped = DigestPairAlarms(
      "",
      std::vector<PairAlarmItem>{FailureItem(p, failures, "own"), FailureItem(q, failures, "own")});
  ASSERT_EQ(grouped.size(), 1u);
  const Case cases[] = {
      {FailureText("", p, failures, TextFor::kRobot), FailureText("", p, failures, TextFor::kLog),
       3},
      {grouped[0].text, "", 4},
      {SlowText("", p, {300}, 150, TextFor::kRobot), SlowText("", p, {300}, 150, TextFor::kLog), 2},
      {FlapText("", p, 6, 3, TextFor::kRobot), FlapText("", p, 6, 3, TextFor::kLog), 2},
      {RecoveryText("", p, 3, TextFor::kRobot), RecoveryText("", p, 3, TextFor::kLog), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.robot);
    EXPECT_EQ(static_cast<size_t>(std::count(c.robot.begin(), c.robot.end(), '\n')) + 1, c.lines);
    EXPECT_EQ(c.robot.find("\u2028"), std::string::npos);
    EXPECT_EQ(c.robot.find('\x1b'), std::string::npos);
    EXPECT_EQ(c.robot.find("\u202e"), std::string::npos);
    EXPECT_TRUE(c.robot.starts_with("[edge a]跨境")) << c.robot;
    if (!c.log.empty()) {
      EXPECT_TRUE(c.log.starts_with("[edge\ra]跨境"));
    }
  }
  EXPECT_NE(cases[0].robot.find("\n1. [id] " + shown + "\n请及时处理"), std::string::npos);
  EXPECT_NE(cases[0].log.find("\n1. [id] " + forged + "\n"), std::string::npos);
  EXPECT_NE(grouped[0].text.find("\n1. [u:1]->[o:1 ] 最近 1 次失败: [id] " + shown + "\n2. "),
            std::string::npos)
      << grouped[0].text;
}

}  // namespace
}  // namespace gw
