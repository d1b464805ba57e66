#include "utils/companion.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>

namespace gw {

Result<std::string> CompanionPath(std::string_view name) {
  std::array<char, PATH_MAX> buf{};
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return Fail(ErrnoError(fmt::format("cannot find {}: /proc/self/exe", name)));
  std::string exe(buf.data(), static_cast<size_t>(n));
  // The link names a canonical path (" (deleted)" appended once the file is replaced, which only
  // touches the name), so going up is cutting the last component.
  const std::string dir = exe.substr(0, exe.rfind('/'));
  const std::string parent = dir.substr(0, dir.rfind('/'));
  const std::array<std::string, 2> places = {parent + "/lib/gatewarden", dir + "/lib/gatewarden"};
  for (const std::string& place : places) {
    std::string path = fmt::format("{}/{}", place, name);
    if (::access(path.c_str(), F_OK) == 0) return path;
  }
  return Fail(fmt::format("cannot find {} (looked in {} and {})", name, places[0], places[1]));
}

}  // namespace gw
