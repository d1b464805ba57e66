/*
 * Compares two pair lists by value for a reload's report, and folds quickly repeated outcome lines
 * into a count that goes out ahead of the next line written.
 */
#include "cli/reload_report.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>
#include <tuple>

namespace gw {

// "[name] up->off" of each pair of `from` that `other` lacks, at most 10, then "... (N in all)".
std::string PairsMissing(const std::vector<GaPair>& from, const std::vector<GaPair>& other) {
  std::set<std::tuple<std::string, std::string, std::string>> have;
  for (const GaPair& n : other) have.emplace(n.name, n.up_addr, n.off_addr);
  std::vector<std::string> missing;
  size_t count = 0;
  for (const GaPair& n : from) {
    // All three fields must match, so a pair that was only renamed counts as missing.
    if (have.contains({n.name, n.up_addr, n.off_addr})) continue;
    // Counting goes on past the cap: 12 missing pairs give ten entries and "... (12 in all)".
    if (++count <= 10) missing.push_back(fmt::format("[{}] {}->{}", n.name, n.up_addr, n.off_addr));
  }
  if (count == 0) return "none";
  std::string out = fmt::format("{}", fmt::join(missing, ", "));
  if (count > 10) out += fmt::format(", ... ({} in all)", count);
  return out;
}

void ReloadLines::Write(log::Level level, std::string line) {
  const auto now = std::chrono::steady_clock::now();
  if (line == last_ && now - last_written_ < std::chrono::seconds(1)) {
    // last_written_ stays untouched, so an unbroken storm still gets a line out once a second has
    // passed.
    ++repeated_;
    return;
  }
  // Must come before last_level_ changes: the count belongs to the earlier line.
  WriteRepeats();
  log::Log(level, line);
  last_ = std::move(line);
  last_level_ = level;
  last_written_ = now;
}

void ReloadLines::WriteRepeats() {
  if (repeated_ == 0) return;
  log::Log(last_level_, fmt::format("[Reload] the last line repeated {} times", repeated_));
  repeated_ = 0;
}

}  // namespace gw
