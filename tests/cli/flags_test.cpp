#include "cli/flags.h"

#include <gtest/gtest.h>

namespace gw {
namespace {

constexpr char kUsage[] =
    "Usage of ./gatewarden:\n"
    "  -f string\n"
    "    \tconfig file path (default \"./config.json\")\n"
    "  -v\tshow version\n";

struct Parsed {
  FlagSet::Outcome outcome;
  std::string f;
  bool v;
  std::string err;
  std::vector<std::string> rest;
};

Parsed ParseArgs(std::vector<std::string> args) {
  Parsed p;
  FlagSet flags("./gatewarden");
  flags.String("f", &p.f, "./config.json", "config file path");
  flags.Bool("v", &p.v, false, "show version");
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
  };
  for (const auto& c : cases) {
    Parsed p = ParseArgs(c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(p.outcome, O::kOk) << label;
    EXPECT_EQ(p.f, c.f) << label;
    EXPECT_EQ(p.v, c.v) << label;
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
  };
  for (const auto& c : cases) {
    Parsed p = ParseArgs(c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << label;
    EXPECT_EQ(p.err, c.err) << label;
  }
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
