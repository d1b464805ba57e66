#include "cli/program.h"

#include <fmt/format.h>
#include <unistd.h>

#include <vector>

#include "utils/fd.h"
#include "utils/printable.h"

namespace gw {

std::optional<int> ParseCommandLine(FlagSet& flags, int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string err;
  switch (flags.Parse(args, &err)) {
    case FlagSet::Outcome::kOk:
      return std::nullopt;
    case FlagSet::Outcome::kHelp:
      WriteAll(STDERR_FILENO, err);
      return 0;
    case FlagSet::Outcome::kError:
      WriteAll(STDERR_FILENO, err);
      return 2;
  }
  return 2;
}

std::string CheckSummaryHead(std::string_view config_path, std::string_view log_path,
                             std::string_view log_level) {
  return fmt::format("configuration: {}\nlog: {}, level {}\n", Printable(config_path),
                     log_path.empty() ? "standard error" : Printable(log_path),
                     Printable(log_level));
}

}  // namespace gw
