/*
 * Gives a non-blocking socket blocking reads and writes: each pass checks the deadline, tries the
 * kernel call, and waits in WaitFd only when the call would block. ReadNow and WriteNow make the
 * same calls but return 0 instead of waiting. An empty fd_ is the closed state, which the I/O
 * calls, the deadline setters and Close test first. Failures other than end of stream pass through
 * OpError, which may fetch and cache the address texts on the way.
 */
#include "net/tcp_conn.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "net/socket_ops.h"

namespace gw {

TcpConn::TcpConn(UniqueFd fd) : fd_(std::move(fd)) {
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  // A socket that is already non-blocking, as accept4 with SOCK_NONBLOCK gives, costs no second
  // fcntl.
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  // SockName gives at least "?", so remote_ is not empty here and RemoteAddr does not fall back on
  // the zeroed remote_addr_.
  remote_ = SockName(fd_.get(), true);
}

TcpConn::TcpConn(UniqueFd nonblocking_fd, const sockaddr_storage& remote)
    : fd_(std::move(nonblocking_fd)), remote_addr_(remote) {}

const std::string& TcpConn::RemoteAddr() const {
  if (remote_.empty()) remote_ = FormatSockaddr(remote_addr_);
  return remote_;
}

const std::string& TcpConn::LocalAddr() const {
  if (local_.empty()) local_ = fd_ ? SockName(fd_.get(), false) : "?";
  return local_;
}

void TcpConn::BeforeSend() {
  if (sent_ && !no_delay_) {
    // Packets leave in one write each; do not hold them back waiting for more. Only a write that
    // follows another can be held back (the first has no unacknowledged data before it), so a
    // connection that writes once, as a probe does, never needs the option.
    const int one = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    no_delay_ = true;
  }
}

// The cause is built from errno before this runs, so a getsockname made by LocalAddr cannot change
// the error reported.
Error TcpConn::OpError(std::string_view op, const Error& cause) const {
  return Wrap(fmt::format("{} tcp {}->{}", op, LocalAddr(), RemoteAddr()), cause);
}

Error TcpConn::ClosedError(std::string_view op) const {
  return OpError(op, Error("use of closed network connection"));
}

Result<size_t> TcpConn::Read(std::span<uint8_t> buf) {
  if (!fd_) return Fail(ClosedError("read"));
  // recv with a length of 0 can return 0, which would be taken for the end of the stream below.
  if (buf.empty()) return 0;
  for (;;) {
    // Tested before each recv, so a past deadline fails the read even when bytes are queued.
    if (Passed(read_deadline_)) return Fail(OpError("read", TimeoutCause()));
    const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Fail(EofError());
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitFd(fd_.get(), POLLIN, read_deadline_)) {
        return Fail(OpError("read", TimeoutCause()));
      }
      continue;
    }
    return Fail(OpError("read", ErrnoCause(errno)));
  }
}

// Sends the whole buffer or fails: of 10 bytes, if send takes 6, the next pass sends 4 from offset
// 6. A failure carries no count, so the caller cannot tell how much went out. An empty buffer
// returns 0 without a send.
Result<size_t> TcpConn::Write(std::span<uint8_t> buf) {
  if (!fd_) return Fail(ClosedError("write"));
  size_t done = 0;
  while (done < buf.size()) {
    if (Passed(write_deadline_)) return Fail(OpError("write", TimeoutCause()));
    BeforeSend();
    // MSG_NOSIGNAL: a peer that went away gives EPIPE here rather than killing the process.
    const ssize_t n = ::send(fd_.get(), buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      // Set per send, not per Write: the second pass of one long Write already turns on
      // TCP_NODELAY.
      sent_ = sent_ || n > 0;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitFd(fd_.get(), POLLOUT, write_deadline_)) {
        return Fail(OpError("write", TimeoutCause()));
      }
      continue;
    }
    return Fail(OpError("write", ErrnoCause(errno)));
  }
  return done;
}

Status TcpConn::Close() {
  // The release below empties fd_ before the outcome of close is known, so the connection counts
  // as closed even if close fails.
  if (!fd_) return Fail(ClosedError("close"));
  if (local_.empty()) local_ = "?";  // never asked for while open: unknown from now on
  // On Linux the descriptor is released even when close reports EINTR: never retry it.
  if (::close(fd_.release()) != 0 && errno != EINTR) {
    return Fail(OpError("close", ErrnoCause(errno)));
  }
  return {};
}

Status TcpConn::SetDeadline(Deadline t) {
  if (!fd_) return Fail(ClosedError("set"));
  // A time-out leaves the socket open, so moving the deadline forward lets the caller try again.
  read_deadline_ = write_deadline_ = t;
  return {};
}

Status TcpConn::SetReadDeadline(Deadline t) {
  if (!fd_) return Fail(ClosedError("set"));
  read_deadline_ = t;
  return {};
}

Status TcpConn::SetWriteDeadline(Deadline t) {
  if (!fd_) return Fail(ClosedError("set"));
  write_deadline_ = t;
  return {};
}

Result<size_t> TcpConn::ReadNow(std::span<uint8_t> buf) {
  if (!fd_) return Fail(ClosedError("read"));
  if (buf.empty()) return 0;
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Fail(EofError());
    if (errno == EINTR) continue;
    // 0 is free to mean "nothing now", since the end of the stream is an error here.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return Fail(OpError("read", ErrnoCause(errno)));
  }
}

// May take only part of buf: with room for 6 of 10 bytes it returns 6, and the caller must keep
// the other 4 for its next try.
Result<size_t> TcpConn::WriteNow(std::span<const uint8_t> buf) {
  if (!fd_) return Fail(ClosedError("write"));
  // Once is enough, outside the loop: a send that is repeated after EINTR has moved no bytes.
  BeforeSend();
  for (;;) {
    const ssize_t n = ::send(fd_.get(), buf.data(), buf.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      sent_ = sent_ || n > 0;
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return Fail(OpError("write", ErrnoCause(errno)));
  }
}

Error TcpConn::TimeoutError(std::string_view op) const { return OpError(op, TimeoutCause()); }

}  // namespace gw
