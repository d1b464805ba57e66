// A connected TCP socket: the byte stream under the secure connection and the probes.
//
// A TcpConn owns one connected, non-blocking socket. Read and Write wait with a poll(2) bounded by
// the connection's deadlines, and EINTR is retried; ReadNow and WriteNow never wait, for callers
// that run their own poll loop (the probe pass). Deadlines are absolute points of the monotonic
// clock: an operation still waiting when its deadline passes fails with an Error of kind kTimeout,
// "read tcp <local>-><remote>: i/o timeout". A deadline already past makes the next operation
// fail at once; kNoDeadline (the default) waits for ever.
//
// Error texts name the operation and the two ends: "read tcp 127.0.0.1:5->127.0.0.1:6: <cause>",
// "write tcp ...", "close tcp ...". End of stream is EofError() ("EOF").
//
// Connections come from Dial or PendingDial (net/dial.h) and TcpListener (net/tcp_listener.h).
//
// Thread-safety: a TcpConn is used by one thread at a time. Movable and not copyable (it owns a
// descriptor).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "net/byte_stream.h"
#include "utils/error.h"
#include "utils/fd.h"

namespace gw {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

class TcpConn final : public ByteStream {
 public:
  // Takes a connected socket: makes it non-blocking and notes the remote address. Used by
  // TcpListener::Accept.
  explicit TcpConn(UniqueFd fd);
  // Takes a socket that this process made non-blocking and connected to remote: nothing is asked
  // of the kernel (a probe makes one connection each, so each call counts). Used by the dial.
  TcpConn(UniqueFd nonblocking_fd, const sockaddr_storage& remote);
  TcpConn(TcpConn&&) noexcept = default;
  TcpConn& operator=(TcpConn&&) noexcept = default;
  ~TcpConn() override = default;

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<uint8_t> buf) override;
  // Closes the socket. A second Close, or any operation after it, fails with
  // "... use of closed network connection".
  Status Close() override;

  // "host:port" of each end ("[::1]:80" for IPv6). The local address is asked of the kernel the
  // first time it is needed (an error text, this call) and kept; one never needed before Close
  // is "?" from then on, so that a connection that ends well costs no getsockname.
  const std::string& LocalAddr() const;
  const std::string& RemoteAddr() const;  // formatted when first needed

  // Deadlines for reads and writes together, for reads only, for writes only. Fail only on a
  // closed connection.
  Status SetDeadline(Deadline t);
  Status SetReadDeadline(Deadline t);
  Status SetWriteDeadline(Deadline t);

  // One attempt that never waits, for callers that run their own poll loop: returns the bytes
  // moved, 0 when the socket has no room or no bytes just now, or the error Read or Write would
  // give (EofError() at the end of the stream). Deadlines are the caller's business here.
  Result<size_t> ReadNow(std::span<uint8_t> buf);
  Result<size_t> WriteNow(std::span<const uint8_t> buf);
  // The error of an operation whose deadline passed: "<op> tcp <local>-><remote>: i/o timeout".
  Error TimeoutError(std::string_view op) const;

  int fd() const { return fd_.get(); }

 private:
  // Turns on TCP_NODELAY before the second write that sends bytes.
  void BeforeSend();
  Error OpError(std::string_view op, const Error& cause) const;
  Error ClosedError(std::string_view op) const;

  UniqueFd fd_;
  mutable std::string local_;   // empty until asked for
  mutable std::string remote_;  // empty until asked for, when remote_addr_ holds it
  sockaddr_storage remote_addr_{};
  bool sent_ = false;      // a write has sent bytes
  bool no_delay_ = false;  // TCP_NODELAY is set
  Deadline read_deadline_ = kNoDeadline;
  Deadline write_deadline_ = kNoDeadline;
};

}  // namespace gw
