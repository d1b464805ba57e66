#include "monitor/ga_node_probe.h"

#include <poll.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "log/log.h"
#include "tlv/tlv.h"
#include "tlv/tlv_health.h"
#include "utils/hex.h"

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
  log::Default().Log(level, fmt::format(f, std::forward<A>(a)...), std::move(fields));
}

}  // namespace

Result<std::string> NewRequestId() {
  // Random bytes are read 32 ids at a time: one system call less for nearly every probe. Only
  // the probe thread makes ids; each thread has its own reserve all the same.
  constexpr size_t kReserve = 32 * 16;
  thread_local std::array<uint8_t, kReserve> reserve{};
  thread_local size_t used = kReserve;
  if (used == kReserve) {
    size_t got = 0;
    while (got < reserve.size()) {
      const ssize_t n = ::getrandom(reserve.data() + got, reserve.size() - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("read random source for the request id failed"));
      }
      got += static_cast<size_t>(n);
    }
    used = 0;
  }
  std::array<uint8_t, 16> b{};
  std::copy_n(reserve.begin() + static_cast<std::ptrdiff_t>(used), b.size(), b.begin());
  used += b.size();
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string id;
  id.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    AppendHexByte(&id, b[i]);
  }
  return id;
}

ProbeRun::ProbeRun(const ProbeTarget& target, const Cipher& tmpl, Clock& clock)
    : target_(target), template_(tmpl), clock_(clock), begun_(clock_.Monotonic()) {
  Result<std::string> id = NewRequestId();
  if (!id) {
    result_ = ProbeResult{kProbeDialFailed, std::move(id.error())};
    return;
  }
  request_id_ = std::move(*id);
  stage_start_ = begun_;
  dial_.emplace(target_.up_addr, kDialTimeout);
  if (dial_->Done()) OnDialed();
}

void ProbeRun::GiveUp() {
  const Error err(fmt::format("[{}] dial upAddr failed: this host is out of file descriptors, "
                              "the node was not asked: {}",
                              request_id_, *shortage_),
                  Error::Kind::kNoDescriptors);
  LogStage(log::Level::kWarning, kActionDial, target_.up_addr, kFailedCost, target_.name, 1, "{}",
           err);
  result_ = ProbeResult{kProbeDialFailed, err};
}

ProbeResult ProbeRun::TakeResult() {
  ProbeResult r = std::move(*result_);
  r.duration = clock_.Monotonic() - begun_;
  return r;
}

void ProbeRun::Advance(short revents) {
  if (!conn_) {
    dial_->Advance(revents);
    if (dial_->Done()) OnDialed();
    return;
  }
  const bool late = std::chrono::steady_clock::now() >= deadline_;
  if (stage_ == Stage::kWrite) {
    if (late) return WriteFailed(conn_->TimeoutError("write"));
    return WriteSome();
  }
  if (late) return ReadEnded(conn_->TimeoutError("read"));
  if (revents != 0) ReadSome();
}

void ProbeRun::OnDialed() {
  Result<TcpConn> dialed = dial_->Take();
  const int64_t dial_ms = ElapsedMs(stage_start_, clock_.Monotonic());
  if (!dialed && dialed.error().IsNoDescriptors()) {
    // Not the node's failure: the pass starts this probe again once a descriptor is free.
    shortage_ = std::move(dialed.error());
    return;
  }
  if (!dialed) {
    LogStage(log::Level::kWarning, kActionDial, target_.up_addr, kFailedCost, target_.name, 1, "{}",
             dialed.error());
    result_ =
        ProbeResult{kProbeDialFailed,
                    Wrap(fmt::format("[{}] dial upAddr failed", request_id_), dialed.error())};
    return;
  }
  LogStage(log::Level::kInfo, kActionDial, target_.up_addr, dial_ms, target_.name, 0, "success");
  conn_.emplace(std::move(*dialed));
  // Each link starts both key streams afresh: the node does the same for every connection.
  cipher_.emplace(template_.Copy());
  // One deadline for the request and the response together.
  deadline_ = std::chrono::steady_clock::now() + kExchangeTimeout;

  tlv::HealthCheckReq req;
  req.request_id = request_id_;
  req.time = UnixSeconds(clock_.Now());
  req.off_addr = std::string(target_.off_addr);
  stage_start_ = clock_.Monotonic();
  Result<tlv::BytesBuffer> packet = req.Packet();
  if (!packet) return WriteFailed(packet.error());
  request_ = std::move(*packet);
  cipher_->Encode(request_);
  stage_ = Stage::kWrite;
  WriteSome();
}

