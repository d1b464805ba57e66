#include "net/tcp_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace gw {

namespace {

using SteadyClock = std::chrono::steady_clock;

Error TimeoutCause() { return Error("i/o timeout", Error::Kind::kTimeout); }

// The system error's text with a lower-case first letter ("connection refused"), as it reads in
// the middle of an error text.
Error ErrnoCause(int errnum) {
  std::string text = ErrnoText(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return Error(std::move(text), errnum == ETIMEDOUT ? Error::Kind::kTimeout : Error::Kind::kOther);
}

// Waits until fd is ready for events or the deadline passes. Returns false on time-out. EINTR is
// retried with the time that is left.
bool WaitFd(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    timespec ts{};
    timespec* tsp = nullptr;
    if (deadline != kNoDeadline) {
      const auto left = deadline - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) return false;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      tsp = &ts;
    }
    const int r = ::ppoll(&p, 1, tsp, nullptr);
    if (r > 0) return true;  // ready, or an error/hang-up that the next call reports
    if (r < 0 && errno != EINTR) return true;  // let the I/O call report what is wrong
  }
}

bool Passed(Deadline deadline) { return deadline != kNoDeadline && SteadyClock::now() >= deadline; }

// "1.2.3.4:80" or "[::1]:80".
std::string FormatSockaddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &sin.sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(sin.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &sin6.sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(sin6.sin6_port));
  }
  return "?";
}

std::string SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                     : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0) return "?";
  return FormatSockaddr(ss);
}

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

// Splits "host:port" or "[v6]:port". Errors read "address <addr>: <what>".
Result<HostPort> SplitHostPort(std::string_view addr) {
  const auto bad = [&](std::string_view what) {
    return Fail(fmt::format("address {}: {}", addr, what));
  };
  std::string_view host;
  std::string_view port;
  if (addr.starts_with('[')) {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 == addr.size() || addr[close + 1] != ':') return bad("missing port in address");
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    const size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
    port = addr.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5) return bad("invalid port");
  uint32_t p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return bad("invalid port");
    p = p * 10 + static_cast<uint32_t>(c - '0');
  }
  if (p > 65535) return bad("invalid port");
  return HostPort{std::string(host), static_cast<uint16_t>(p)};
}

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

std::vector<SockAddr> CollectAddrs(const addrinfo* res, uint16_t port) {
  std::vector<SockAddr> out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SockAddr a;
    std::memcpy(&a.ss, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    if (a.ss.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in&>(a.ss).sin_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in6&>(a.ss).sin6_port = htons(port);
    }
    out.push_back(a);
  }
  return out;
}

Error LookupError(const std::string& host, int rc, int errnum) {
  if (rc == EAI_SYSTEM) return Wrap(fmt::format("lookup {}", host), ErrnoCause(errnum));
  std::string cause = gai_strerror(rc);
  if (!cause.empty() && cause[0] >= 'A' && cause[0] <= 'Z')
    cause[0] = static_cast<char>(cause[0] + 32);
  return Error(fmt::format("lookup {}: {}", host, cause));
}

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Resolves host for TCP. Numeric addresses and the empty host (the loopback addresses) are
// answered without the resolver. Names are resolved on a helper thread so that the deadline holds
// even though getaddrinfo blocks: on time-out the caller leaves, and the thread frees its answer
// when it finally comes.
Result<std::vector<SockAddr>> Resolve(const std::string& host, uint16_t port, Deadline deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;

  if (host.empty()) {
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(nullptr, "0", &hints, &res);
    if (rc != 0) return Fail(LookupError(host, rc, errno));
    AddrInfoPtr owned(res);
    return CollectAddrs(res, port);
  }
  {
    addrinfo numeric = hints;
    numeric.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &numeric, &res) == 0) {
      AddrInfoPtr owned(res);
      return CollectAddrs(res, port);
    }
  }

  struct Lookup {
    std::mutex mu;  // guards everything below
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    int rc = 0;
    int errnum = 0;
    AddrInfoPtr res;
  };
  auto lookup = std::make_shared<Lookup>();
  // Detached on purpose: nobody may wait for a resolver that does not answer.
  std::thread([lookup, host, hints] {
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    const int errnum = errno;
    AddrInfoPtr owned(res);
    std::lock_guard lock(lookup->mu);
    lookup->done = true;
    if (lookup->abandoned) return;  // owned frees the answer
    lookup->rc = rc;
    lookup->errnum = errnum;
    lookup->res = std::move(owned);
    lookup->cv.notify_one();
  }).detach();

  std::unique_lock lock(lookup->mu);
  if (deadline == kNoDeadline) {
    lookup->cv.wait(lock, [&] { return lookup->done; });
  } else if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    lookup->abandoned = true;
    return Fail(Error(fmt::format("lookup {}: i/o timeout", host), Error::Kind::kTimeout));
  }
  if (lookup->rc != 0) return Fail(LookupError(host, lookup->rc, lookup->errnum));
  auto addrs = CollectAddrs(lookup->res.get(), port);
  if (addrs.empty()) return Fail(Error(fmt::format("lookup {}: no suitable address", host)));
  return addrs;
}

