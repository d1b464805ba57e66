#include "monitor/ga_pass.h"

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "log/log.h"
#include "net/tcp_conn.h"

namespace gw {

namespace {

bool SamePair(const ProbeTarget& a, const ProbeTarget& b) {
  return a.up_addr == b.up_addr && a.off_addr == b.off_addr;
}

// A probe in flight and the index of its target.
struct InFlight {
  size_t index = 0;
  std::unique_ptr<ProbeRun> run;
};

// The probes in flight of one pass and what each one waits for. Each wait is one poll(2) over the
// runs in flight, its array built afresh: with at most kMaxParallel descriptors that costs little,
// and nothing has to be kept in step with descriptors that change at every dial attempt.
class PassDriver {
 public:
  explicit PassDriver(size_t slots) {
    runs_.reserve(slots);
    polls_.reserve(slots);
  }

  size_t Active() const { return runs_.size(); }
  bool Busy(const ProbeTarget& t) const {
    return std::ranges::any_of(runs_,
                               [&](const InFlight& f) { return SamePair(f.run->target(), t); });
  }

  // Takes a run that is not done yet.
  void Add(size_t index, std::unique_ptr<ProbeRun> run) {
    runs_.push_back({index, std::move(run)});
  }

  // Waits until a run's descriptor is ready or its time passes; true when one is ready.
  bool Wait() {
    Deadline wake = kNoDeadline;
    polls_.clear();
    for (const InFlight& f : runs_) {
      wake = std::min(wake, f.run->WakeAt());
      polls_.push_back({f.run->WaitFd(), f.run->WaitEvents(), 0});
    }
    // A wait cut short by a signal only moves on the runs whose time has passed.
    return ::poll(polls_.data(), polls_.size(), TimeoutMs(wake)) > 0;
  }

  // Moves on the runs the wait found ready or due, and appends each run that ended to *ended.
  void MoveOn(bool ready, std::vector<InFlight>* ended) {
    const auto now = std::chrono::steady_clock::now();
    size_t kept = 0;
    for (size_t i = 0; i < runs_.size(); ++i) {
      InFlight& f = runs_[i];
      const short revents = ready ? polls_[i].revents : 0;
      if (revents != 0 || f.run->WakeAt() <= now) f.run->Advance(revents);
      if (f.run->Done()) {
        ended->push_back(std::move(f));
      } else {
        if (kept != i) runs_[kept] = std::move(f);
        ++kept;
      }
    }
    runs_.resize(kept);
  }

 private:
  static int TimeoutMs(Deadline wake) {
    if (wake == kNoDeadline) return -1;
    const auto left = wake - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    // Rounded up: waking before the time would only mean another wait.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }

  std::vector<InFlight> runs_;  // in the order they started
  std::vector<pollfd> polls_;   // runs_[i] waits on polls_[i]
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
  PassDriver driver(
      std::min<size_t>(static_cast<size_t>(parallel), std::max<size_t>(targets.size(), 1)));
  std::vector<bool> started(targets.size(), false);
  size_t first_waiting = 0;  // every target before it has started
  // The most probes in flight; lowered for the rest of the pass when descriptors run short.
  size_t window = std::min<size_t>(static_cast<size_t>(parallel), targets.size());
  // The time the pass may still wait for a descriptor while none of its probes is in flight.
  std::chrono::nanoseconds idle_wait_left = kShortageWaitBudget;
  bool told = false;
  std::vector<InFlight> ended;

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
    const bool ready = driver.Wait();
    // What the probes this wait woke log, and their accounting, is written together once they are
    // all accounted for (nothing in between waits): a failed probe's warnings cost one write.
    const log::Batch batch;
    driver.MoveOn(ready, &ended);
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
