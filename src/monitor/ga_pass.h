// Passes of GA health checks: many probes (monitor/ga_node_probe.h) driven from one thread.
//
// A pass runs the probes of many pairs on the calling thread: up to `parallel` probes are in
// flight at once, each a non-blocking socket waited on together by one poll(2), and the pass
// returns when the last of them has ended. With parallel 1 the probes run one after another in list
// order. Each probe's own steps, texts and entries are the same at any parallelism; only the
// entries of different pairs may interleave.
//
// Descriptors: each probe in flight holds one socket (and, while its host name is looked up, one
// wake-up descriptor). A probe whose dial meets this host's shortage of descriptors (EMFILE,
// ENFILE) is not a failed probe: it waits, and starts again with a fresh request id when another
// probe of the pass has ended and freed a descriptor; from then on the pass keeps no more probes
// in flight than it had at that moment. When none of the pass's probes is in flight to free one,
// the pass retries every kShortagePause, for at most kShortageWaitBudget per pass; after that a
// probe that meets the shortage ends with status 1 and an error of kind kNoDescriptors, "[<id>]
// dial upAddr failed: this host is out of file descriptors, the node was not asked: <cause>",
// which callers must not count against the node. One warning per pass notes the shortage.
//
// Memory: the probes in flight (see ProbeRun) and an array of `parallel` poll entries.
//
// Thread-safety: a GaNodeProbe only reads its template, so one probe object may run passes on
// several threads at once; the monitor runs it on its one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "monitor/ga_node_probe.h"
#include "secure_connection/cipher.h"
#include "utils/clock.h"

namespace gw {

// The descriptors that the probes leave to the rest of the daemon, so that the sender, the log and
// the database never run short because the probes took them all (nor because scrapers of the
// metrics endpoint did: its clients are capped). It holds, at most at once:
//   3   standard input, output and error
//   3   the log: the day's file, the next one opened while rotating, the directory read for
//       retention
//   2   the database: the port usage monitor's connection and its replacement while reconnecting
//   19  the metrics endpoint (HttpServer::MaxDescriptors): its listener, its 16 clients, the
//       wake-up of its thread and one connection being turned away
//   6   the robot sender: both ends of the helper's two pipes while it is spawned, the helper's
//       file checked before it runs, one spare
//   12  host name lookups in flight (kMaxLookups, 4): each one's wake-up descriptor and the
//       resolver's own socket and file
//   19  margin: the libraries' own short-lived descriptors (configuration files, a second
//       resolver socket), and room to grow
// The probes' parallelism is fitted to the descriptor limit less this reserve (see
// FitProbeParallelism); the service unit's LimitNOFILE= is kMaxParallel plus this.
inline constexpr int kDescriptorReserve = 64;

// How many probes a pass may keep in flight: configured, clamped to 1..kMaxParallel, then to
// the descriptor limit (soft_limit, RLIM_INFINITY for none) less kDescriptorReserve, and never
// below 1.
int FitProbeParallelism(int64_t configured, uint64_t soft_limit);

// FitProbeParallelism with the process's RLIMIT_NOFILE soft limit. When the limit lowered the
// value, logs a warning that names the configured value, the value used, the limit and the
// reserve. For start-up and -probe; never fails (an unreadable limit counts as none).
int ProbeParallelismForThisProcess(int64_t configured);

// Probes GA nodes: a pass over many pairs, or one pair alone, each probe a ProbeRun made from the
// template Cipher.
class GaNodeProbe {
 public:
  // The times and the failure cost of one probe (see ProbeRun).
  static constexpr std::chrono::seconds kDialTimeout = ProbeRun::kDialTimeout;
  static constexpr std::chrono::seconds kExchangeTimeout = ProbeRun::kExchangeTimeout;
  static constexpr int64_t kFailedCost = ProbeRun::kFailedCost;
  // The most probes one pass keeps in flight.
  static constexpr int kMaxParallel = 1024;
  // While a pass has no probe in flight, how often it retries a dial that met the descriptor
  // shortage, and for how long at most in all.
  static constexpr std::chrono::milliseconds kShortagePause{100};
  static constexpr std::chrono::seconds kShortageWaitBudget{2};

  // Called on the pass's thread as each probe ends, with the target's index.
  using OutcomeFunc = std::function<void(size_t index, ProbeResult result)>;

  // The template is copied for every probe and never run itself. The clock gives the request's
  // time and the stage costs; the connection's deadline always follows the real monotonic clock.
  explicit GaNodeProbe(Cipher cipher, Clock& clock = Clock::Real());

  // Probes every target once, at most `parallel` at once (below 1 counts as 1, above
  // kMaxParallel as kMaxParallel), and calls on_outcome as each probe ends; starts probes in list
  // order, except that a target whose up and off addresses equal those of a probe in flight waits
  // for it to end. Once stop is requested no further probe starts; the pass still waits for the
  // probes in flight. Blocks at most about 5 s per probe that cannot be overlapped, plus at most
  // kShortageWaitBudget when descriptors run short. Never throws (unless on_outcome does).
  void RunPass(std::span<const ProbeTarget> targets, int parallel, const OutcomeFunc& on_outcome,
               std::stop_token stop = {}) const;

  // The outcomes of a pass, by target index.
  std::vector<ProbeResult> RunPass(std::span<const ProbeTarget> targets, int parallel) const;

  // One probe; blocks at most about 5 s. Never throws.
  ProbeResult CheckNodeStatus(std::string_view name, std::string_view up_addr,
                              std::string_view off_addr) const;

 private:
  Cipher cipher_;
  Clock& clock_;
};

}  // namespace gw