// One connection attempt, bounded by deadline. Errors: "connect: <cause>" or "i/o timeout".
Result<UniqueFd> ConnectOne(const SockAddr& a, Deadline deadline) {
  UniqueFd fd(::socket(a.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return Fail(Wrap("socket", ErrnoCause(errno)));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.ss), a.len) == 0) return fd;
  // A non-blocking connect interrupted by a signal goes on in the background, like EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) return Fail(Wrap("connect", ErrnoCause(errno)));
  if (!WaitFd(fd.get(), POLLOUT, deadline)) return Fail(TimeoutCause());
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return Fail(Wrap("connect", ErrnoCause(err)));
  return fd;
}

}  // namespace

TcpConn::TcpConn(UniqueFd fd) : fd_(std::move(fd)) {
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  // Packets leave in one write each; do not hold them back waiting for more.
  const int one = 1;
  ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  local_ = SockName(fd_.get(), false);
  remote_ = SockName(fd_.get(), true);
}

Error TcpConn::OpError(std::string_view op, const Error& cause) const {
  return Wrap(fmt::format("{} tcp {}->{}", op, local_, remote_), cause);
}

Error TcpConn::ClosedError(std::string_view op) const {
  return OpError(op, Error("use of closed network connection"));
}

Result<size_t> TcpConn::Read(std::span<uint8_t> buf) {
  if (!fd_) return Fail(ClosedError("read"));
  if (buf.empty()) return 0;
  for (;;) {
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

Result<size_t> TcpConn::Write(std::span<uint8_t> buf) {
  if (!fd_) return Fail(ClosedError("write"));
  size_t done = 0;
  while (done < buf.size()) {
    if (Passed(write_deadline_)) return Fail(OpError("write", TimeoutCause()));
    // MSG_NOSIGNAL: a peer that went away gives EPIPE here rather than killing the process.
    const ssize_t n = ::send(fd_.get(), buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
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
  if (!fd_) return Fail(ClosedError("close"));
  // On Linux the descriptor is released even when close reports EINTR: never retry it.
  if (::close(fd_.release()) != 0 && errno != EINTR) {
    return Fail(OpError("close", ErrnoCause(errno)));
  }
  return {};
}

Status TcpConn::SetDeadline(Deadline t) {
  if (!fd_) return Fail(ClosedError("set"));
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

Result<TcpConn> Dial(std::string_view address, std::chrono::nanoseconds timeout) {
  const Deadline deadline =
      timeout > std::chrono::nanoseconds::zero() ? SteadyClock::now() + timeout : kNoDeadline;
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(Wrap("dial tcp", hp.error()));
  auto addrs = Resolve(hp->host, hp->port, deadline);
  if (!addrs) return Fail(Wrap("dial tcp", addrs.error()));

  std::optional<Error> first_error;
  for (size_t k = 0; k < addrs->size(); ++k) {
    const SockAddr& a = (*addrs)[k];
    // Each address gets a fair share of the time left, but not less than 2 seconds (or all that
    // is left), so that one black-holed address does not starve the others.
    Deadline attempt = deadline;
    if (deadline != kNoDeadline) {
      const auto left = deadline - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) {
        if (!first_error)
          first_error = Wrap(fmt::format("dial tcp {}", FormatSockaddr(a.ss)), TimeoutCause());
        break;
      }
      auto share = left / static_cast<int64_t>(addrs->size() - k);
      const auto sane = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::seconds(2));
      if (share < sane) share = std::min(sane, left);
      attempt = SteadyClock::now() + share;
    }
    auto fd = ConnectOne(a, attempt);
    if (fd) return TcpConn(std::move(*fd));
    if (!first_error)
      first_error = Wrap(fmt::format("dial tcp {}", FormatSockaddr(a.ss)), fd.error());
  }
  if (!first_error) first_error = Error(fmt::format("dial tcp {}: no address", address));
  return Fail(std::move(*first_error));
}

Result<TcpListener> TcpListener::Listen(std::string_view address) {
  const std::string context = fmt::format("listen tcp {}", address);
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(Wrap(context, hp.error()));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), "0", &hints, &res);
  if (rc != 0) return Fail(Wrap(context, LookupError(hp->host, rc, errno)));
  AddrInfoPtr owned(res);
  const auto addrs = CollectAddrs(res, hp->port);
  if (addrs.empty()) return Fail(Wrap(context, Error("no suitable address")));
  const SockAddr& a = addrs.front();

  UniqueFd fd(::socket(a.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return Fail(Wrap(context, Wrap("socket", ErrnoCause(errno))));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a.ss), a.len) != 0) {
    return Fail(Wrap(context, Wrap("bind", ErrnoCause(errno))));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return Fail(Wrap(context, Wrap("listen", ErrnoCause(errno))));
  }
  std::string bound = SockName(fd.get(), false);
  return TcpListener(std::move(fd), std::move(bound));
}

Result<TcpConn> TcpListener::Accept(std::optional<std::chrono::nanoseconds> timeout) {
  const std::string context = fmt::format("accept tcp {}", addr_);
  if (!fd_) return Fail(Wrap(context, Error("use of closed network connection")));
  const Deadline deadline = timeout ? SteadyClock::now() + *timeout : kNoDeadline;
  for (;;) {
    const int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) return TcpConn(UniqueFd(c));
    // A connection that was reset while queued is not this listener's failure: wait for the next.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Wrap(context, ErrnoCause(errno)));
    if (!WaitFd(fd_.get(), POLLIN, deadline)) return Fail(Wrap(context, TimeoutCause()));
  }
}

Status TcpListener::Close() {
  if (!fd_)
    return Fail(
        Wrap(fmt::format("close tcp {}", addr_), Error("use of closed network connection")));
  fd_.reset();
  return {};
}

}  // namespace gw
