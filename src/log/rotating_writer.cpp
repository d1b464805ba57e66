#include "log/rotating_writer.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "metrics/metrics.h"

namespace gw::log {
namespace {

// Lexical clean-up of a slash-separated path (see LogBaseName).
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string_view DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Removes old files (see the file comment): keeps current and the max_files - 1 greatest other
// names the pattern can produce.
void RemoveOldFiles(LogFs* fs, const TimePattern& pattern, const std::string& glob,
                    const std::string& current, size_t max_files) {
  std::vector<std::string> names;
  for (std::string& name : fs->Glob(glob)) {
    if (name == current || !pattern.CanProduce(name)) continue;
    auto regular = fs->IsRegularFile(name);
    if (!regular || !*regular) continue;
    names.push_back(std::move(name));
  }
  size_t keep = max_files > 0 ? max_files - 1 : 0;
  if (names.size() <= keep) return;
  std::sort(names.begin(), names.end());  // byte order: the digits run from year to minute
  for (size_t i = 0; i + keep < names.size(); ++i) (void)fs->Remove(names[i]);
}

}  // namespace

std::string LogBaseName(std::string_view log_path) {
  return CleanPath(std::string(log_path) + "/run.log");
}

Result<std::unique_ptr<RotatingWriter>> RotatingWriter::Create(std::string_view log_path,
                                                               RotatingWriterOptions options) {
  std::string link = LogBaseName(log_path);
  auto pattern = TimePattern::Parse(link + ".%Y%m%d%H%M");
  if (!pattern) return Fail(pattern.error());
  return std::unique_ptr<RotatingWriter>(
      new RotatingWriter(std::move(link), std::move(*pattern), options));
}

RotatingWriter::RotatingWriter(std::string link, TimePattern pattern, RotatingWriterOptions options)
    : link_(std::move(link)),
      pattern_(std::move(pattern)),
      glob_(pattern_.GlobPattern()),
      // Outside the pattern ("run.log_" is not "run.log."), and per process, so that two
      // processes switching at once do not take each other's half-made link.
      temp_link_(link_ + "_symlink." + std::to_string(::getpid())),
      options_(options) {}

RotatingWriter::~RotatingWriter() = default;

void RotatingWriter::Report(std::string_view prefix, const Error& error) {
  std::string msg;
  msg.reserve(prefix.size() + error.Text().size() + 1);
  msg.append(prefix).append(error.Text()).push_back('\n');
  (options_.errors != nullptr ? *options_.errors : static_cast<Output&>(stderr_)).Write(msg);
}

void RotatingWriter::ReportLost(const Error& error) {
  const Clock::MonoTime now = options_.clock->Monotonic();
  if (lost_reported_ && now - last_lost_report_ < kLostReportEvery) {
    ++lost_unreported_;
    return;
  }
  lost_reported_ = true;
  last_lost_report_ = now;
  if (lost_unreported_ == 0) {
    Report("Failed to write to log, ", error);
    return;
  }
  Report("Failed to write to log, ",
         Error(fmt::format("{} ({} more failed writes since the last report)", error.Text(),
                           lost_unreported_)));
  lost_unreported_ = 0;
}

void RotatingWriter::Write(std::string_view line) { WriteAt(line, options_.clock->Now()); }

void RotatingWriter::WriteLines(std::string_view lines, Clock::WallTime first) {
  WriteAt(lines, first);
}

void RotatingWriter::WriteAt(std::string_view line, Clock::WallTime when) {
  std::lock_guard lock(mu_);
  int64_t now = UnixSeconds(options_.clock->Now());
  if (file_ && now != removal_checked_) {
    // Once a second: was the file or its directory removed? Lines written to it could never be
    // read. Close it and open the day's file again (making the directory), as at the first line
    // of a day.
    removal_checked_ = now;
    if (auto removed = options_.fs->IsRemoved(file_.get()); removed && *removed) {
      file_.reset();
      day_begin_ = day_end_ = 0;
    }
  }
  // The day is that of the lines: gathered lines of a day's last second go to that day's file.
  now = UnixSeconds(when);
  if (now < day_begin_ || now >= day_end_) {
    // First line of a day (or after a failure, or the clock went back): work out the file's name.
    std::time_t t = static_cast<std::time_t>(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    std::string name = pattern_.Expand(tm);
    if (name != name_ || !file_) {
      if (!Switch(name, line)) return;
    }
    std::tm begin = tm, end = tm;
    begin.tm_isdst = -1;
    end.tm_isdst = -1;
    end.tm_mday += 1;
    day_begin_ = std::mktime(&begin);
    day_end_ = std::mktime(&end);
    if (day_begin_ == -1 || day_end_ == -1 || now < day_begin_ || now >= day_end_) {
      day_begin_ = day_end_ = 0;  // odd time zone rules: work the name out on every line
    }
  }
  if (auto st = options_.fs->Write(file_.get(), line); !st) {
    CountLost(line);
    ReportLost(Wrap(name_, st.error()));
  }
}

void RotatingWriter::CountLost(std::string_view lines) {
  const auto n = std::count(lines.begin(), lines.end(), '\n');
  for (auto i = n > 0 ? n : 1; i > 0; --i) metrics::Global().CountLogWriteFailure();
}

bool RotatingWriter::Switch(const std::string& name, std::string_view lines) {
  day_begin_ = day_end_ = 0;
  // The last removal must not see the new file as an old one.
  if (removal_.joinable()) removal_.join();
  if (auto st = options_.fs->MakeDirs(std::string(DirName(name))); !st) {
    CountLost(lines);  // the lines that needed the file are lost
    ReportLost(st.error());
    return false;
  }
  auto fd = options_.fs->OpenAppend(name);
  if (!fd) {
    CountLost(lines);
    ReportLost(fd.error());
    return false;
  }
  if (auto st = ReplaceLink(name); !st) Report("failed to rotate: ", st.error());
  file_ = std::move(*fd);
  name_ = name;
  // Also when the link failed: whatever is in the link's way must not stop the removal and let
  // the disk fill.
  StartRemoval();
  return true;
}

Status RotatingWriter::ReplaceLink(const std::string& name) {
  std::string target;
  if (DirName(name) == DirName(link_)) {
    target = BaseName(name);
  } else {
    // A conversion in the directory part puts the file elsewhere: a bare name would dangle.
    std::error_code ec;
    auto absolute = std::filesystem::absolute(name, ec);
    target = ec ? name : absolute.lexically_normal().string();
  }
  auto st = options_.fs->Symlink(target, temp_link_);
  if (!st) {
    // A temporary link left by a switch that died half-way: take its place.
    (void)options_.fs->Remove(temp_link_);
    st = options_.fs->Symlink(target, temp_link_);
    if (!st) return st;
  }
  st = options_.fs->Rename(temp_link_, link_);
  if (!st) (void)options_.fs->Remove(temp_link_);
  return st;
}

void RotatingWriter::StartRemoval() {
  removal_ = std::jthread([this, current = name_] {
    RemoveOldFiles(options_.fs, pattern_, glob_, current, options_.max_files);
  });
}

void RotatingWriter::WaitIdle() {
  // Joined under the lock (the removal takes none), so that no switch meanwhile starts on a new
  // file while this removal still runs.
  std::lock_guard lock(mu_);
  if (removal_.joinable()) removal_.join();
}

}  // namespace gw::log
