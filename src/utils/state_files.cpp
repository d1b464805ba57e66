#include "utils/state_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>

namespace gw {
namespace {

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A descriptor of path opened without waiting (a FIFO, a device or a link is never waited on
// or followed): fd, or the errno of the open (err), or not_regular.
struct Opened {
  UniqueFd fd;
  int err = 0;
  bool not_regular = false;
  std::string Reason() const { return not_regular ? "not a regular file" : ErrnoText(err); }
};

Opened OpenRegular(const std::string& path, int flags, mode_t mode = 0) {
  Opened o;
  o.fd.reset(::open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode));
  struct stat st {};
  if (!o.fd) {
    o.err = errno;
    // A FIFO without a reader refuses a non-blocking writer with ENXIO: say what it is.
    o.not_regular = ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
    return o;
  }
  if (::fstat(o.fd.get(), &st) != 0) {
    o.err = errno;
    o.fd.reset();
  } else if (!S_ISREG(st.st_mode)) {
    o.not_regular = true;
    o.fd.reset();
  } else {
    // Nothing waits on a regular file anyway; the flag goes so that no later call is cut short.
    ::fcntl(o.fd.get(), F_SETFL, ::fcntl(o.fd.get(), F_GETFL) & ~O_NONBLOCK);
  }
  return o;
}

}  // namespace

bool TrustedOwners::Trusts(uid_t uid) const {
  return uid == 0 || uid == ::geteuid() || (also != 0 && uid == also);
}

Status WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode,
                           std::optional<FileOwner> owner) {
  // One temporary name per file: its writers take turns (one daemon writes its state; the mutes
  // file is written under its lock), and a file left by a crash is reused, not piled up.
  const std::string tmp = path + ".tmp";
  auto fail = [&](std::string_view what, int err) {
    ::unlink(tmp.c_str());
    return Fail(fmt::format("write {}: {}: {}", path, what, ErrnoText(err)));
  };
  Opened o = OpenRegular(tmp, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (o.not_regular) {
    // Whatever it is, it is in the way of every later write: the directory is ours to tidy.
    ::unlink(tmp.c_str());
    return Fail(fmt::format("write {}: {}: not a regular file (removed)", path, tmp));
  }
  if (!o.fd) return Fail(fmt::format("write {}: create {}: {}", path, tmp, o.Reason()));
  UniqueFd* fd = &o.fd;
  // The umask may have taken bits the file must keep, or left some it must not have.
  if (::fchmod(fd->get(), mode) != 0) return fail("chmod", errno);
  if (owner && ::fchown(fd->get(), owner->uid, owner->gid) != 0) return fail("chown", errno);
  if (int err = WriteAll(fd->get(), content); err != 0) return fail("write", err);
  if (::fsync(fd->get()) != 0) return fail("fsync", errno);
  if (::close(fd->release()) != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  // The rename itself is made durable by the directory's fsync; a failure there loses nothing
  // that a reader could see, so it is not an error.
  if (UniqueFd dir(::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
    ::fsync(dir.get());
  }
  return {};
}

Result<std::optional<std::string>> ReadSmallFile(const std::string& path, size_t max_bytes,
                                                 TrustedOwners owners) {
  Opened o = OpenRegular(path, O_RDONLY);
  if (!o.fd) {
    if (o.err == ENOENT) return std::optional<std::string>();
    return Fail(fmt::format("{}: {}", path, o.Reason()));
  }
  UniqueFd* fd = &o.fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(fmt::format("{}: {}", path, ErrnoText(errno)));
  if (!owners.Trusts(st.st_uid)) return Fail(fmt::format("{}: owned by uid {}", path, st.st_uid));
  if (st.st_size > 0 && static_cast<size_t>(st.st_size) > max_bytes) {
    return Fail(fmt::format("{}: larger than {} bytes", path, max_bytes));
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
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

Result<FileLock> FileLock::Take(const std::string& path, mode_t mode,
                                std::chrono::milliseconds wait, std::optional<FileOwner> owner) {
  Opened o = OpenRegular(path, O_RDWR | O_CREAT, mode);
  if (!o.fd) return Fail(fmt::format("lock {}: {}", path, o.Reason()));
  UniqueFd* fd = &o.fd;
  struct stat st {};
  if (owner && ::fstat(fd->get(), &st) == 0 && st.st_uid == 0 && owner->uid != 0) {
    // Made by root: given to the directory's owner, or the daemon could not take it again.
    if (::fchown(fd->get(), owner->uid, owner->gid) != 0) {
      return Fail(fmt::format("lock {}: chown: {}", path, ErrnoText(errno)));
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(*fd));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Fail(fmt::format("lock {}: {}", path, ErrnoText(errno)));
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(fmt::format("lock {}: held by another process", path));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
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

}  // namespace gw
