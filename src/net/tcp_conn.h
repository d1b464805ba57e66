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

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/byte_stream.h"
#include "utils/error.h"
#include "utils/fd.h"

struct addrinfo;

namespace gw {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

class TcpConn final : public ByteStream {
 public:
  // Takes a connected socket: makes it non-blocking and notes both addresses. Used by Dial and
  // TcpListener::Accept.
  explicit TcpConn(UniqueFd fd);
  // Takes a socket that this process made non-blocking and connected to remote: only the local
  // address is asked of the kernel (a probe makes one connection each, so each call counts).
  TcpConn(UniqueFd nonblocking_fd, const sockaddr_storage& remote);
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

  // One attempt that never waits, for callers that run their own poll loop: returns the bytes
  // moved, 0 when the socket has no room or no bytes just now, or the error Read or Write would
  // give (EofError() at the end of the stream). Deadlines are the caller's business here.
  Result<size_t> ReadNow(std::span<uint8_t> buf);
  Result<size_t> WriteNow(std::span<const uint8_t> buf);
  // The error of an operation whose deadline passed: "<op> tcp <local>-><remote>: i/o timeout".
  Error TimeoutError(std::string_view op) const;

  int fd() const { return fd_.get(); }

 private:
  // No delay for small writes, and the local address noted.
  void SetUp();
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
//
// Host names are resolved on helper threads, because the system resolver only blocks; at most
// kMaxLookups of them run at once in the process. A dial that needs a lookup beyond that fails at
// once with "dial tcp: lookup <host>: too many lookups in flight (4)"; one whose helper thread
// cannot start fails with "dial tcp: lookup <host>: start resolver thread: <cause>". A lookup whose
// dial timed out still holds its place until the resolver answers.
//
// When this process or the system is out of descriptors (EMFILE, ENFILE), the dial ends at once
// without trying further addresses, with an error of kind kNoDescriptors: "dial tcp
// 127.0.0.1:5: socket: too many open files", or "dial tcp: lookup <host>: eventfd: too many open
// files" for a lookup.
Result<TcpConn> Dial(std::string_view address, std::chrono::nanoseconds timeout);

inline constexpr int kMaxLookups = 4;

// Dial taken apart for a caller that drives many dials from one poll loop: construction starts
// the dial and never blocks; while !Done(), the caller waits until WaitFd() is ready for
// WaitEvents() or WakeAt() passes, then calls Advance with the events it saw (0 when woken by the
// time). WaitFd() may change after each Advance (a lookup's wake-up descriptor, then one socket
// per address tried); Serial() changes with it, so a caller can tell a new descriptor from a
// number the kernel reused. Dial is this with a loop of its own: the outcome and its texts are the
// same. Movable; destroying an unfinished dial abandons it (a lookup's thread finishes alone).
class PendingDial {
 public:
  PendingDial(std::string_view address, std::chrono::nanoseconds timeout);
  PendingDial(PendingDial&&) noexcept;
  PendingDial& operator=(PendingDial&&) noexcept;
  ~PendingDial();

  bool Done() const { return result_.has_value(); }
  int WaitFd() const;
  short WaitEvents() const { return wait_events_; }
  Deadline WakeAt() const;
  uint32_t Serial() const { return serial_; }
  // True while the dial waits for a host name lookup (WaitFd is then the lookup's, not a socket).
  bool Looking() const { return lookup_ != nullptr; }
  void Advance(short revents);
  // The outcome, once Done(); call once.
  Result<TcpConn> Take();

  // Details of the implementation, named here for its helpers.
  struct Lookup;
  struct SockAddr {
    sockaddr_storage ss{};
    socklen_t len = 0;
  };

 private:
  void StartAttempts();
  void Finish(Result<TcpConn> r);
  void FailAttempt(const Error& cause);

  std::string address_;
  std::string host_;
  uint16_t port_ = 0;
  Deadline deadline_;
  std::shared_ptr<Lookup> lookup_;
  std::vector<SockAddr> addrs_;
  size_t next_ = 0;
  UniqueFd fd_;  // the attempt in progress
  Deadline attempt_deadline_ = kNoDeadline;
  short wait_events_ = 0;
  uint32_t serial_ = 0;
  std::optional<Error> first_error_;
  std::optional<Result<TcpConn>> result_;
};

// The resolver call that lookups make: getaddrinfo unless a test replaces it (nullptr restores
// it). For tests that hold a lookup blocked; set it while no dial is in progress.
using LookupFunc = int (*)(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res);
void SetLookupForTesting(LookupFunc f);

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
