/*
 * Tests four configuration values and gathers a message for each one that fails; an empty optional
 * from a checker means the value passed. CheckBeyondStartUp calls the other three functions, which
 * share no state and can run in any order. The log path check only queries the file system and
 * creates nothing, so its answer holds for the moment of the call.
 */
#include "cli/config_checks.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "config/json_tree.h"
#include "log/log.h"
#include "log/rotating_writer.h"
#include "log/time_pattern.h"
#include "utils/printable.h"

namespace gw {

std::optional<std::string> CheckLogLevel(const std::string& level) {
  if (log::ParseLevel(level)) return std::nullopt;
  std::string quoted;
  AppendPrintable(&quoted, level, '"');
  return fmt::format(
      "log_level \"{}\" is no level (one of panic, fatal, error, warn, info, debug, trace)",
      quoted);
}

std::optional<std::string> CheckLogPath(const std::string& log_path) {
  if (log_path.empty()) return std::nullopt;
  auto fail = [&log_path](std::string_view why) {
    return fmt::format("log_path {}: {}", Printable(log_path), why);
  };
  auto pattern = log::TimePattern::Parse(log::LogBaseName(log_path));
  if (!pattern) return fail(pattern.error().Text());
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::filesystem::path dir = std::filesystem::path(pattern->Expand(tm)).parent_path();
  // A bare file name has an empty parent, which stat would report as missing; "." checks the
  // working directory instead.
  if (dir.empty()) dir = ".";
  // The deepest part of the way that is there: the writer makes the rest below it.
  for (std::filesystem::path at = dir;; at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0) {
      // Only a missing entry lets the walk climb; other errors, such as EACCES, end it at once.
      // The root is its own parent, which bounds the loop.
      const bool missing = errno == ENOENT || errno == ENOTDIR;  // ENOTDIR: a file on the way
      if (!missing || at == at.parent_path() || at.parent_path().empty()) {
        return fail(fmt::format("{}: {}", Printable(at.string()), ErrnoText(errno)));
      }
      continue;
    }
    // With /var/app/logs where /var/app is a regular file, stat on logs gives ENOTDIR, the walk
    // climbs, and /var/app is reported here.
    if (!S_ISDIR(st.st_mode))
      return fail(fmt::format("{} is not a directory", Printable(at.string())));
    // Adding an entry to a directory takes both write and search permission.
    if (::access(at.c_str(), W_OK | X_OK) != 0) {
      return fail(fmt::format("{} {}: {}", at == dir ? "cannot write" : "cannot create in",
                              Printable(at.string()), ErrnoText(errno)));
    }
    return std::nullopt;
  }
}

std::optional<std::string> CheckCaFile(std::string_view key, const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto content = json_tree::ReadWholeFile(path);
  if (!content) return fmt::format("{}: {}", key, Printable(content.error().Text()));
  // A PEM certificate block, as the TLS library reads a bundle.
  size_t begin = content->find("-----BEGIN CERTIFICATE-----");
  if (begin == std::string::npos) begin = content->find("-----BEGIN TRUSTED CERTIFICATE-----");
  // The END marker counts only after the BEGIN found; the data between them is not decoded.
  const bool pem =
      begin != std::string::npos && content->find("-----END ", begin) != std::string::npos;
  if (!pem) return fmt::format("{} {}: holds no PEM certificate", key, Printable(path));
  return std::nullopt;
}

std::vector<std::string> CheckBeyondStartUp(const Config& c) {
  std::vector<std::string> problems;
  // Elements of a braced list are const, so the loop takes copies that can be moved from.
  for (auto problem : {CheckLogLevel(c.log_level), CheckLogPath(c.log_path),
                       CheckCaFile("ding_ca_file", c.ding_ca_file),
                       CheckCaFile("alertmanager_ca_file", c.alertmanager_ca_file)}) {
    if (problem) problems.push_back(std::move(*problem));
  }
  return problems;
}

}  // namespace gw
