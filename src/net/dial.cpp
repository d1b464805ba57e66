#include "net/dial.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "net/socket_ops.h"
#include "utils/addr.h"

namespace gw {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::atomic<LookupFunc> g_lookup{nullptr};
std::atomic<int> g_lookups_in_flight{0};

// The addresses of a numeric host (or of the empty host: the loopback addresses), found without
// the resolver; nothing when host is a name.
std::optional<Result<std::vector<SockAddr>>> ResolveWithoutLookup(const std::string& host,
                                                                  uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  if (host.empty()) {
    const int rc = ::getaddrinfo(nullptr, "0", &hints, &res);
    if (rc != 0) return Fail(LookupError(host, rc, errno));
    AddrInfoPtr owned(res);
    return CollectAddrs(res, port);
  }
  // The common plain forms without getaddrinfo, which costs a few microseconds even for them.
  SockAddr a;
  auto& sin = reinterpret_cast<sockaddr_in&>(a.ss);
  auto& sin6 = reinterpret_cast<sockaddr_in6&>(a.ss);
  if (::inet_pton(AF_INET, host.c_str(), &sin.sin_addr) == 1) {
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    a.len = sizeof sin;
    return std::vector<SockAddr>{a};
  }
  if (::inet_pton(AF_INET6, host.c_str(), &sin6.sin6_addr) == 1) {
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    a.len = sizeof sin6;
    return std::vector<SockAddr>{a};
  }
  hints.ai_flags = AI_NUMERICHOST;  // the other numeric forms (a scope, shortened IPv4, ...)
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return std::nullopt;
  AddrInfoPtr owned(res);
  return CollectAddrs(res, port);
}

}  // namespace

// One host name lookup on its own thread. The thread and the dial share this record; whoever
// leaves last frees it, so a dial may give up on a resolver that never answers.
struct PendingDial::Lookup {
  std::string host;
  UniqueFd wake;  // an eventfd, readable once the answer is in
  std::mutex mu;  // guards the members below
  bool done = false;
  int rc = 0;
  int errnum = 0;
  AddrInfoPtr res;
};

namespace {

// One of the process's kMaxLookups lookup slots, given back when its holder is destroyed.
class LookupSlot {
 public:
  // A slot, or none when all are taken.
  static std::optional<LookupSlot> Take() {
    if (g_lookups_in_flight.fetch_add(1) >= kMaxLookups) {
      g_lookups_in_flight.fetch_sub(1);
      return std::nullopt;
    }
    return LookupSlot();
  }
  LookupSlot(LookupSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  LookupSlot& operator=(LookupSlot&&) = delete;
  ~LookupSlot() {
    if (held_) g_lookups_in_flight.fetch_sub(1);
  }

 private:
  LookupSlot() = default;
  bool held_ = true;
};

// What the lookup thread owns: the shared record, and its slot until the answer is out.
struct LookupThreadArg {
  std::shared_ptr<PendingDial::Lookup> lookup;
  LookupSlot slot;
};

void* RunLookup(void* raw) {
  const std::unique_ptr<LookupThreadArg> arg(static_cast<LookupThreadArg*>(raw));
  PendingDial::Lookup* lookup = arg->lookup.get();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  LookupFunc f = g_lookup.load();
  const int rc = (f != nullptr ? f : ::getaddrinfo)(lookup->host.c_str(), nullptr, &hints, &res);
  const int errnum = errno;
  {
    std::lock_guard lock(lookup->mu);
    lookup->done = true;
    lookup->rc = rc;
    lookup->errnum = errnum;
    lookup->res.reset(res);
  }
  const uint64_t one = 1;
  (void)!::write(lookup->wake.get(), &one, sizeof one);
  return nullptr;  // the slot is given back here, after the answer
}

// Starts the lookup of host on a detached thread with a small stack, within the process-wide
// bound. Errors read "lookup <host>: ...".
Result<std::shared_ptr<PendingDial::Lookup>> StartLookup(const std::string& host) {
  std::optional<LookupSlot> slot = LookupSlot::Take();
  if (!slot) {
    return Fail(fmt::format("lookup {}: too many lookups in flight ({})", host, kMaxLookups));
  }
  auto lookup = std::make_shared<PendingDial::Lookup>();
  lookup->host = host;
  lookup->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!lookup->wake) {
    return Fail(Wrap(fmt::format("lookup {}: eventfd", host), ErrnoCause(errno)));
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The resolver needs far less than the default 8 MiB of address space.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  auto* arg = new LookupThreadArg{lookup, std::move(*slot)};
  pthread_t thread;
  const int rc = ::pthread_create(&thread, &attr, RunLookup, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;  // and with it the slot
    return Fail(Wrap(fmt::format("lookup {}: start resolver thread", host), ErrnoCause(rc)));
  }
  return lookup;
}

}  // namespace

PendingDial::PendingDial(std::string_view address, std::chrono::nanoseconds timeout)
    : address_(address),
      deadline_(timeout > std::chrono::nanoseconds::zero() ? SteadyClock::now() + timeout
                                                           : kNoDeadline) {
  auto hp = ParseEndpoint(address);
  if (!hp) {
    Finish(Fail(Wrap("dial tcp", hp.error())));
    return;
  }
  host_ = std::move(hp->host);
  port_ = hp->port;
  if (auto addrs = ResolveWithoutLookup(host_, port_)) {
    if (*addrs) {
      addrs_ = std::move(**addrs);
      StartAttempts();
    } else {
      Finish(Fail(Wrap("dial tcp", addrs->error())));
    }
    return;
  }
  auto lookup = StartLookup(host_);
  if (!lookup) {
    Finish(Fail(Wrap("dial tcp", lookup.error())));
    return;
  }
  lookup_ = std::move(*lookup);
  wait_events_ = POLLIN;
}

PendingDial::PendingDial(PendingDial&&) noexcept = default;
PendingDial& PendingDial::operator=(PendingDial&&) noexcept = default;
PendingDial::~PendingDial() = default;

int PendingDial::WaitFd() const {
  if (lookup_) return lookup_->wake.get();
  return fd_.get();
}

Deadline PendingDial::WakeAt() const { return lookup_ ? deadline_ : attempt_deadline_; }

void PendingDial::Finish(Result<TcpConn> r) {
  lookup_.reset();
  fd_.reset();
  wait_events_ = 0;
  result_.emplace(std::move(r));
}

Result<TcpConn> PendingDial::Take() { return std::move(*result_); }

void PendingDial::Advance(short revents) {
  if (Done()) return;
  if (lookup_) {
    // Declared before the lock, so that the lookup (and its mutex) outlives every way out of the
    // lock, also when this dial held the last reference to it.
    const std::shared_ptr<Lookup> done = lookup_;
    std::unique_lock lock(done->mu);
    if (!done->done) {
      lock.unlock();
      if (Passed(deadline_)) {
        Finish(Fail(Wrap("dial tcp", Error(fmt::format("lookup {}: i/o timeout", host_),
                                           Error::Kind::kTimeout))));
      }
      return;
    }
    lookup_.reset();
    if (done->rc != 0) {
      return Finish(Fail(Wrap("dial tcp", LookupError(host_, done->rc, done->errnum))));
    }
    addrs_ = CollectAddrs(done->res.get(), port_);
    if (addrs_.empty()) {
      return Finish(
          Fail(Wrap("dial tcp", Error(fmt::format("lookup {}: no suitable address", host_)))));
    }
    lock.unlock();
    return StartAttempts();
  }
  if (revents == 0) {
    if (Passed(attempt_deadline_)) {
      FailAttempt(TimeoutCause());
      StartAttempts();
    }
    return;
  }
  // Writable with no error or hang-up reported: connected. Only a report of a failure needs the
  // socket's error asked for (a connect that failed always sets POLLERR).
  int err = 0;
  if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 || (revents & POLLOUT) == 0) {
    socklen_t len = sizeof err;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  }
  if (err == 0) return Finish(TcpConn(std::move(fd_), addrs_[next_ - 1].ss));
  FailAttempt(Wrap("connect", ErrnoCause(err)));
  StartAttempts();
}

