/*
 * Carries out the log writer's file operations with plain POSIX calls and turns failures into
 * errors that name the call. One stateless object serves the whole process: OpenAppend hands the
 * open file to its caller, which later passes the bare descriptor back to Write and IsRemoved.
 * Glob is the exception in error handling, since its failure looks the same as no match.
 */
#include "log/log_fs.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace gw::log {
namespace {

// stat follows symbolic links, so a link to a directory counts as one; a path whose status cannot
// be read counts as none.
bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class RealLogFs final : public LogFs {
 public:
  // Works from the top down by recursion: for "/a/b/c" with only "/a" present, the call for "/a/b"
  // makes b first, then this one makes c. Parents already made stay when a later step fails.
  Status MakeDirs(const std::string& dir) override {
    if (dir.empty() || IsDirectory(dir)) return {};
    // Trailing slashes are skipped to find the real parent: for "/a/b//", end is 3 and slash 2,
    // which gives "/a".
    size_t end = dir.find_last_not_of('/');
    if (end == std::string::npos) return {};  // "/" itself
    size_t slash = dir.find_last_of('/', end);
    if (slash != std::string::npos && slash > 0) {
      if (auto st = MakeDirs(dir.substr(0, slash)); !st) return st;
    }
    if (::mkdir(dir.c_str(), 0755) != 0) {
      // Saved at once, because the stat in IsDirectory may overwrite errno.
      int err = errno;
      if (IsDirectory(dir)) return {};  // made meanwhile by another thread or process
      return Fail(ErrnoError("mkdir " + dir, err));
    }
    return {};
  }

  Result<UniqueFd> OpenAppend(const std::string& path) override {
    // O_NONBLOCK: a FIFO planted at the name fails or opens at once instead of blocking the
    // logger; it is refused below with anything else that is not a regular file.
    UniqueFd fd(::open(path.c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
    if (!fd) return Fail(ErrnoError("open " + path));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("fstat " + path));
    if (!S_ISREG(st.st_mode)) return Fail("open " + path + ": not a regular file");
    // F_SETFL replaces the status flags as a set, so they are read first; writing 0 instead would
    // also drop O_APPEND.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return Fail(ErrnoError("fcntl " + path));
    }
    return fd;
  }

  Status Write(int fd, std::string_view data) override {
    if (int err = WriteAll(fd, data); err != 0) return Fail(ErrnoError("write", err));
    return {};
  }

  Status Symlink(const std::string& target, const std::string& link) override {
    if (::symlink(target.c_str(), link.c_str()) != 0) {
      return Fail(ErrnoError("symlink " + target + " " + link));
    }
    return {};
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Fail(ErrnoError("rename " + from + " " + to));
    }
    return {};
  }

  Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return Fail(ErrnoError("remove " + path));
    return {};
  }

  std::vector<std::string> Glob(const std::string& pattern) override {
    glob_t g{};
    std::vector<std::string> out;
    if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
    return out;
  }

  Result<bool> IsRegularFile(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Fail(ErrnoError("lstat " + path));
    return S_ISREG(st.st_mode);
  }

  Result<bool> IsRemoved(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail(ErrnoError("fstat"));
    // A renamed file keeps its link count, so a file that was only moved does not count as
    // removed.
    return st.st_nlink == 0;
  }
};

}  // namespace

LogFs& LogFs::Real() {
  static RealLogFs fs;
  return fs;
}

}  // namespace gw::log
