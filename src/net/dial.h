// Outgoing TCP connections: the blocking Dial, PendingDial for callers that drive many dials from
// one poll loop (the probe pass), and the bounded host name lookup that both use.
//
// Ownership: a dial owns its socket until it hands it over in a TcpConn. A host name lookup runs
// on a detached helper thread and shares one record with its dial; whoever leaves last frees it.
//
// Thread-safety: a PendingDial is used by one thread at a time; Dial may run on any thread. The
// bound on lookups (kMaxLookups) holds for the whole process.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/socket_ops.h"
#include "net/tcp_conn.h"
#include "utils/error.h"
#include "utils/fd.h"

struct addrinfo;

namespace gw {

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
// per address tried): ask for it before each wait. Dial is this with a loop of its own: the
// outcome and its texts are the same. Movable; destroying an unfinished dial abandons it (a
// lookup's thread finishes alone).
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
  void Advance(short revents);
  // The outcome, once Done(); call once.
  Result<TcpConn> Take();

  // One host name lookup in flight; defined with the dial, named here for its helpers.
  struct Lookup;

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
  std::optional<Error> first_error_;
  std::optional<Result<TcpConn>> result_;
};

// The resolver call that lookups make: getaddrinfo unless a test replaces it (nullptr restores
// it). For tests that hold a lookup blocked; set it while no dial is in progress.
using LookupFunc = int (*)(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res);
void SetLookupForTesting(LookupFunc f);

}  // namespace gw
