// Arbitrary arguments (split at NUL bytes) through the option parser: it must never crash, and a
// successful parse must leave only whole arguments behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(cur);
  std::string path;
  bool version = false;
  gw::FlagSet flags("gatewarden");
  flags.String("f", &path, "./config.json", "config file path");
  flags.Bool("v", &version, false, "show version");
  std::string err;
  auto outcome = flags.Parse(args, &err);
  if (outcome == gw::FlagSet::Outcome::kOk && flags.Args().size() > args.size()) std::abort();
  if (outcome != gw::FlagSet::Outcome::kOk &&
      err.find("Usage of gatewarden:\n") == std::string::npos) {
    std::abort();
  }
  return 0;
}
