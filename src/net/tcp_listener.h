// A listening TCP socket, for the metrics endpoint, the GA node simulator and tests.
//
// A TcpListener owns one listening socket (non-blocking, close-on-exec). Accept waits with a
// poll(2) bounded by its time-out; AcceptNow never waits, for callers that run their own poll
// loop. Each accepted connection is a TcpConn that the caller owns. Errors read "listen tcp
// <address>: <cause>", "accept tcp <address>: <cause>".
//
// Thread-safety: a TcpListener is used by one thread at a time. Movable and not copyable (it owns
// a descriptor).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "net/tcp_conn.h"
#include "utils/error.h"
#include "utils/fd.h"

namespace gw {

// A listening TCP socket (non-blocking, close-on-exec), for the metrics endpoint, the GA node
// simulator and tests.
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

  // One accept that never waits, for callers that run their own poll loop on fd(): a connection,
  // nullopt when none is queued, or the error ("accept tcp <addr>: too many open files"). A
  // connection reset while it was queued is skipped.
  Result<std::optional<TcpConn>> AcceptNow();

  int fd() const { return fd_.get(); }

  // Stops listening; a later Accept fails.
  Status Close();

 private:
  TcpListener(UniqueFd fd, std::string addr) : fd_(std::move(fd)), addr_(std::move(addr)) {}

  UniqueFd fd_;
  std::string addr_;
};

}  // namespace gw
