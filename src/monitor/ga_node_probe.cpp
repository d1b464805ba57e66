#include "monitor/ga_node_probe.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "log/log.h"
#include "secure_connection/secure_tcp.h"
#include "tlv/tlv_health.h"

namespace gw {

namespace {

constexpr std::string_view kActionDial = "CheckDial";
constexpr std::string_view kActionHealth = "CheckHealth";

int64_t ElapsedMs(Clock::MonoTime from, Clock::MonoTime to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The entry of one probe stage. The fields are only built when the level is written at all.
template <typename... A>
void LogStage(log::Level level, std::string_view action, std::string_view dst, int64_t cost,
              std::string_view name, int64_t code, fmt::format_string<A...> f, A&&... a) {
  if (!log::Enabled(level)) return;
  log::Fields fields{
      {"action", std::string(action)},
      {"dst", std::string(dst)},
      {"cost", cost},
      {"name", std::string(name)},
      {"code", code},
  };
  log::Default().Log(level, fmt::format(f, std::forward<A>(a)...), fields);
}

// Closes the probe's connection on every way out; the outcome of the close changes nothing.
class CloseOnExit {
 public:
  explicit CloseOnExit(WrapSecureTCPConn& conn) : conn_(conn) {}
  ~CloseOnExit() { (void)conn_.Close(); }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  WrapSecureTCPConn& conn_;
};

}  // namespace

std::string NewRequestId() {
  std::array<uint8_t, 16> b{};
  size_t got = 0;
  while (got < b.size()) {
    const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::Fatalf("[checkNodeStatus] read random source for the request id failed: {}",
                  ErrnoText(errno));
    }
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(kHex[b[i] >> 4]);
    id.push_back(kHex[b[i] & 0x0f]);
  }
  return id;
}

GaNodeProbe::GaNodeProbe(Cipher cipher, Clock& clock, DialFunc dial)
    : cipher_(std::move(cipher)), clock_(clock), dial_(std::move(dial)) {}

ProbeResult GaNodeProbe::checkNodeStatus(std::string_view name, std::string_view upAddr,
                                         std::string_view offAddr) const {
  const std::string requestId = NewRequestId();

  const Clock::MonoTime dialStart = clock_.Monotonic();
  Result<TcpConn> dialed = dial_(upAddr, kDialTimeout);
  const int64_t dialMs = ElapsedMs(dialStart, clock_.Monotonic());
  if (!dialed) {
    LogStage(log::Level::kWarning, kActionDial, upAddr, kFailedCost, name, 1, "{}", dialed.error());
    return {1, Wrap(fmt::format("[{}] dial upAddr failed", requestId), dialed.error())};
  }
  LogStage(log::Level::kInfo, kActionDial, upAddr, dialMs, name, 0, "success");

  // Each link starts both key streams afresh: the node does the same for every connection.
  WrapSecureTCPConn conn = NewWrapSecureTCPConn(std::move(*dialed), cipher_.Copy());
  CloseOnExit closer(conn);

  // One deadline for the request and the response together.
  if (Status s = conn.SetDeadline(std::chrono::steady_clock::now() + kExchangeTimeout); !s) {
    return {5, Wrap(fmt::format("[{}] set deadline failed", requestId), s.error())};
  }

  tlv::HealthCheckReq req;
  req.RequestId = requestId;
  req.Time = UnixSeconds(clock_.Now());
  req.OffAddr = std::string(offAddr);
  const Clock::MonoTime writeStart = clock_.Monotonic();
  Result<int64_t> written = req.Write(conn);
  const int64_t writeMs = ElapsedMs(writeStart, clock_.Monotonic());
  if (!written) {
    LogStage(log::Level::kWarning, kActionHealth, offAddr, kFailedCost, name, 6, "[{}] {}", writeMs,
             written.error());
    return {6, Wrap(fmt::format("[{}] write req failed", requestId), written.error())};
  }

  tlv::HealthCheckResp resp;
  const Clock::MonoTime readStart = clock_.Monotonic();
  Status read = resp.Read(conn);
  const int64_t readMs = ElapsedMs(readStart, clock_.Monotonic());
  if (!read) {
    LogStage(log::Level::kWarning, kActionHealth, offAddr, kFailedCost, name, 7, "[{}] {}", readMs,
             read.error());
    return {7, Wrap(fmt::format("[{}] read resp failed", requestId), read.error())};
  }

  if (!resp.IsSuccessful()) {
    // The node's verdict, with the time the answer took, like the other failure entries.
    LogStage(log::Level::kWarning, kActionHealth, offAddr, kFailedCost, name, resp.Code,
             "[{}] resp code: {}, err: {}", readMs, int{resp.Code}, resp.ErrMsg);
    return {resp.Code, Error(fmt::format("[{}] resp code: {}, err: {}", requestId, int{resp.Code},
                                         resp.ErrMsg))};
  }

  LogStage(log::Level::kInfo, kActionHealth, offAddr, ElapsedMs(readStart, clock_.Monotonic()),
           name, 0, "success");
  return {0, std::nullopt};
}

}  // namespace gw
