// TCP connections and listeners over Linux sockets: the project's only socket code.
//
// A TcpConn owns one connected, non-blocking socket; every wait is a poll(2) bounded by the
// connection's deadlines, and EINTR is retried. Deadlines are absolute points of the monotonic
// clock: an operation still waiting when its deadline passes fails with an Error of kind kTimeout,
// "read tcp <local>-><remote>: i/o timeout". A deadline already past makes the next operation
// fail at once; kNoDeadline (the default) waits for ever.
//
// Error texts name the operation and the two ends: "read tcp 127.0.0.1:5->127.0.0.1:6: <cause>",
// "write tcp ...", "close tcp ...". End of stream is EofError() ("EOF").
//
// Thread-safety: a TcpConn or TcpListener is used by one thread at a time. Both are movable and
// not copyable (they own a descriptor).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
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
  // Takes a connected socket: makes it non-blocking and notes both addresses. Used by Dial and
  // TcpListener::Accept.
  explicit TcpConn(UniqueFd fd);
  TcpConn(TcpConn&&) noexcept = default;
  TcpConn& operator=(TcpConn&&) noexcept = default;
  ~TcpConn() override = default;

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<uint8_t> buf) override;
  // Closes the socket. A second Close, or any operation after it, fails with
  // "... use of closed network connection".
  Status Close() override;

  // "host:port" of each end ("[::1]:80" for IPv6), fixed when the connection was made.
  const std::string& LocalAddr() const { return local_; }
  const std::string& RemoteAddr() const { return remote_; }

  // Deadlines for reads and writes together, for reads only, for writes only. Fail only on a
  // closed connection.
  Status SetDeadline(Deadline t);
  Status SetReadDeadline(Deadline t);
  Status SetWriteDeadline(Deadline t);

  int fd() const { return fd_.get(); }

 private:
  Error OpError(std::string_view op, const Error& cause) const;
  Error ClosedError(std::string_view op) const;

  UniqueFd fd_;
  std::string local_;
  std::string remote_;
  Deadline read_deadline_ = kNoDeadline;
  Deadline write_deadline_ = kNoDeadline;
};

// Connects to "host:port" within timeout: host names are resolved inside the time-out (numeric
// IPv4 and IPv6 addresses need no resolver), and each resolved address is tried in turn until one
// connects. A zero or negative timeout sets no limit of its own. Errors: "dial tcp 127.0.0.1:1:
// connect: connection refused", "dial tcp 10.255.255.1:9: i/o timeout" (kind kTimeout), "dial tcp:
// lookup <host>: <cause>", "dial tcp: address <addr>: missing port in address".
Result<TcpConn> Dial(std::string_view address, std::chrono::nanoseconds timeout);

// A listening TCP socket, for the GA node simulator and tests.
class TcpListener {
 public:
  // Listens on "host:port" (port 0 picks a free port; an empty host means every address).
  static Result<TcpListener> Listen(std::string_view address);

  TcpListener(TcpListener&&) noexcept = default;
  TcpListener& operator=(TcpListener&&) noexcept = default;

  // The bound "host:port", with the real port when 0 was asked for.
  const std::string& Addr() const { return addr_; }

  // Waits for one connection, for ever or at most timeout; a time-out fails with
  // "accept tcp <addr>: i/o timeout" (kind kTimeout).
  Result<TcpConn> Accept(std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

  // Stops listening; a later Accept fails.
  Status Close();

 private:
  TcpListener(UniqueFd fd, std::string addr) : fd_(std::move(fd)), addr_(std::move(addr)) {}

  UniqueFd fd_;
  std::string addr_;
};

}  // namespace gw
