/*
 * Takes an address text through the resolver to a bound, listening socket, then hands out the
 * connections queued on it. Accept and AcceptNow run the same accept4 loop and differ when the
 * queue is empty: one waits in WaitFd, the other returns an empty optional. Close empties fd_,
 * which both test first, while addr_ stays for the error texts.
 */
#include "net/tcp_listener.h"

#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <utility>

#include "net/socket_ops.h"
#include "utils/addr.h"

namespace gw {

namespace {

using SteadyClock = std::chrono::steady_clock;

}  // namespace

Result<TcpListener> TcpListener::Listen(std::string_view address) {
  const std::string context = fmt::format("listen tcp {}", address);
  auto hp = ParseEndpoint(address);
  if (!hp) return Fail(Wrap(context, hp.error()));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // The node and the service may not both be null, so "0" stands in for the service and
  // CollectAddrs puts in the real port. A null node with AI_PASSIVE gives the wildcard address.
  const int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), "0", &hints, &res);
  if (rc != 0) return Fail(Wrap(context, LookupError(hp->host, rc, errno)));
  AddrInfoPtr owned(res);
  const auto addrs = CollectAddrs(res, hp->port);
  if (addrs.empty()) return Fail(Wrap(context, Error("no suitable address")));
  // Only the first address is bound, even if the host has both an IPv4 and an IPv6 one.
  const SockAddr& a = addrs.front();

  // Non-blocking matters to Accept: a blocking accept4 would ignore its time-out.
  UniqueFd fd(::socket(a.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return Fail(Wrap(context, Wrap("socket", ErrnoCause(errno))));
  // Must be set before bind; it lets a restarted process bind the port while old connections are
  // still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a.ss), a.len) != 0) {
    return Fail(Wrap(context, Wrap("bind", ErrnoCause(errno))));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return Fail(Wrap(context, Wrap("listen", ErrnoCause(errno))));
  }
  // Asked after bind, when the kernel has replaced port 0 by a real one.
  std::string bound = SockName(fd.get(), false);
  return TcpListener(std::move(fd), std::move(bound));
}

Result<TcpConn> TcpListener::Accept(std::optional<std::chrono::nanoseconds> timeout) {
  const std::string context = fmt::format("accept tcp {}", addr_);
  if (!fd_) return Fail(Wrap(context, Error("use of closed network connection")));
  // Fixed once, so interrupted or aborted accepts do not extend the wait. A timeout of zero still
  // takes a connection that is already queued, because accept4 runs before the wait.
  const Deadline deadline = timeout ? SteadyClock::now() + *timeout : kNoDeadline;
  for (;;) {
    // On Linux the new socket does not inherit these flags from the listening one.
    const int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) return TcpConn(UniqueFd(c));
    // A connection that was reset while queued is not this listener's failure: wait for the next.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Wrap(context, ErrnoCause(errno)));
    // Readiness is only a hint, as the connection may be gone by the next accept4; that call then
    // waits again.
    if (!WaitFd(fd_.get(), POLLIN, deadline)) return Fail(Wrap(context, TimeoutCause()));
  }
}

Result<std::optional<TcpConn>> TcpListener::AcceptNow() {
  if (!fd_) {
    return Fail(
        Wrap(fmt::format("accept tcp {}", addr_), Error("use of closed network connection")));
  }
  for (;;) {
    const int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) return std::optional<TcpConn>(TcpConn(UniqueFd(c)));
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // An empty queue is a success with no value, distinct from the error below.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<TcpConn>();
    return Fail(Wrap(fmt::format("accept tcp {}", addr_), ErrnoCause(errno)));
  }
}

Status TcpListener::Close() {
  if (!fd_)
    return Fail(
        Wrap(fmt::format("close tcp {}", addr_), Error("use of closed network connection")));
  // Closes the descriptor without reporting a close error; a second Close fails the check above.
  fd_.reset();
  return {};
}

}  // namespace gw
