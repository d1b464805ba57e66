// Small files the daemon and its operator commands share in a directory of their own: written
// whole or not at all (a temporary file, fsync, rename, fsync of the directory), read with a
// size cap, and read-modify-write sequences serialised by an advisory lock.
// Thread-safety: the functions keep no state; FileLock holds one descriptor.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "utils/clock.h"
#include "utils/error.h"
#include "utils/fd.h"

namespace gw {

// Writes content to path atomically with the given mode: a reader sees the old file or the new
// one, never a part. Writers of one path must take turns (the temporary file is <path>.tmp). Error: "write <path>: <reason>"; the temporary file is removed on failure.
Status WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode);

// The whole file, at most max_bytes; none when there is no file. Error: "<path>: <reason>"
// ("<path>: larger than N bytes").
Result<std::optional<std::string>> ReadSmallFile(const std::string& path, size_t max_bytes);

// An exclusive flock(2) on a lock file (created with the mode when missing), released when the
// object goes away. Error: "lock <path>: <reason>".
class FileLock {
 public:
  static Result<FileLock> Take(const std::string& path, mode_t mode);

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Whether path is an existing directory this process can create files in; the error says why
// not ("No such file or directory", "not a directory", "not writable: Permission denied").
Status CheckWritableDir(const std::string& path);

// A wall-clock time as local "YYYY-MM-DD HH:MM:SS".
std::string LocalTimeText(Clock::WallTime t);

}  // namespace gw
