/*
 * Reads /proc and the system limits afresh on each call and appends one family per figure. The
 * helpers turn anything unreadable or malformed into nullopt, and AppendProcessMetrics tests the
 * result before it writes, so one failed read costs just the families built on it. StatFields
 * returns views, so the text it splits must outlive them. Nothing is kept between calls.
 */
#include "metrics/process_metrics.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

namespace gw::metrics {

namespace {

// Copies the stream to its end instead of asking for a size first, because files under /proc
// report a size of zero. An empty file gives an empty string; nullopt means that the open failed.
std::optional<std::string> ReadFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fields of /proc/self/stat after the command name (which may hold spaces and parentheses):
// fields[0] is the state, field N of proc(5) is fields[N - 3].
std::vector<std::string_view> StatFields(std::string_view stat) {
  std::vector<std::string_view> fields;
  // The last parenthesis ends the name: in "7 (a) b) S 1" the fields start at S, where a search
  // for the first one would start them at "b)".
  size_t p = stat.rfind(')');
  if (p == std::string_view::npos) return fields;
  stat.remove_prefix(p + 1);
  while (!stat.empty()) {
    size_t start = stat.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    stat.remove_prefix(start);
    size_t end = stat.find_first_of(" \n");
    fields.push_back(stat.substr(0, end));
    if (end == std::string_view::npos) break;
    stat.remove_prefix(end);
  }
  return fields;
}

// The whole of s must be a number: "12" gives 12, while "", "-1", "12x" and a value too large for
// the type give nullopt.
std::optional<unsigned long long> Unsigned(std::string_view s) {
  unsigned long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The boot time of the machine (btime of /proc/stat), Unix seconds.
std::optional<unsigned long long> BootTime() {
  auto stat = ReadFile("/proc/stat");
  if (!stat) return std::nullopt;
  // The leading line feed ties the match to the start of a line. The 7 added below is the length
  // of the pattern, line feed and space included.
  size_t p = stat->find("\nbtime ");
  if (p == std::string::npos) return std::nullopt;
  p += 7;
  return Unsigned(std::string_view(*stat).substr(p, stat->find('\n', p) - p));
}

// Open descriptors: the entries of /proc/self/fd but the one reading them.
std::optional<long> OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  const int own = ::dirfd(dir);
  long n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    auto fd = Unsigned(e->d_name);
    // The open directory has a descriptor of its own, which appears in the listing and would
    // otherwise add one to the count.
    if (fd && static_cast<int>(*fd) != own) ++n;
  }
  ::closedir(dir);
  return n;
}

void Family(std::string* out, std::string_view name, std::string_view type, std::string_view help,
            double value) {
  fmt::format_to(std::back_inserter(*out), "# HELP {0} {1}\n# TYPE {0} {2}\n{0} ", name, help,
                 type);
  // fmt prints infinity as "inf", whereas the exposition format writes +Inf.
  if (std::isinf(value)) {
    out->append("+Inf\n");
  } else {
    fmt::format_to(std::back_inserter(*out), "{}\n", value);
  }
}

}  // namespace

void AppendProcessMetrics(std::string* out) {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  auto stat = ReadFile("/proc/self/stat");
  const std::vector<std::string_view> f =
      stat ? StatFields(*stat) : std::vector<std::string_view>{};
  // proc(5): utime 14, stime 15, starttime 22, vsize 23, rss 24.
  auto field = [&](size_t n) { return f.size() > n - 3 ? Unsigned(f[n - 3]) : std::nullopt; };
  // field(22) reads f[19] and so needs at least 20 fields; a shorter line or a non-numeric field
  // gives nullopt for that figure alone.
  auto utime = field(14), stime = field(15), start = field(22), vsize = field(23), rss = field(24);
  // Both times are in clock ticks: 250 + 50 ticks at 100 per second are 3 seconds. sysconf returns
  // -1 on failure, which the test of ticks keeps out of the division.
  if (utime && stime && ticks > 0) {
    Family(out, "process_cpu_seconds_total", "counter",
           "Total user and system CPU time spent in seconds.",
           static_cast<double>(*utime + *stime) / ticks);
  }
  if (auto open = OpenDescriptors()) {
    Family(out, "process_open_fds", "gauge", "Number of open file descriptors.",
           static_cast<double>(*open));
  }
  // The soft limit is the one in force. RLIM_INFINITY is a marker, so it becomes a real infinity
  // rather than a huge number.
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    Family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
           limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<double>::infinity()
                                           : static_cast<double>(limit.rlim_cur));
  }
  if (vsize) {
    Family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
           static_cast<double>(*vsize));
  }
  // The kernel counts rss in pages, vsize in bytes, hence the product here only.
  if (rss) {
    Family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
           static_cast<double>(*rss) * page);
  }
  // start is in ticks since boot: a boot time of 1000 and 550 ticks at 100 per second give 1005.5.
  if (auto boot = BootTime(); boot && start && ticks > 0) {
    Family(out, "process_start_time_seconds", "gauge",
           "Start time of the process since unix epoch in seconds.",
           static_cast<double>(*boot) + static_cast<double>(*start) / ticks);
  }
}

}  // namespace gw::metrics
