// One health check of one up/off pair of a GA entry.
//
// A probe dials the up address (2 s), enciphers the new connection with a fresh copy of the
// template Cipher, sends one health-check request naming the off address and reads one response,
// all under one deadline of 3 s from the moment the connection is wrapped. It returns a status and
// an error (see ProbeResult) and writes one structured entry (fields action, dst, cost, name,
// code) for each outcome of its two stages. The connection is closed on every way out after the
// dial. The off address is never dialled: only the node is asked about it.
//
// Thread-safety: a GaNodeProbe only reads its template, so one probe object may run on several
// threads at once; the monitor runs it on its one thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/tcp_conn.h"
#include "secure_connection/cipher.h"
#include "utils/clock.h"
#include "utils/error.h"

namespace gw {

// The outcome of one probe. status 0 with no err is the only healthy outcome; otherwise status is
// 1 (dial failed), 5 (setting the deadline failed), 6 (writing the request failed), 7 (reading or
// decoding the response failed) or the node's own code (0 to 255; 0 when the node sent code 0
// with an error text). err always starts with the request id in brackets.
struct ProbeResult {
  int status = 0;
  std::optional<Error> err;
};

// How the probe connects: Dial (net/tcp_conn.h) in production; tests put a wrapper around it.
using DialFunc =
    std::function<Result<TcpConn>(std::string_view address, std::chrono::nanoseconds timeout)>;

// A new random (version 4) UUID in canonical lower-case form (36 characters), from getrandom(2).
// If the random source fails, writes a fatal entry and ends the process: a probe cannot go on
// without a request id.
std::string NewRequestId();

class GaNodeProbe {
 public:
  static constexpr std::chrono::seconds kDialTimeout{2};
  static constexpr std::chrono::seconds kExchangeTimeout{3};
  // The cost written on every failure entry in place of a measured time.
  static constexpr int64_t kFailedCost = -100000;

  // The template is copied for every probe and never run itself. The clock gives the request's
  // time and the stage costs; the connection's deadline always follows the real monotonic clock.
  explicit GaNodeProbe(Cipher cipher, Clock& clock = Clock::Real(), DialFunc dial = Dial);

  // One probe; blocks at most about 5 s. Never throws.
  ProbeResult checkNodeStatus(std::string_view name, std::string_view upAddr,
                              std::string_view offAddr) const;

 private:
  Cipher cipher_;
  Clock& clock_;
  DialFunc dial_;
};

}  // namespace gw
