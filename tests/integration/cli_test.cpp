// The daemon's command line and configuration failures, run as a real process.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"
#include "support/temp_dir.h"

namespace gw::testing {
namespace {

// The whole help text is compared byte for byte, so a changed option or wording must be changed
// here too. The "Usage of" line is left out because it holds the program's path, which the test
// adds. -t and -v have their text on the same line after a tab; the others have it on the next
// line.
const std::string kUsageBody =
    "  -f string\n"
    "    \tconfig file path (default \"./config.json\")\n"
    "  -for string\n"
    "    \thow long -mute lasts (30m, 2h, 1h30m; at most 30 days)\n"
    "  -json\n"
    "    \twith -status: one JSON object\n"
    "  -mute string\n"
    "    \tmute the alarms of the pairs selected (name=<entry>,up=<host:port>,off=<host:port>; "
    "all given must match) for the -for duration, and exit\n"
    "  -mutes\n"
    "    \tlist the mutes in force and exit\n"
    "  -probe\n"
    "    \tprobe every monitored GA pair once, print one line per pair and exit (1: a pair "
    "failed)\n"
    "  -reason string\n"
    "    \twhy -mute mutes, shown with the mute\n"
    "  -status\n"
    "    \tprint what the daemon thinks of each pair and exit (0 running, 3 not running)\n"
    "  -t\tcheck the configuration, print a summary and exit\n"
    "  -test-alarm string\n"
    "    \tsend the text once through the configured robot, print \"sent\" or the error and "
    "exit\n"
    "  -unmute string\n"
    "    \tremove the mute with this id, or every mute (all), and exit\n"
    "  -v\tshow version\n";

class CliTest : public ::testing::Test {
 protected:
  // The program's path goes in front of the arguments, and the working directory is the test's own
  // temporary one, so a default ./config.json is looked up there.
  ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), BuiltProgram("gatewarden"));
    return RunProcess(args, dir_.path().string(), std::chrono::seconds(10));
  }
  TempDir dir_;
};

TEST_F(CliTest, VersionNeedsNoConfiguration) {
  // The option is tried before and after -f and in its --v=true form. The paths named do not
  // exist, so a run that opened the configuration first could not end with status 0 and an empty
  // standard error.
  for (auto args : {std::vector<std::string>{"-v"},
                    {"-v", "-f", "/nonexistent/config.json"},
                    {"--v=true"},
                    {"-f=/nonexistent", "-v"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(IsVersionText(r.out)) << r.out;
  }
}

TEST_F(CliTest, HelpAndOptionErrors) {
  std::string prog = BuiltProgram("gatewarden");
  std::string usage = "Usage of " + prog + ":\n" + kUsageBody;
  // Help that was asked for ends with 0, a wrong option with 2. Both write the same usage to
  // standard error, an error putting its own line first, and standard output stays empty.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-h"}, 0, usage},
      {{"--help"}, 0, usage},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + usage},
      {{"-f"}, 2, "flag needs an argument: -f\n" + usage},
      {{"-v=maybe"}, 2, "invalid boolean value \"maybe\" for -v: parse error\n" + usage},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CliTest, BadConfigurationIsOneLineAndStatusOne) {
  auto logs = dir_.path() / "logs";
  // Only the empty name is meant to be refused; log_path names a directory that does not exist
  // yet, so its absence at the end shows that the check comes before any log is opened.
  dir_.Write("config.json", R"({"log_path": ")" + logs.string() +
                                R"(", "ga_addr": [{"name": "", "up_addr": ["a:1"]}]})");
  auto r = Run({});  // reads ./config.json of the working directory
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("ERROR [InitConfig] failed: GA Node Name is empty \n"), std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(logs));
}

TEST_F(CliTest, MissingConfigurationNamesThePath) {
  // The file name is reported as it was given, not made absolute, and the stray argument after the
  // options does not change which error is reported.
  auto r = Run({"-f", "missing.json", "stray-argument"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[InitConfig] failed: read config file failed: open missing.json: "
                       "No such file or directory"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace gw::testing