void ProbeRun::WriteSome() {
  Result<size_t> n = conn_->WriteNow(std::span(request_).subspan(sent_));
  if (!n) return WriteFailed(n.error());
  sent_ += *n;
  if (sent_ < request_.size()) return;  // wait until the socket takes more
  request_ = {};
  stage_ = Stage::kRead;
  stage_start_ = clock_.Monotonic();
  // The answer cannot be there yet: wait for it rather than try a read first.
}

void ProbeRun::WriteFailed(const Error& err) {
  const int64_t write_ms = ElapsedMs(stage_start_, clock_.Monotonic());
  LogStage(log::Level::kWarning, kActionHealth, target_.off_addr, kFailedCost, target_.name, 6,
           "[{}] {}", write_ms, err);
  End(ProbeResult{kProbeWriteFailed, Wrap(fmt::format("[{}] write req failed", request_id_), err)});
}

// Reads what has arrived, keeping nothing past the end of the one response packet.
void ProbeRun::ReadSome() {
  std::array<uint8_t, 512> chunk;
  for (;;) {
    // Until the header is in, the packet's length is unknown: a whole usual answer is asked for
    // at once (one read, not one for the header and one for the rest), and what comes after
    // the packet is dropped below.
    const size_t room =
        want_ == kHeaderSize ? chunk.size() : std::min(chunk.size(), want_ - received_.size());
    Result<size_t> n = conn_->ReadNow(std::span(chunk).first(room));
    if (!n) return ReadEnded(std::move(n.error()));
    if (*n == 0) return;  // nothing more just now
    cipher_->Decode(std::span(chunk).first(*n));
    received_.insert(received_.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(*n));
    if (received_.size() < want_) continue;
    if (want_ == kHeaderSize) {
      // The header tells how much more belongs to the packet. A header that the reader will
      // refuse ends the read here, as it did the blocking one.
      Result<tlv::TlvHeader> h = tlv::DecodeHeaderTypeLength(received_);
      if (h && h->type == tlv::kTlvTypeHealthCheck && h->length <= tlv::kReadBufferSize) {
        want_ = kHeaderSize + h->length;
        if (received_.size() < want_) continue;
      }
    }
    received_.resize(want_);
    return ReadEnded(std::nullopt);
  }
}

// Decodes what was received; end is how the connection ended before the packet was whole. A
// connection that failed otherwise than by ending cleanly fails the read as it is, as a
// blocking read of the packet would have.
void ProbeRun::ReadEnded(std::optional<Error> end) {
  tlv::HealthCheckResp resp;
  Status read = end && !end->IsEof() ? Status(Fail(std::move(*end))) : resp.Parse(received_);
  const int64_t read_ms = ElapsedMs(stage_start_, clock_.Monotonic());
  if (!read) {
    LogStage(log::Level::kWarning, kActionHealth, target_.off_addr, kFailedCost, target_.name, 7,
             "[{}] {}", read_ms, read.error());
    return End(ProbeResult{kProbeReadFailed,
                           Wrap(fmt::format("[{}] read resp failed", request_id_), read.error())});
  }
  if (!resp.IsSuccessful()) {
    // The node's verdict, with the time the answer took, like the other failure entries.
    LogStage(log::Level::kWarning, kActionHealth, target_.off_addr, kFailedCost, target_.name,
             resp.code, "[{}] resp code: {}, err: {}", read_ms, int{resp.code}, resp.err_msg);
    return End(ProbeResult{resp.code, Error(fmt::format("[{}] resp code: {}, err: {}", request_id_,
                                                        int{resp.code}, resp.err_msg))});
  }
  LogStage(log::Level::kInfo, kActionHealth, target_.off_addr, read_ms, target_.name, 0, "success");
  End(ProbeResult{0, std::nullopt});
}

// The connection is closed on every way out after the dial; the outcome of the close changes
// nothing.
void ProbeRun::End(ProbeResult r) {
  (void)conn_->Close();
  result_ = std::move(r);
}

}  // namespace gw
