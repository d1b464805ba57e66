// The socket pieces that the connection, the dialler and the listener share: errors from errno,
// one bounded wait on a descriptor, socket addresses and their texts, and resolver answers. For
// the files of src/net only; the rest of the daemon speaks in TcpConn, Dial and TcpListener.
//
// Thread-safety: plain functions without state of their own; safe on any thread.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/tcp_conn.h"
#include "utils/error.h"

namespace gw {

// The cause of an operation whose deadline passed: "i/o timeout" (kind kTimeout).
Error TimeoutCause();

// The system error's text with a lower-case first letter ("connection refused"), as it reads in
// the middle of an error text. ETIMEDOUT is a time-out; EMFILE and ENFILE are this host's
// shortage of descriptors (kind kNoDescriptors).
Error ErrnoCause(int errnum);

// Waits until fd is ready for events or the deadline passes; returns the events seen, 0 on
// time-out. EINTR is retried with the time that is left. A failed poll reports the events asked
// for and POLLERR, so that the next I/O call (or a connect's check of SO_ERROR) reports what is
// wrong.
short PollUntil(int fd, short events, Deadline deadline);

// Waits until fd is ready for events or the deadline passes. Returns false on time-out.
bool WaitFd(int fd, short events, Deadline deadline);

// True once a deadline other than kNoDeadline has passed.
bool Passed(Deadline deadline);

// "1.2.3.4:80" or "[::1]:80"; "?" for another family.
std::string FormatSockaddr(const sockaddr_storage& ss);

// The local (peer false) or remote (peer true) address of a socket as FormatSockaddr writes it;
// "?" when the kernel does not tell.
std::string SockName(int fd, bool peer);

// One address to connect to or bind.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// The IPv4 and IPv6 addresses of a resolver answer, each with the given port.
std::vector<SockAddr> CollectAddrs(const addrinfo* res, uint16_t port);

// A failed resolver call as "lookup <host>: <cause>".
Error LookupError(const std::string& host, int rc, int errnum);

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

}  // namespace gw