void PendingDial::FailAttempt(const Error& cause) {
  fd_.reset();
  if (!first_error_) {
    first_error_ = Wrap(fmt::format("dial tcp {}", FormatSockaddr(addrs_[next_ - 1].ss)), cause);
  }
}

// Tries the addresses from next_ on until one is connecting or connected, or none is left.
void PendingDial::StartAttempts() {
  while (next_ < addrs_.size()) {
    const SockAddr& a = addrs_[next_++];
    // Each address gets a fair share of the time left, but not less than 2 seconds (or all that
    // is left), so that one black-holed address does not starve the others.
    Deadline attempt = deadline_;
    if (deadline_ != kNoDeadline) {
      const auto left = deadline_ - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) {
        FailAttempt(TimeoutCause());
        break;
      }
      auto share = left / static_cast<int64_t>(addrs_.size() - next_ + 1);
      const auto sane = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::seconds(2));
      if (share < sane) share = std::min(sane, left);
      attempt = SteadyClock::now() + share;
    }
    fd_.reset(::socket(a.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd_) {
      const int err = errno;
      if (err == EMFILE || err == ENFILE) {
        // Every other address would meet the same shortage, and it is this host's, not the
        // peer's: the dial ends here and says so (kind kNoDescriptors).
        return Finish(Fail(Wrap(fmt::format("dial tcp {}", FormatSockaddr(a.ss)),
                                Wrap("socket", ErrnoCause(err)))));
      }
      FailAttempt(Wrap("socket", ErrnoCause(err)));
      continue;
    }
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&a.ss), a.len) == 0) {
      return Finish(TcpConn(std::move(fd_), a.ss));
    }
    // A non-blocking connect interrupted by a signal goes on in the background, like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) {
      FailAttempt(Wrap("connect", ErrnoCause(errno)));
      continue;
    }
    attempt_deadline_ = attempt;
    wait_events_ = POLLOUT;
    return;
  }
  if (!first_error_) first_error_ = Error(fmt::format("dial tcp {}: no address", address_));
  Finish(Fail(std::move(*first_error_)));
}

Result<TcpConn> Dial(std::string_view address, std::chrono::nanoseconds timeout) {
  PendingDial dial(address, timeout);
  while (!dial.Done()) {
    dial.Advance(PollUntil(dial.WaitFd(), dial.WaitEvents(), dial.WakeAt()));
  }
  return dial.Take();
}

void SetLookupForTesting(LookupFunc f) { g_lookup.store(f); }

}  // namespace gw
