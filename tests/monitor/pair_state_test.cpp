// The state file's record and the mutes' selectors: what is read back from outside text, and
// within what budget.
#include "monitor/pair_state.h"

#include <gtest/gtest.h>

#include "monitor/mutes.h"

namespace gw {
namespace {

TEST(PairState, SelectorsParseAndMatch) {
  struct Case {
    std::string_view text;
    std::string error;  // empty: accepted
    MuteSelector want;
  };
  const Case cases[] = {
      {"name=a", "", {"a", "", ""}},
      {"off=10.0.0.1:443,name=edge-1,up=h:1", "", {"edge-1", "h:1", "10.0.0.1:443"}},
      {"name=a,name=b", "name given twice", {}},
      {"up=h:0", "up must be host:port, not \"h:0\"", {}},
      {"up=h:65536", "up must be host:port, not \"h:65536\"", {}},
      {"off=:80", "off must be host:port, not \":80\"", {}},
      {"name", "selector part \"name\" is not key=value", {}},
      {"name=", "empty value for name", {}},
      {",name=a", "selector part \"\" is not key=value", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = ParseMuteSelector(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(*s, c.want);
      EXPECT_EQ(ParseMuteSelector(SelectorText(*s)).value(), *s);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.error);
    }
  }
  const MuteSelector s{"a", "", "o:1"};
  EXPECT_TRUE(SelectorMatches(s, "a", "any:1", "o:1"));
  EXPECT_FALSE(SelectorMatches(s, "a", "any:1", "o:2"));
  EXPECT_FALSE(SelectorMatches(s, "b", "any:1", "o:1"));
}

// Entries of the wrong shape are left out; a file of the wrong shape is an error.
TEST(PairState, DecodeChecksWhatItReads) {
  auto s = DecodeState(R"({"pid": 7, "written": 100, "pairs": [
      {"name": "a", "up": "u:1", "off": "o:1", "fail_msg": ["x", "y"], "last_alarm": 90},
      {"name": "b", "up": "u:2", "off": "o:2", "fail_msg": [1]},
      {"name": "c", "up": "u:3", "off": "o:3", "suppression_count": "many"},
      {"name": "d", "up": "u:4"},
      {"name": "e", "up": "u:5", "off": "o:5", "run_failures": -1},
      "junk"]})");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->pid, 7);
  ASSERT_EQ(s->pairs.size(), 1u);
  EXPECT_EQ(s->pairs[0].fail_msg, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(s->pairs[0].last_alarm, 90);
  for (std::string_view bad :
       {"", "[]", "{\"pid\": \"x\", \"pairs\": []}", "{\"pid\": 1}", "{\"pairs\": [], "}) {
    EXPECT_FALSE(DecodeState(bad)) << bad;
  }
  // Text from a node that is not UTF-8 is written all the same.
  StateFile st;
  decltype(st.pairs)::value_type r;  // (a test in the same unity batch has a PairRecord of its own)
  r.name = "a";
  r.up = "u:1";
  r.off = "o:1";
  r.last_error = "\xff\x1b";
  st.pairs.push_back(r);
  auto back = DecodeState(EncodeState(st));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pairs[0].last_error, "\xEF\xBF\xBD\x1b");
}

// Whatever the text holds, a decoded state keeps what the budget allows: the pairs it keeps, the
// last failure texts, and no entry that outgrows what a pair can hold.
TEST(PairState, DecodeKeepsWithinItsBudget) {
  StateBudget budget;
  budget.keep = [](const gw::PairRecord& r) { return r.name != "gone"; };
  budget.max_fail_msg = 2;
  std::string many_values = "[";
  for (int i = 0; i < 5000; ++i) many_values += "\"\",";
  many_values += "\"\"]";
  auto s = DecodeState(R"({"junk": {"deep": [[[{"x": 1}]]]}, "pid": 3, "pairs": [
      {"name": "a", "up": "u:1", "off": "o:1", "fail_msg": ["1", "2", "3"], "extra": [[1], {}]},
      {"name": "gone", "up": "u:2", "off": "o:2"},
      {"name": "big", "up": "u:3", "off": "o:3", "fail_msg": )" +
                           many_values + R"(},
      [], 7, null],
      "written": 9})",
                       budget);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->pid, 3);
  EXPECT_EQ(s->written, 9);
  ASSERT_EQ(s->pairs.size(), 1u);
  EXPECT_EQ(s->pairs[0].name, "a");
  EXPECT_EQ(s->pairs[0].fail_msg, (std::vector<std::string>{"2", "3"}));

  struct Case {
    std::string text;
    std::string error;
  };
  const std::string long_text(kMaxStateTokenBytes + 1, 'x');
  const Case bad[] = {
      {R"({"pairs": [{"name": ")" + long_text + R"("}]})",
       "a text or number longer than 65536 bytes"},
      {R"({"pid": )" + std::string(kMaxStateTokenBytes + 1, '1') + R"(, "pairs": []})",
       "a text or number longer than 65536 bytes"},
      {std::string(100000, '[') + std::string(100000, ']'), "not a JSON object"},
      {R"({"pairs": {}})", "no list of pairs"},
      {R"({"pairs": 1})", "no list of pairs"},
      {R"({"stopped": 1, "pairs": []})", "pid, written or stopped of the wrong type"},
      {R"({"pairs": [{"name": "a", "up": "u:1", "off": "o:1"})", "not valid JSON"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto r = DecodeState(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // A text just within the bound, escapes included, is read whole.
  std::string edge(kMaxStateTokenBytes - 4, 'y');
  auto ok = DecodeState(R"({"pairs": [{"up": "u:1", "off": "o:1", "last_error": ")" + edge +
                        R"(\"\\"}]})");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->pairs[0].last_error, edge + "\"\\");
}

}  // namespace
}  // namespace gw
