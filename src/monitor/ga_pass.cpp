#include "monitor/ga_pass.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "log/log.h"
#include "net/tcp_conn.h"
#include "utils/fd.h"

namespace gw {

namespace {

bool SamePair(const ProbeTarget& a, const ProbeTarget& b) {
  return a.up_addr == b.up_addr && a.off_addr == b.off_addr;
}

// The probes in flight of one pass and what each one waits for. With more than one slot the
// descriptors sit in an epoll set, so that a wait costs the same with 1,000 probes as with one;
// a single slot (or a failed epoll_create) waits with ppoll, which needs no set to maintain.
class PassDriver {
 public:
  explicit PassDriver(int slots) : slots_(static_cast<size_t>(slots)) {
    if (slots > 1) epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (epoll_)
      events_.resize(slots_.size());
    else
      polls_.reserve(slots_.size());
  }

  size_t Active() const { return active_; }
  bool Busy(const ProbeTarget& t) const {
    for (const Slot& s : slots_) {
      if (s.run && SamePair(s.run->target(), t)) return true;
    }
    return false;
  }

  // Takes a run that is not done yet.
  void Add(size_t index, std::unique_ptr<ProbeRun> run) {
    for (size_t k = 0; k < slots_.size(); ++k) {
      if (slots_[k].run) continue;
      slots_[k] = Slot{index, std::move(run)};
      ++active_;
      Watch(k);
      return;
    }
  }

  // Waits until something happens or a run's time passes, moves those runs on, and appends each
  // run that ended (with its target's index) to *ended.
  void Step(std::vector<std::pair<size_t, std::unique_ptr<ProbeRun>>>* ended) {
    Deadline wake = kNoDeadline;
    for (const Slot& s : slots_) {
      if (s.run) wake = std::min(wake, s.run->WakeAt());
    }
    ready_.clear();
    if (epoll_) {
      const int n = ::epoll_wait(epoll_.get(), events_.data(), static_cast<int>(events_.size()),
                                 TimeoutMs(wake));
      for (int i = 0; i < n; ++i) {
        ready_.push_back(
            {static_cast<size_t>(events_[i].data.u64), static_cast<short>(events_[i].events)});
      }
    } else {
      polls_.clear();
      std::vector<size_t>& which = poll_slots_;
      which.clear();
      for (size_t k = 0; k < slots_.size(); ++k) {
        if (!slots_[k].run) continue;
        polls_.push_back({slots_[k].run->WaitFd(), slots_[k].run->WaitEvents(), 0});
        which.push_back(k);
      }
      const int timeout = TimeoutMs(wake);
      if (::poll(polls_.data(), polls_.size(), timeout) > 0) {
        for (size_t i = 0; i < polls_.size(); ++i) {
          if (polls_[i].revents != 0) ready_.push_back({which[i], polls_[i].revents});
        }
      }
    }
    const auto now = std::chrono::steady_clock::now();
    for (Slot& s : slots_) s.moved = false;
    for (const auto& [k, revents] : ready_) Move(k, revents, ended);
    for (size_t k = 0; k < slots_.size(); ++k) {
      if (slots_[k].run && !slots_[k].moved && slots_[k].run->WakeAt() <= now) {
        Move(k, 0, ended);
      }
    }
  }

 private:
  struct Slot {
    size_t index = 0;
    std::unique_ptr<ProbeRun> run;
    int fd = -1;  // as registered in the epoll set
    uint32_t serial = 0;
    bool lookup = false;  // fd is a lookup's wake-up descriptor
    bool moved = false;
  };

  static int TimeoutMs(Deadline wake) {
    if (wake == kNoDeadline) return -1;
    const auto left = wake - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    // Rounded up: waking before the time would only mean another wait.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }

  void Move(size_t k, short revents,
            std::vector<std::pair<size_t, std::unique_ptr<ProbeRun>>>* ended) {
    Slot& s = slots_[k];
    if (!s.run) return;
    s.moved = true;
    s.run->Advance(revents);
    if (!s.run->Done()) return Watch(k);
    if (epoll_) Unwatch(s);
    ended->emplace_back(s.index, std::move(s.run));
    s = Slot{};
    --active_;
  }

  // Registers slot k's descriptor when it is new. The set waits edge-triggered for both
  // directions, so that a run moving from writing to reading needs no change to it (each stage
  // reads or writes until the socket would block before it waits again). A socket that was
  // closed has left the set by itself; only a lookup's wake-up descriptor, which stays open while
  // its thread holds it, is removed by hand.
  void Watch(size_t k) {
    if (!epoll_) return;
    Slot& s = slots_[k];
    const int fd = s.run->WaitFd();
    const uint32_t serial = s.run->Serial();
    if (fd == s.fd && serial == s.serial) return;
    Unwatch(s);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
    ev.data.u64 = k;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
    s.fd = fd;
    s.serial = serial;
    s.lookup = s.run->WaitsOnLookup();
  }

  void Unwatch(Slot& s) {
    if (s.lookup) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, s.fd, nullptr);
    s.fd = -1;
    s.lookup = false;
  }

