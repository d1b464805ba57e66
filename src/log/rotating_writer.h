// The daily log file writer. Lines go to B.YYYYMMDDHHMM, where B is log_path joined with "run.log"
// and the suffix is local midnight of the day the line is written, or for lines the logger gathered
// (WriteLines) the day of their time, so that a day's last lines stay in its file ("%Y%m%d%H%M"
// expanded by strftime rules; the whole of B plus the suffix is the pattern, so a conversion inside
// log_path expands too). The first line of each local day (and the first line after start) switches
// files:
//   1. the file's directory is made (0755) and the file opened for appending (0644, never emptied:
//      a restart on the same day goes on in that day's file). A symbolic link or anything else
//      that is not a regular file at the name is refused, never written through;
//   2. the link B is replaced in one step (a symbolic link to a temporary name, then a rename) so
//      that it names the new file by its bare name;
//   3. on a short-lived background thread, old files are removed: the new file is kept with the
//      6 greatest other regular files whose names the pattern can produce (for the default
//      pattern "run.log." and 12 digits), 7 in all. Other names ("run.log.copy", an archive),
//      symbolic links, directories and the like are neither counted nor removed. Names dated
//      after today (a clock that ran ahead) are kept as the greatest, but never cost today's
//      file. A day without lines leaves a gap, so the kept files may span more than 7 days.
// A data file that is removed while open (by hand, or with its directory) is noticed at the first
// line of the next second (one fstat a second): the file is closed and the day's file opened again,
// making the directory when it is missing. Lines of the second of the removal may be lost.
// A day without lines gets no file. Failures are written on the error output (standard error) and
// never reported to the caller:
//   "Failed to write to log, <error>\n"  the directory or file cannot be made or opened, or is not
//                                        a regular file, or the write fails: the lines of that
//                                        write are lost (each one counted by the metric of failed
//                                        log writes), the next write tries again. At most one such
//                                        line a second (by the clock's monotonic time): the
//                                        failures in between are not reported one by one, and
//                                        the next line counts them, ending "<error> (<n> more
//                                        failed writes since the last report)";
//   "failed to rotate: <error>\n"         the link cannot be made (a directory in its way, say):
//                                        writing goes on in the new file, the old files are
//                                        removed all the same, the link waits for the next switch.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "log/log.h"
#include "log/log_fs.h"
#include "log/time_pattern.h"
#include "utils/clock.h"
#include "utils/fd.h"

namespace gw::log {

// The most often a lost write is reported on the error output.
inline constexpr std::chrono::seconds kLostReportEvery{1};

// log_path joined with "run.log" and cleaned lexically: one separator between elements, "." and
// ".." elements and a trailing separator removed ("/var/log//gw/../x/" -> "/var/log/x/run.log").
std::string LogBaseName(std::string_view log_path);

struct RotatingWriterOptions {
  Clock* clock = &Clock::Real();
  LogFs* fs = &LogFs::Real();  // must outlive the writer
  Output* errors = nullptr;    // where the writer reports its own failures; null: standard error
  size_t max_files = 7;        // files kept, the one being written included
};

// Thread-safety: Write takes the writer's own lock around the name check, the switch and the
// write, so it may be called from any thread. The removal of old files takes no lock.
class RotatingWriter final : public Output {
 public:
  // Fails only when log_path holds a percent sign that starts no known conversion.
  static Result<std::unique_ptr<RotatingWriter>> Create(std::string_view log_path,
                                                        RotatingWriterOptions options = {});
  // Waits for a removal still running.
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;  // owns an open file and a thread
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Files the lines by the writer's clock (Write) or by the time given (WriteLines, for lines
  // the logger gathered: the time of the first of them).
  void Write(std::string_view lines) override;
  void WriteLines(std::string_view lines, Clock::WallTime first) override;

  // Waits until the removal of old files started by the last switch has finished.
  void WaitIdle();

  // The link name B and the file pattern B + ".%Y%m%d%H%M".
  const std::string& link_name() const { return link_; }
  const TimePattern& pattern() const { return pattern_; }

 private:
  RotatingWriter(std::string link, TimePattern pattern, RotatingWriterOptions options);

  void WriteAt(std::string_view lines, Clock::WallTime when);
  void Report(std::string_view prefix, const Error& error);
  // Reports a write whose lines were lost, at most once per kLostReportEvery (see above).
  void ReportLost(const Error& error);
  // Counts each of the lines as a failed log write (the metric counts lines).
  static void CountLost(std::string_view lines);
  // Opens name and makes it current; false (reported, the lines counted as lost) when it cannot
  // be made or opened.
  bool Switch(const std::string& name, std::string_view lines);
  Status ReplaceLink(const std::string& name);
  void StartRemoval();

  const std::string link_;
  const TimePattern pattern_;
  const std::string glob_;       // the pattern with conversions as wildcards
  const std::string temp_link_;  // the switch's temporary name for the new link
  const RotatingWriterOptions options_;
  FdOutput stderr_{2};

  std::mutex mu_;  // guards every member below
  UniqueFd file_;
  std::string name_;             // the name of file_
  int64_t day_begin_ = 0;        // [day_begin_, day_end_): Unix seconds that name name_; empty when
  int64_t day_end_ = 0;          // the current day's file is not open
  int64_t removal_checked_ = 0;  // the Unix second in which file_ was last checked for removal
  bool lost_reported_ = false;   // a lost write was reported, at last_lost_report_
  Clock::MonoTime last_lost_report_{};
  uint64_t lost_unreported_ = 0;  // lost writes since then, not reported yet
  std::jthread removal_;          // the last removal of old files
};

}  // namespace gw::log
