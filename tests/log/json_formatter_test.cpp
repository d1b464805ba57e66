#include "log/json_formatter.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "log/json.h"
#include "log/local_zone.h"

namespace gw::log {
namespace {

using gw::testing::LocalTime;
using gw::testing::LocalZone;

struct LineCase {
  const char* name;
  Level level;
  std::string message;
  Fields fields;
  std::string want;  // the line without its time member and line feed
};

// The time member every case below carries: 09:41:27.0589 on 7 March, in a fixed zone.
constexpr std::string_view kTime = R"("time":"Mar  7 09:41:27.058")";

class JsonFormatterTest : public ::testing::TestWithParam<LineCase> {
 protected:
  LocalZone zone_{"CST-8"};
};

TEST_P(JsonFormatterTest, ExactBytes) {
  const LineCase& c = GetParam();
  Record r{c.level, LocalTime(2026, 3, 7, 9, 41, 27, 58'900), c.message, c.fields};
  std::string want = c.want;
  want.replace(want.find("@T"), 2, kTime);
  JsonFormatter f;
  std::string out = "kept:";  // Format appends
  ASSERT_TRUE(f.Format(r, &out));
  EXPECT_EQ(out, fmt::format("kept:{}\n", want));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, JsonFormatterTest,
    ::testing::Values(
        LineCase{"NoFields", Level::kInfo, "hello", {}, R"({"level":"info","msg":"hello",@T})"},
        LineCase{"AlarmEntryWithEmptyDefaults",
                 Level::kWarning,
                 "10.0.0.1\n[hk]跨境最近 3 次失败: [a:1]->[b:2]",
                 {{"alarm", std::string("call")},
                  {"app_name", std::string("gatewarden")},
                  {"region", std::string("")},
                  {"src", std::string("")}},
                 R"({"alarm":"call","app_name":"gatewarden","level":"warning",)"
                 R"("msg":"10.0.0.1\n[hk]跨境最近 3 次失败: [a:1]-\u003e[b:2]",)"
                 R"("region":"","src":"",@T})"},
        LineCase{"HtmlAndControlCharacters",
                 Level::kError,
                 std::string("<b>&\"\\\r\t\x01\x1f\x7f end", 15),
                 {},
                 R"({"level":"error","msg":"\u003cb\u003e\u0026\"\\\r\t\u0001\u001f)"
                 "\x7f"
                 R"( end",@T})"},
        LineCase{"NulByte",
                 Level::kInfo,
                 std::string("a\0b", 3),
                 {},
                 R"({"level":"info","msg":"a\u0000b",@T})"},
        LineCase{"InvalidUtf8EachByteReplaced",
                 Level::kInfo,
                 // a stray byte, a cut 3-byte sequence, an overlong '/', a surrogate, > U+10FFFF
                 "a\xff"
                 "b\xe2\x82"
                 "c\xc0\xaf"
                 "d\xed\xa0\x80"
                 "e\xf4\x90\x80\x80",
                 {},
                 R"({"level":"info","msg":"a\ufffdb\ufffd\ufffdc\ufffd\ufffdd\ufffd\ufffd\ufffde)"
                 R"(\ufffd\ufffd\ufffd\ufffd",@T})"},
        LineCase{"ValidUtf8KeptAndLineSeparatorsEscaped",
                 Level::kInfo,
                 "é中😀\u2028x\u2029\u0085",
                 {},
                 R"({"level":"info","msg":"é中😀\u2028x\u2029)"
                 "\u0085"
                 R"(",@T})"},
        LineCase{"OwnNamesMovedAside",
                 Level::kDebug,
                 "m",
                 {{"msg", std::string("caller msg")},
                  {"time", std::string("caller time")},
                  {"level", int64_t{7}},
                  {"fields.msg", std::string("shadowed by the moved msg")},
                  {"zeta", int64_t{1}}},
                 R"({"fields.level":7,"fields.msg":"caller msg","fields.time":"caller time",)"
                 R"("level":"debug","msg":"m",@T,"zeta":1})"},
        LineCase{"CallerFieldsDotNamesKeptWhenNothingMoves",
                 Level::kInfo,
                 "m",
                 {{"fields.msg", std::string("mine")}},
                 R"({"fields.msg":"mine","level":"info","msg":"m",@T})"},
        LineCase{"ErrorsAsTextIntegersAsNumbers",
                 Level::kWarning,
                 "probe",
                 {{"err", Error("[id] dial upAddr failed: connection refused")},
                  {"code", int64_t{1}},
                  {"cost", int64_t{-5}},
                  {"min", std::numeric_limits<int64_t>::min()}},
                 R"({"code":1,"cost":-5,"err":"[id] dial upAddr failed: connection refused",)"
                 R"("level":"warning","min":-9223372036854775808,"msg":"probe",@T})"},
        LineCase{"NamesInByteOrderAndEscaped",
                 Level::kTrace,
                 "",
                 {{"é", int64_t{4}},
                  {"a<b", int64_t{3}},
                  {"_", int64_t{2}},
                  {"B", int64_t{1}},
                  {"", int64_t{0}}},
                 R"({"":0,"B":1,"_":2,"a\u003cb":3,"level":"trace","msg":"",@T,"é":4})"}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(JsonFormatterLevels, EveryLevelByName) {
  const std::pair<Level, const char*> levels[] = {
      {Level::kPanic, "panic"},     {Level::kFatal, "fatal"}, {Level::kError, "error"},
      {Level::kWarning, "warning"}, {Level::kInfo, "info"},   {Level::kDebug, "debug"},
      {Level::kTrace, "trace"}};
  JsonFormatter f;
  for (auto [level, name] : levels) {
    std::string out;
    ASSERT_TRUE(f.Format(Record{level, Clock::WallTime(), "x", {}}, &out));
    EXPECT_EQ(nlohmann::json::parse(out)["level"], name);
  }
}

TEST(JsonFormatterTime, NineteenCharactersCutToTheMillisecond) {
  LocalZone zone("CST-8");
  struct Case {
    Clock::WallTime t;
    const char* want;
  } cases[] = {
      {LocalTime(2026, 3, 7, 9, 41, 27, 58'900), "Mar  7 09:41:27.058"},
      {LocalTime(2026, 3, 17, 9, 41, 27, 58'900), "Mar 17 09:41:27.058"},
      {LocalTime(2026, 12, 31, 23, 59, 59, 999'999), "Dec 31 23:59:59.999"},
      {LocalTime(2027, 1, 1, 0, 0, 0), "Jan  1 00:00:00.000"},
      // the same second again after another one: the per-second cache must not stick
      {LocalTime(2026, 3, 7, 9, 41, 27, 1'000), "Mar  7 09:41:27.001"},
  };
  JsonFormatter f;
  for (const Case& c : cases) {
    std::string out;
    f.AppendTime(c.t, &out);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonFormatterTime, FollowsTheLocalZone) {
  LocalZone zone("UTC0");
  JsonFormatter f;
  std::string out;
  f.AppendTime(Clock::WallTime(std::chrono::milliseconds(1'772'876'487'058)), &out);
  EXPECT_EQ(out, "Mar  7 09:41:27.058");
}

// Every message, whatever its bytes, gives one line that a strict JSON reader takes back to the
// message (with U+FFFD for invalid bytes).
TEST(JsonFormatterRoundTrip, ArbitraryBytesParseBack) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  const std::string messages[] = {all, "plain", "\xe2\x80\xa8 and \xe2\x80\xa9", "\"\\/",
                                  std::string(70, '<') + "x" + std::string(33, '&')};
  JsonFormatter f;
  for (const std::string& m : messages) {
    std::string out;
    ASSERT_TRUE(f.Format(Record{Level::kInfo, Clock::WallTime(), m, {{"f", m}}}, &out));
    ASSERT_EQ(out.find('\n'), out.size() - 1);
    auto j = nlohmann::json::parse(out);
    std::string want;
    for (unsigned char c : m) {
      if (c < 0x80) {
        want.push_back(static_cast<char>(c));
      } else {
        want += "\xef\xbf\xbd";  // the test messages hold no valid multi-byte sequences but these
      }
    }
    if (m.starts_with("\xe2\x80")) want = m;
    EXPECT_EQ(j["msg"], want);
    EXPECT_EQ(j["f"], want);
  }
}

TEST(AppendJsonString, LongRunsAroundSpecialBytes) {
  // Special bytes at every offset of a long plain run, so that block-wise scanning is checked.
  for (size_t at = 0; at < 40; ++at) {
    std::string s(40, 'x');
    s[at] = '<';
    std::string out;
    AppendJsonString(&out, s);
    std::string want = fmt::format("\"{}\\u003c{}\"", s.substr(0, at), s.substr(at + 1));
    EXPECT_EQ(out, want) << at;
  }
}

}  // namespace
}  // namespace gw::log
