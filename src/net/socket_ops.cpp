/*
 * Turns errno values, poll results and resolver answers into the errors, waits and address texts
 * that the socket classes build on. An I/O call that would block goes to WaitFd, which asks
 * PollUntil; the caller then repeats its call to learn the real outcome. CollectAddrs copies what
 * it keeps, so its result outlives the addrinfo list.
 */
#include "net/socket_ops.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>

#include <chrono>
#include <cstring>

namespace gw {

namespace {

using SteadyClock = std::chrono::steady_clock;

}  // namespace

Error TimeoutCause() { return Error("i/o timeout", Error::Kind::kTimeout); }

Error ErrnoCause(int errnum) {
  std::string text = ErrnoText(errnum);
  // 'A' to 'Z' and 'a' to 'z' lie 32 apart in ASCII: 'C' (67) becomes 'c' (99), whatever the
  // locale.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  Error::Kind kind = Error::Kind::kOther;
  if (errnum == ETIMEDOUT) kind = Error::Kind::kTimeout;
  if (errnum == EMFILE || errnum == ENFILE) kind = Error::Kind::kNoDescriptors;
  return Error(std::move(text), kind);
}

short PollUntil(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    timespec ts{};
    timespec* tsp = nullptr;
    if (deadline != kNoDeadline) {
      const auto left = deadline - SteadyClock::now();
      // A passed deadline gives 0 without a poll, even if fd is ready; a negative time would make
      // ppoll fail.
      if (left <= SteadyClock::duration::zero()) return 0;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      // tv_nsec must stay below one second: 1'500'000'000 ns left gives tv_sec 1 and tv_nsec
      // 500'000'000.
      ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      tsp = &ts;
    }
    // A null tsp waits without limit. A result of 0 goes round the loop once more, where the
    // deadline check returns.
    const int r = ::ppoll(&p, 1, tsp, nullptr);
    if (r > 0) return p.revents;  // ready, or an error/hang-up that the next call reports
    // A failed poll reports an error, so that the caller asks the socket for its state.
    if (r < 0 && errno != EINTR) return static_cast<short>(events | POLLERR);
  }
}

// True also for an error or hang-up, so it does not promise that the next call succeeds.
bool WaitFd(int fd, short events, Deadline deadline) {
  return PollUntil(fd, events, deadline) != 0;
}

bool Passed(Deadline deadline) { return deadline != kNoDeadline && SteadyClock::now() >= deadline; }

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

std::vector<SockAddr> CollectAddrs(const addrinfo* res, uint16_t port) {
  std::vector<SockAddr> out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    // Keeps the memcpy below inside a.ss.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SockAddr a;
    std::memcpy(&a.ss, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    // The port sits in a family-specific field, in network byte order; this replaces whatever port
    // the resolver filled in.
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
  // EAI_SYSTEM means that the reason is in errno, so the caller must pass errno as the resolver
  // call left it.
  if (rc == EAI_SYSTEM) return Wrap(fmt::format("lookup {}", host), ErrnoCause(errnum));
  std::string cause = gai_strerror(rc);
  if (!cause.empty() && cause[0] >= 'A' && cause[0] <= 'Z')
    cause[0] = static_cast<char>(cause[0] + 32);
  return Error(fmt::format("lookup {}: {}", host, cause));
}

}  // namespace gw
