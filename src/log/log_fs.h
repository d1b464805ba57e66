// The file-system calls of the rotating log writer, behind one narrow interface so that tests can
// put faults where the real file system gives none (and so that the rest of the writer speaks in
// the project's own types). Error texts name the call and the path, then the system's error:
// "open /var/log/gw/run.log.202603070000: Permission denied".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/fd.h"

namespace gw::log {

// Thread-safety: the real implementation is stateless and safe from any thread; fakes must be too,
// as old files are removed on a background thread.
class LogFs {
 public:
  virtual ~LogFs() = default;

  // Creates dir and its missing parents with mode 0755 (less the umask); an existing directory is
  // success, anything else in the way is an error.
  virtual Status MakeDirs(const std::string& dir) = 0;
  // Opens path for appending, creating it with mode 0644 (less the umask); never truncates.
  // Refuses a symbolic link ("...: Too many levels of symbolic links") and anything else that is
  // not a regular file ("open <path>: not a regular file"), so that a name planted in the log
  // directory cannot send lines elsewhere.
  virtual Result<UniqueFd> OpenAppend(const std::string& path) = 0;
  // Writes all of data with one write(2) where the kernel takes it whole.
  virtual Status Write(int fd, std::string_view data) = 0;
  virtual Status Symlink(const std::string& target, const std::string& link) = 0;
  // Replaces `to` atomically.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  virtual Status Remove(const std::string& path) = 0;
  // The paths matching a glob(3) pattern, in no particular order; none on any failure.
  virtual std::vector<std::string> Glob(const std::string& pattern) = 0;
  // Whether path is itself a regular file (not a symbolic link to one); an error when its status
  // cannot be read.
  virtual Result<bool> IsRegularFile(const std::string& path) = 0;
  // Whether the open file fd has lost its last name (the file or its directory was removed);
  // an error when its status cannot be read.
  virtual Result<bool> IsRemoved(int fd) = 0;

  // The real file system.
  static LogFs& Real();
};

}  // namespace gw::log
