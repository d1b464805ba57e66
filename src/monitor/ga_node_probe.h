// One health check of an up/off pair of GA entries: the probe's own steps.
//
// A probe dials the up address (2 s), enciphers the new connection with a fresh copy of the
// template Cipher, sends one health-check request naming the off address and reads one response,
// all under one deadline of 3 s from the moment the connection is made. It returns a status and
// an error (see ProbeResult) and writes one structured entry (fields action, dst, cost, name,
// code) for each outcome of its two stages. The connection is closed on every way out after the
// dial. The off address is never dialled: only the node is asked about it.
//
// A ProbeRun is one probe as a state machine that never blocks: the pass that owns it (GaNodeProbe
// in monitor/ga_pass.h) waits until WaitFd() is ready or WakeAt() passes and calls Advance, until
// the run is Done(). A dial that meets this host's shortage of descriptors (EMFILE, ENFILE) leaves
// the run Starved rather than failed: the pass decides whether to start it again or GiveUp.
//
// Memory: a probe in flight holds its key streams (2 x 1,032 bytes), its enciphered request
// (about 100 bytes), the response bytes received so far (at most 6 + 8,192) and a few short texts:
// about 2.5 KiB for a normal exchange, never more than about 11 KiB. Descriptors: one socket, and
// while its host name is looked up, the lookup's wake-up descriptor (owned by the lookup).
//
// Thread-safety: a ProbeRun is used by one thread. It only reads the template Cipher, which must
// outlive it and not change while it runs.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/dial.h"
#include "net/tcp_conn.h"
#include "secure_connection/cipher.h"
#include "utils/clock.h"
#include "utils/error.h"

namespace gw {

// The outcome of one probe. status 0 with no err is the only healthy outcome; otherwise status is
// 1 (dial failed, or no request id could be made), 6 (writing the request failed), 7 (reading or
// decoding the response failed) or the node's own code (0 to 255; 0 when the node sent code 0
// with an error text). err starts with the request id in brackets, except when no id could be
// made ("read random source for the request id failed: <cause>": nothing was dialled).
struct ProbeResult {
  int status = 0;  // kProbeHealthy, or one of the failures below, or the node's code
  std::optional<Error> err;
  // The whole probe, from its start to its outcome (on the probe's clock); filled in by passes.
  std::chrono::nanoseconds duration{0};
};

// The statuses a probe gives of its own (a node's code passes through as it came).
inline constexpr int kProbeHealthy = 0;
inline constexpr int kProbeDialFailed = 1;   // or no request id could be made
inline constexpr int kProbeWriteFailed = 6;  // writing the request failed
inline constexpr int kProbeReadFailed = 7;   // reading or decoding the response failed

// One pair to probe. The views must outlive the pass.
struct ProbeTarget {
  std::string_view name;
  std::string_view up_addr;
  std::string_view off_addr;
};

// A new random (version 4) UUID in canonical lower-case form (36 characters), from getrandom(2).
// Fails with "read random source for the request id failed: <cause>".
Result<std::string> NewRequestId();

// One probe in flight, moved on step by step by the pass that owns it.
class ProbeRun {
 public:
  static constexpr std::chrono::seconds kDialTimeout{2};
  static constexpr std::chrono::seconds kExchangeTimeout{3};
  // The cost written on every failure entry in place of a measured time.
  static constexpr int64_t kFailedCost = -100000;

  // Makes the request id and starts the dial; may already be Done (no id, or a dial that failed
  // or met the shortage at once). target's views and tmpl must outlive the run. The clock gives
  // the request's time and the stage costs; the connection's deadline always follows the real
  // monotonic clock.
  ProbeRun(const ProbeTarget& target, const Cipher& tmpl, Clock& clock);

  // True once the run is no longer in flight: it has its outcome, or it met this host's shortage
  // of descriptors before it could dial (Starved) and is to be started again.
  bool Done() const { return result_.has_value() || shortage_.has_value(); }
  bool Starved() const { return !result_.has_value() && shortage_.has_value(); }
  // Ends a starved run for good: a failure that names this host's shortage, not the node.
  void GiveUp();
  // The shortage that a Starved run met.
  const Error& shortage() const { return *shortage_; }
  // The outcome of a run that is Done and not Starved, with its duration; call once.
  ProbeResult TakeResult();

  // What the run waits for while not done; the descriptor may change after each Advance.
  int WaitFd() const { return conn_ ? conn_->fd() : dial_->WaitFd(); }
  short WaitEvents() const {
    if (!conn_) return dial_->WaitEvents();
    return stage_ == Stage::kWrite ? POLLOUT : POLLIN;
  }
  Deadline WakeAt() const { return conn_ ? deadline_ : dial_->WakeAt(); }

  // Moves on after the descriptor was ready (revents) or the wake-up time passed (0).
  void Advance(short revents);

  const ProbeTarget& target() const { return target_; }

 private:
  enum class Stage { kWrite, kRead };
  static constexpr size_t kHeaderSize = 6;

  void OnDialed();
  void WriteSome();
  void WriteFailed(const Error& err);
  void ReadSome();
  void ReadEnded(std::optional<Error> end);
  void End(ProbeResult r);

  ProbeTarget target_;
  const Cipher& template_;
  Clock& clock_;
  Clock::MonoTime begun_;  // the probe's start, for its duration
  std::string request_id_;
  std::optional<PendingDial> dial_;
  std::optional<TcpConn> conn_;
  std::optional<Cipher> cipher_;
  Stage stage_ = Stage::kWrite;
  Clock::MonoTime stage_start_{};
  Deadline deadline_ = kNoDeadline;
  std::vector<uint8_t> request_;
  size_t sent_ = 0;
  std::vector<uint8_t> received_;
  size_t want_ = kHeaderSize;
  std::optional<ProbeResult> result_;
  std::optional<Error> shortage_;  // the dial met EMFILE or ENFILE
};

}  // namespace gw
