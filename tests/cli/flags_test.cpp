#include "cli/flags.h"

#include <gtest/gtest.h>

namespace gw {
namespace {

constexpr char kUsage[] =
    "Usage of ./gatewarden:\n"
    "  -f string\n"
    "    \tconfig file path (default \"./config.json\")\n"
    "  -n int\n"
    "    \tretries (default 5)\n"
    "  -v\tshow version\n";

struct Parsed {
  FlagSet::Outcome outcome;
  std::string f;
  bool v;
  int64_t n;
  std::string err;
  std::vector<std::string> rest;
};

Parsed ParseArgs(std::vector<std::string> args) {
  Parsed p;
  FlagSet flags("./gatewarden");
  flags.String("f", &p.f, "./config.json", "config file path");
  flags.Bool("v", &p.v, false, "show version");
  flags.Int("n", &p.n, 5, "retries");
  p.outcome = flags.Parse(args, &p.err);
  p.rest = flags.Args();
  return p;
}

TEST(FlagSetTest, AcceptedForms) {
  using O = FlagSet::Outcome;
  struct Case {
    std::vector<std::string> args;
    std::string f;
    bool v;
    std::vector<std::string> rest;
    int64_t n = 5;
  } cases[] = {
      {{}, "./config.json", false, {}},
      {{"-f", "a.json"}, "a.json", false, {}},
      {{"--f", "a.json"}, "a.json", false, {}},
      {{"-f=a.json"}, "a.json", false, {}},
      {{"-f="}, "", false, {}},
      {{"-f", "-v"}, "-v", false, {}},  // a text option takes the next argument as it is
      {{"-v"}, "./config.json", true, {}},
      {{"--v=true"}, "./config.json", true, {}},
      {{"-v=false"}, "./config.json", false, {}},
      {{"-v=1"}, "./config.json", true, {}},
      {{"-v=F"}, "./config.json", false, {}},
      {{"-v", "false"},
       "./config.json",
       true,
       {"false"}},  // a boolean never takes the next argument
      {{"stray", "-v"}, "./config.json", false, {"stray", "-v"}},
      {{"-f", "x", "--", "-v"}, "x", false, {"-v"}},
      {{"-", "-v"}, "./config.json", false, {"-", "-v"}},
      {{"-f", "a", "-f", "b"}, "b", false, {}},
      {{"-f=a=b"}, "a=b", false, {}},
      {{"-n", "7"}, "./config.json", false, {}, 7},
      {{"--n=-3"}, "./config.json", false, {}, -3},
      {{"-n=+4", "-v"}, "./config.json", true, {}, 4},
      {{"-n", "-9223372036854775808"}, "./config.json", false, {}, INT64_MIN},
      {{"-n=9223372036854775807"}, "./config.json", false, {}, INT64_MAX},
      {{"-n", "0", "8"}, "./config.json", false, {"8"}, 0},
  };
  for (const auto& c : cases) {
    Parsed p = ParseArgs(c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(p.outcome, O::kOk) << label;
    EXPECT_EQ(p.f, c.f) << label;
    EXPECT_EQ(p.v, c.v) << label;
    EXPECT_EQ(p.n, c.n) << label;
    EXPECT_EQ(p.rest, c.rest) << label;
    EXPECT_EQ(p.err, "") << label;
  }
}

TEST(FlagSetTest, HelpAndErrors) {
  using O = FlagSet::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string err;
  } cases[] = {
      {{"-h"}, O::kHelp, kUsage},
      {{"-help"}, O::kHelp, kUsage},
      {{"--help"}, O::kHelp, kUsage},
      {{"-x"}, O::kError, std::string("flag provided but not defined: -x\n") + kUsage},
      {{"--config=a"}, O::kError, std::string("flag provided but not defined: -config\n") + kUsage},
      {{"-f"}, O::kError, std::string("flag needs an argument: -f\n") + kUsage},
      {{"-v=yes"},
       O::kError,
       std::string("invalid boolean value \"yes\" for -v: parse error\n") + kUsage},
      {{"-v="},
       O::kError,
       std::string("invalid boolean value \"\" for -v: parse error\n") + kUsage},
      {{"-v=\n\x01"},
       O::kError,
       std::string("invalid boolean value \"\\n\\x01\" for -v: parse error\n") + kUsage},
      {{"---f"}, O::kError, std::string("bad flag syntax: ---f\n") + kUsage},
      {{"-=x"}, O::kError, std::string("bad flag syntax: -=x\n") + kUsage},
      {{"-n"}, O::kError, std::string("flag needs an argument: -n\n") + kUsage},
      {{"-n", "x"},
       O::kError,
       std::string("invalid value \"x\" for flag -n: parse error\n") + kUsage},
      {{"-n="}, O::kError, std::string("invalid value \"\" for flag -n: parse error\n") + kUsage},
      {{"-n= 1"},
       O::kError,
       std::string("invalid value \" 1\" for flag -n: parse error\n") + kUsage},
      {{"-n=1.5"},
       O::kError,
       std::string("invalid value \"1.5\" for flag -n: parse error\n") + kUsage},
      {{"-n=0x10"},
       O::kError,
       std::string("invalid value \"0x10\" for flag -n: parse error\n") + kUsage},
      {{"-n=+-1"},
       O::kError,
       std::string("invalid value \"+-1\" for flag -n: parse error\n") + kUsage},
      {{"-n=9223372036854775808"},
       O::kError,
       std::string("invalid value \"9223372036854775808\" for flag -n: value out of range\n") +
           kUsage},
  };
  for (const auto& c : cases) {
    Parsed p = ParseArgs(c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << label;
    EXPECT_EQ(p.err, c.err) << label;
  }
}

// A tool's own head and tail around the listing; a zero integer default is not shown.
TEST(FlagSetTest, UsageTextAroundTheOptions) {
  FlagSet flags("tool");
  int64_t n = 0;
  flags.Int("n", &n, 0, "count");
  flags.SetUsageText("usage: tool [-n N]\n", "modes: a, b\n");
  std::string err;
  EXPECT_EQ(flags.Parse(std::vector<std::string>{"-x"}, &err), FlagSet::Outcome::kError);
  EXPECT_EQ(err,
            "flag provided but not defined: -x\n"
            "usage: tool [-n N]\n"
            "  -n int\n"
            "    \tcount\n"
            "modes: a, b\n");
}

// An option given with its default's value still counts as given.
TEST(FlagSetTest, RemembersWhichOptionsWereGiven) {
  FlagSet flags("tool");
  std::string f;
  bool v = false;
  int64_t n = 0;
  flags.String("f", &f, "", "file");
  flags.Bool("v", &v, false, "verbose");
  flags.Int("n", &n, 0, "count");
  std::string err;
  ASSERT_EQ(flags.Parse(std::vector<std::string>{"-f=", "--v=false"}, &err), FlagSet::Outcome::kOk);
  EXPECT_TRUE(flags.WasSet("f"));
  EXPECT_TRUE(flags.WasSet("v"));
  EXPECT_FALSE(flags.WasSet("n"));
  ASSERT_EQ(flags.Parse(std::vector<std::string>{"-n", "0"}, &err), FlagSet::Outcome::kOk);
  EXPECT_FALSE(flags.WasSet("f"));
  EXPECT_TRUE(flags.WasSet("n"));
}

TEST(QuoteTest, EscapesLikePercentQ) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("\t\x7f"), "\"\\t\\x7f\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("中文"), "\"中文\"");
}

}  // namespace
}  // namespace gw
