// What a reload reports: the pairs it added and removed, and its outcome lines, folded when a
// storm of signals repeats them. Used by the main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "log/log.h"
#include "monitor/ga_proxy_monitor.h"

namespace gw {

// "[name] up->off" of each pair of `from` that `other` lacks, at most 10, then "... (N in all)".
std::string PairsMissing(const std::vector<GaPair>& from, const std::vector<GaPair>& other);

// The lines of reloads: a line that repeats the last one within a second is counted instead of
// written, and the count goes out before the next line written, so that a storm of signals
// writes about two lines a second.
class ReloadLines {
 public:
  // Writes line at level, or counts it when it repeats the last line written less than a second
  // ago (on the steady clock).
  void Write(log::Level level, std::string line);
  // "[Reload] the last line repeated <n> times", at the last line's level, when lines were
  // counted since; called before the process stops too.
  void WriteRepeats();

 private:
  std::string last_;
  log::Level last_level_ = log::Level::kInfo;
  std::chrono::steady_clock::time_point last_written_;
  int64_t repeated_ = 0;
};

}  // namespace gw
