// The daemon as a process without ga_secret: the GA key comes from the installed key file, and a
// key file that cannot be read ends start-up with a fatal line that says which file and why.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/daemon_harness.h"

namespace gw::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(DefaultGaKey, MissingKeyFileIsNamedInTheFatalLine) {
  const std::string key_file = GATEWARDEN_GA_SECRET_FILE;
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(key_file, ec))) {
    GTEST_SKIP() << "the default GA key file " << key_file
                 << " exists on this machine; the missing-file case cannot be run";
  }
  TempDir dir;
  Daemon d(dir.path(), {{"local_ip", "x"},
                        {"ga_addr", json::array({{{"name", "n"},
                                                  {"switch", true},
                                                  {"up_addr", {"127.0.0.1:1"}},
                                                  {"off_addr", {"10.0.0.1:2"}}}})}});
  EXPECT_EQ(d.proc().Wait(10s), 1) << d.Stderr();
  auto lines = d.Entries();
  ASSERT_EQ(lines.size(), 1u) << d.Stderr();
  EXPECT_EQ(lines[0]["level"], "fatal");
  EXPECT_EQ(lines[0]["msg"],
            "[NewGaProxyMonitor] set up the cipher from the configured ga_secret failed: "
            "default GA key: open " +
                key_file + ": No such file or directory");
}

}  // namespace
}  // namespace gw::testing
