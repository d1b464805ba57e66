// The state and mutes files: selectors, what is read back from outside text, and the mutes file's
// read-modify-write.
#include "monitor/pair_state.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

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

TEST(PairState, UpdateMutesAddsRemovesAndDropsExpired) {
  testing::TempDir dir;
  const std::string d = dir.path().string();
  auto add = [&](int64_t until) {
    return UpdateMutes(d, 1000, [&](MuteList& l) -> Status {
      l.mutes.push_back(Mute{l.next_id++, MuteSelector{"a", "", ""}, until, "r"});
      return {};
    });
  };
  ASSERT_TRUE(add(2000));
  ASSERT_TRUE(add(3000));
  auto list = ReadMutes(d);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->mutes.size(), 2u);
  EXPECT_EQ(list->mutes[1].id, 2);
  EXPECT_EQ(FindMute(list->mutes, "a", "u", "o", 1500)->id, 2);  // the longest
  EXPECT_EQ(FindMute(list->mutes, "a", "u", "o", 3000), nullptr);
  // At 2500 the first has expired: the next write leaves it out; ids are not reused.
  auto after = UpdateMutes(d, 2500, nullptr);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->mutes.size(), 1u);
  ASSERT_TRUE(add(4000));
  EXPECT_EQ(ReadMutes(d)->mutes.back().id, 3);
  // A change that fails writes nothing.
  auto failed = UpdateMutes(d, 1000, [](MuteList& l) -> Status {
    l.mutes.clear();
    return Fail("no");
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(ReadMutes(d)->mutes.size(), 2u);
  dir.Write("mutes.json", "{\"mutes\": [{\"id\": 1}]}");
  EXPECT_FALSE(ReadMutes(d));
}

}  // namespace
}  // namespace gw
