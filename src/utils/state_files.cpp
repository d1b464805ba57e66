#include "utils/state_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace gw {
namespace {

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Status WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode) {
  // One temporary name per file: its writers take turns (one daemon writes its state; the mutes
  // file is written under its lock), and a file left by a crash is reused, not piled up.
  const std::string tmp = path + ".tmp";
  auto fail = [&](std::string_view what, int err) {
    ::unlink(tmp.c_str());
    return Fail(fmt::format("write {}: {}: {}", path, what, ErrnoText(err)));
  };
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return Fail(fmt::format("write {}: create {}: {}", path, tmp, ErrnoText(errno)));
  // The umask may have taken bits the file must keep, or left some it must not have.
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
  if (int err = WriteAll(fd.get(), content); err != 0) return fail("write", err);
  if (::fsync(fd.get()) != 0) return fail("fsync", errno);
  if (::close(fd.release()) != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  // The rename itself is made durable by the directory's fsync; a failure there loses nothing
  // that a reader could see, so it is not an error.
  if (UniqueFd dir(::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
    ::fsync(dir.get());
  }
  return {};
}

Result<std::optional<std::string>> ReadSmallFile(const std::string& path, size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(fmt::format("{}: {}", path, ErrnoText(errno)));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("{}: {}", path, ErrnoText(errno)));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      return Fail(fmt::format("{}: larger than {} bytes", path, max_bytes));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

Result<FileLock> FileLock::Take(const std::string& path, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return Fail(fmt::format("lock {}: {}", path, ErrnoText(errno)));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(fmt::format("lock {}: {}", path, ErrnoText(errno)));
  }
  return FileLock(std::move(fd));
}

Status CheckWritableDir(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return Fail("not a directory");
  if (::access(path.c_str(), W_OK | X_OK) != 0) {
    return Fail(fmt::format("not writable: {}", ErrnoText(errno)));
  }
  return {};
}

std::string LocalTimeText(Clock::WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace gw
