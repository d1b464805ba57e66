// Small files the daemon and its operator commands share in a directory of their own: written
// whole or not at all (a temporary file, fsync, rename, fsync of the directory), read with a
// size cap, and read-modify-write sequences serialised by an advisory lock. Nothing here waits
// on what another user may have put in the directory: opens do not block (a FIFO or a device in
// place of a file is refused, not waited on), files of an untrusted owner are not read, and a
// lock that is taken is waited on only as long as the caller says.
// Thread-safety: the functions keep no state; FileLock holds one descriptor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "utils/clock.h"
#include "utils/error.h"
#include "utils/fd.h"

namespace gw {

// Who a file must belong to before it is read or locked: root, this process's effective user,
// and the one more user named here (none when 0).
struct TrustedOwners {
  uid_t also = 0;
  bool Trusts(uid_t uid) const;
};

// Who a file written as root is given to (the directory's owner, so that the daemon running as
// that user can go on reading and replacing it).
struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Writes content to path atomically with the given mode: a reader sees the old file or the new
// one, never a part. Writers of one path must take turns (the temporary file is <path>.tmp).
// With owner, the new file is given to that user and group before it takes the path. Error:
// "write <path>: <reason>"; the temporary file is removed on failure. A temporary file that is
// not a regular file (a FIFO someone left there) is removed, not waited on: "write <path>:
// <path>.tmp: not a regular file (removed)".
Status WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode,
                           std::optional<FileOwner> owner = std::nullopt);

// The whole file, at most max_bytes; none when there is no file. Error: "<path>: <reason>"
// ("<path>: larger than N bytes", "<path>: not a regular file", "<path>: owned by uid N").
Result<std::optional<std::string>> ReadSmallFile(const std::string& path, size_t max_bytes,
                                                 TrustedOwners owners = {});

// An exclusive flock(2) on a lock file (created with the mode when missing, and given to owner
// when set and the file belongs to root), released when the object goes away.
class FileLock {
 public:
  // Tries the lock until it is free or wait has passed (zero: once). Errors: "lock <path>: held
  // by another process", "lock <path>: not a regular file", "lock <path>: <reason>".
  static Result<FileLock> Take(const std::string& path, mode_t mode, std::chrono::milliseconds wait,
                               std::optional<FileOwner> owner = std::nullopt);

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Whether path is an existing directory this process can create files in; the error says why
// not ("No such file or directory", "not a directory", "not writable: Permission denied").
Status CheckWritableDir(const std::string& path);

}  // namespace gw
