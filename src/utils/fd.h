// File descriptors: an owning type, and the one loop that writes a whole buffer to one.
#pragma once

#include <unistd.h>

#include <string_view>
#include <utility>

namespace gw {

// An owning file descriptor: closed when it goes out of scope. Movable, not copyable.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;  // two owners would close one descriptor twice
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (ignoring the result) and takes fd.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Writes all of data to fd: a write(2) interrupted by a signal (EINTR) is made again, and after a
// partial write the rest follows. Returns 0 once every byte is written, else the errno of the
// write that failed (EIO when write(2) took nothing and gave no error), with the bytes before it
// written. A non-blocking descriptor that is full fails with EAGAIN; a pipe whose reader is gone
// raises SIGPIPE unless it is blocked or ignored.
// Async-signal-safe (no allocation, no lock): a signal handler may call it (it may change errno).
int WriteAll(int fd, std::string_view data) noexcept;

}  // namespace gw
