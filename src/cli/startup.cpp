#include "cli/startup.h"

#include <fmt/format.h>
#include <unistd.h>

#include <span>
#include <vector>

#include "build_info.h"
#include "cli/flags.h"
#include "log/log.h"
#include "utils/machine.h"

namespace gw {

Config gConfig;
std::string gLocalIp;

std::string getIPStringFromInterface(const std::string& name) {
  auto ip = GetIPFromInterface(name);
  if (!ip) {
    log::Errorf("getIPStringFromInterface failed, err:{}", ip.error());
    return "";
  }
  return IPv4String(*ip);
}

namespace {

void WriteAll(int fd, std::string_view s) { log::FdOutput(fd).Write(s); }

// The second half of start-up: the services in their order, then blocking for ever.
[[noreturn]] void RunServices() {
  for (;;) ::pause();
}

}  // namespace

int RunMain(int argc, char** argv) {
  std::string config_path;
  bool show_version = false;
  FlagSet flags(argc > 0 ? argv[0] : "gatewarden");
  flags.String("f", &config_path, "./config.json", "config file path");
  flags.Bool("v", &show_version, false, "show version");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string err;
  switch (flags.Parse(args, &err)) {
    case FlagSet::Outcome::kOk:
      break;
    case FlagSet::Outcome::kHelp:
      WriteAll(STDERR_FILENO, err);
      return 0;
    case FlagSet::Outcome::kError:
      WriteAll(STDERR_FILENO, err);
      return 2;
  }

  if (show_version) {
    WriteAll(STDOUT_FILENO,
             fmt::format("Software version: {}\nGit revision: {}\nBuild time: {}({})\n",
                         gSoftwareVersion, gGitRevision, gBuildTime, gApiVersion));
    return 0;
  }

  auto config = InitConfig(config_path);
  if (!config) {
    log::Errorf("[InitConfig] failed: {}", config.error());
    return 1;  // a configuration that cannot be used is a failure, not a clean stop
  }
  gConfig = std::move(*config);
  gLocalIp = gConfig.LocalIp.empty() ? getIPStringFromInterface("eth0") : gConfig.LocalIp;

  RunServices();
}

}  // namespace gw