  std::vector<Slot> slots_;
  size_t active_ = 0;
  UniqueFd epoll_;
  std::vector<epoll_event> events_;
  std::vector<pollfd> polls_;
  std::vector<size_t> poll_slots_;
  std::vector<std::pair<size_t, short>> ready_;
};

}  // namespace

int FitProbeParallelism(int64_t configured, uint64_t soft_limit) {
  const int64_t wanted = std::clamp<int64_t>(configured, 1, GaNodeProbe::kMaxParallel);
  if (soft_limit == RLIM_INFINITY ||
      soft_limit >= static_cast<uint64_t>(wanted) + static_cast<uint64_t>(kDescriptorReserve)) {
    return static_cast<int>(wanted);
  }
  const int64_t room = static_cast<int64_t>(soft_limit) - kDescriptorReserve;
  return static_cast<int>(std::max<int64_t>(room, 1));
}

int ProbeParallelismForThisProcess(int64_t configured) {
  rlimit lim{};
  const uint64_t soft = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : RLIM_INFINITY;
  const int used = FitProbeParallelism(configured, soft);
  const int64_t wanted = std::clamp<int64_t>(configured, 1, GaNodeProbe::kMaxParallel);
  if (used < wanted) {
    log::Warnf(
        "ga_parallel {} lowered to {} to fit the descriptor limit (RLIMIT_NOFILE soft limit {} "
        "less a reserve of {})",
        configured, used, soft, kDescriptorReserve);
  }
  return used;
}

GaNodeProbe::GaNodeProbe(Cipher cipher, Clock& clock) : cipher_(std::move(cipher)), clock_(clock) {}

void GaNodeProbe::RunPass(std::span<const ProbeTarget> targets, int parallel,
                          const OutcomeFunc& on_outcome, std::stop_token stop) const {
  parallel = std::clamp(parallel, 1, kMaxParallel);
  PassDriver driver(static_cast<int>(
      std::min<size_t>(static_cast<size_t>(parallel), std::max<size_t>(targets.size(), 1))));
  std::vector<bool> started(targets.size(), false);
  size_t first_waiting = 0;  // every target before it has started
  // The most probes in flight; lowered for the rest of the pass when descriptors run short.
  size_t window = std::min<size_t>(static_cast<size_t>(parallel), targets.size());
  // The time the pass may still wait for a descriptor while none of its probes is in flight.
  std::chrono::nanoseconds idle_wait_left = kShortageWaitBudget;
  bool told = false;
  std::vector<std::pair<size_t, std::unique_ptr<ProbeRun>>> ended;

  // A probe that met the shortage waits again, in list order, until a probe in flight ends and
  // frees its descriptor; no more probes than are in flight now start from here on.
  auto wait_again = [&](size_t k, const ProbeRun& run) {
    started[k] = false;
    first_waiting = std::min(first_waiting, k);
    window = std::max<size_t>(driver.Active(), 1);
    if (told) return;
    told = true;
    log::Warnf(
        "[GaNodeProbe] out of file descriptors during a probe pass: at most {} probes in flight "
        "from now on, the others wait for a free descriptor ({})",
        window, run.shortage());
  };

  for (;;) {
    while (driver.Active() < window && !stop.stop_requested()) {
      size_t k = first_waiting;
      while (k < targets.size() && (started[k] || driver.Busy(targets[k]))) ++k;
      if (k == targets.size()) break;
      started[k] = true;
      while (first_waiting < targets.size() && started[first_waiting]) ++first_waiting;
      auto run = std::make_unique<ProbeRun>(targets[k], cipher_, clock_);
      if (!run->Done()) {
        driver.Add(k, std::move(run));
        continue;
      }
      if (!run->Starved()) {
        on_outcome(k, run->TakeResult());
        continue;
      }
      if (driver.Active() > 0) {
        wait_again(k, *run);  // a probe in flight frees a descriptor when it ends
        continue;
      }
      // Nothing of this pass holds a descriptor: other parts of the process or other processes
      // hold them all. Wait a little for them, within a bound per pass; once it is spent, a
      // probe that meets the shortage fails at once, as the host's failure, never the node's.
      if (idle_wait_left > std::chrono::nanoseconds::zero()) {
        wait_again(k, *run);
        const auto pause = std::min<std::chrono::nanoseconds>(kShortagePause, idle_wait_left);
        std::this_thread::sleep_for(pause);
        idle_wait_left -= pause;
        continue;
      }
      run->GiveUp();
      on_outcome(k, run->TakeResult());
    }
    if (driver.Active() == 0) return;
    ended.clear();
    driver.Step(&ended);
    for (auto& [k, run] : ended) {
      if (run->Starved()) {
        wait_again(k, *run);
      } else {
        on_outcome(k, run->TakeResult());
      }
    }
  }
}

std::vector<ProbeResult> GaNodeProbe::RunPass(std::span<const ProbeTarget> targets,
                                              int parallel) const {
  std::vector<ProbeResult> out(targets.size());
  RunPass(targets, parallel, [&](size_t i, ProbeResult r) { out[i] = std::move(r); });
  return out;
}

ProbeResult GaNodeProbe::CheckNodeStatus(std::string_view name, std::string_view up_addr,
                                         std::string_view off_addr) const {
  const ProbeTarget target{name, up_addr, off_addr};
  return std::move(RunPass(std::span(&target, 1), 1)[0]);
}

}  // namespace gw
