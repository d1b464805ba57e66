#include "monitor/ga_node_probe.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <thread>

#include "log/log.h"
#include "net/tcp_conn.h"
#include "tlv/tlv.h"
#include "tlv/tlv_health.h"
#include "utils/fd.h"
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
  log::Default().Log(level, fmt::format(f, std::forward<A>(a)...), fields);
}

constexpr size_t kHeaderSize = 6;

// One probe in flight, moved on step by step by the pass that owns it.
class ProbeRun {
 public:
  ProbeRun(const ProbeTarget& target, const Cipher& tmpl, Clock& clock)
      : target_(target), template_(tmpl), clock_(clock), begun_(clock_.Monotonic()) {
    Result<std::string> id = NewRequestId();
    if (!id) {
      result_ = ProbeResult{1, std::move(id.error())};
      return;
    }
    request_id_ = std::move(*id);
    stage_start_ = clock_.Monotonic();
    dial_.emplace(target_.up_addr, GaNodeProbe::kDialTimeout);
    if (dial_->Done()) OnDialed();
  }

  // True once the run is no longer in flight: it has its outcome, or it met this host's shortage
  // of descriptors before it could dial (Starved) and is to be started again.
  bool Done() const { return result_.has_value() || shortage_.has_value(); }
  bool Starved() const { return !result_.has_value() && shortage_.has_value(); }
  // Ends a starved run for good: a failure that names this host's shortage, not the node.
  void GiveUp() {
    const Error err(fmt::format("[{}] dial upAddr failed: this host is out of file descriptors, "
                                "the node was not asked: {}",
                                request_id_, *shortage_),
                    Error::Kind::kNoDescriptors);
    LogStage(log::Level::kWarning, kActionDial, target_.up_addr, GaNodeProbe::kFailedCost,
             target_.name, 1, "{}", err);
    result_ = ProbeResult{1, err};
  }
  const Error& shortage() const { return *shortage_; }
  ProbeResult TakeResult() {
    ProbeResult r = std::move(*result_);
    r.duration = clock_.Monotonic() - begun_;
    return r;
  }

  // What the run waits for while not done; Serial changes whenever the descriptor may have.
  int WaitFd() const { return conn_ ? conn_->fd() : dial_->WaitFd(); }
  short WaitEvents() const {
    if (!conn_) return dial_->WaitEvents();
    return stage_ == Stage::kWrite ? POLLOUT : POLLIN;
  }
  Deadline WakeAt() const { return conn_ ? deadline_ : dial_->WakeAt(); }
  uint32_t Serial() const { return conn_ ? conn_serial_ : dial_->Serial(); }

  // Moves on after the descriptor was ready (revents) or the wake-up time passed (0).
  void Advance(short revents) {
    if (!conn_) {
      dial_->Advance(revents);
      if (dial_->Done()) OnDialed();
      return;
    }
    const bool late = std::chrono::steady_clock::now() >= deadline_;
    if (stage_ == Stage::kWrite) {
      if (late) return WriteFailed(conn_->TimeoutError("write"));
      WriteSome();
      // An answer or a hang-up reported together with the room to write is read at once: an
      // edge-triggered wait would not report it again.
      if (Done() || stage_ != Stage::kRead || (revents & (POLLIN | POLLERR | POLLHUP)) == 0) return;
    } else if (late) {
      return ReadEnded(conn_->TimeoutError("read"));
    }
    if (revents != 0) ReadSome();
  }

  // True while the run waits on a lookup's wake-up descriptor, which it does not own (the lookup
  // thread may still hold it open).
  bool WaitsOnLookup() const { return !conn_ && dial_->Looking(); }

  const ProbeTarget& target() const { return target_; }

 private:
  enum class Stage { kWrite, kRead };

  void OnDialed() {
    Result<TcpConn> dialed = dial_->Take();
    const int64_t dial_ms = ElapsedMs(stage_start_, clock_.Monotonic());
    if (!dialed && dialed.error().IsNoDescriptors()) {
      // Not the node's failure: the pass starts this probe again once a descriptor is free.
      shortage_ = std::move(dialed.error());
      return;
    }
    if (!dialed) {
      LogStage(log::Level::kWarning, kActionDial, target_.up_addr, GaNodeProbe::kFailedCost,
               target_.name, 1, "{}", dialed.error());
      result_ =
          ProbeResult{1, Wrap(fmt::format("[{}] dial upAddr failed", request_id_), dialed.error())};
      return;
    }
    LogStage(log::Level::kInfo, kActionDial, target_.up_addr, dial_ms, target_.name, 0, "success");
    conn_.emplace(std::move(*dialed));
    conn_serial_ = dial_->Serial();  // the socket of the dial's last attempt: nothing to redo
    // Each link starts both key streams afresh: the node does the same for every connection.
    cipher_.emplace(template_.Copy());
    // One deadline for the request and the response together.
    deadline_ = std::chrono::steady_clock::now() + GaNodeProbe::kExchangeTimeout;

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

  void WriteSome() {
    Result<size_t> n = conn_->WriteNow(std::span(request_).subspan(sent_));
    if (!n) return WriteFailed(n.error());
    sent_ += *n;
    if (sent_ < request_.size()) return;  // wait until the socket takes more
    request_ = {};
    stage_ = Stage::kRead;
    stage_start_ = clock_.Monotonic();
    // The answer cannot be there yet: wait for it rather than try a read first.
  }

  void WriteFailed(const Error& err) {
    const int64_t write_ms = ElapsedMs(stage_start_, clock_.Monotonic());
    LogStage(log::Level::kWarning, kActionHealth, target_.off_addr, GaNodeProbe::kFailedCost,
             target_.name, 6, "[{}] {}", write_ms, err);
    End(ProbeResult{6, Wrap(fmt::format("[{}] write req failed", request_id_), err)});
  }

  // Reads what has arrived, keeping nothing past the end of the one response packet.
  void ReadSome() {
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
  void ReadEnded(std::optional<Error> end) {
    tlv::HealthCheckResp resp;
    Status read = end && !end->IsEof() ? Status(Fail(std::move(*end))) : resp.Parse(received_);
    const int64_t read_ms = ElapsedMs(stage_start_, clock_.Monotonic());
    if (!read) {
      LogStage(log::Level::kWarning, kActionHealth, target_.off_addr, GaNodeProbe::kFailedCost,
               target_.name, 7, "[{}] {}", read_ms, read.error());
      return End(
          ProbeResult{7, Wrap(fmt::format("[{}] read resp failed", request_id_), read.error())});
    }
    if (!resp.IsSuccessful()) {
      // The node's verdict, with the time the answer took, like the other failure entries.
      LogStage(log::Level::kWarning, kActionHealth, target_.off_addr, GaNodeProbe::kFailedCost,
               target_.name, resp.code, "[{}] resp code: {}, err: {}", read_ms, int{resp.code},
               resp.err_msg);
      return End(
          ProbeResult{resp.code, Error(fmt::format("[{}] resp code: {}, err: {}", request_id_,
                                                   int{resp.code}, resp.err_msg))});
    }
    LogStage(log::Level::kInfo, kActionHealth, target_.off_addr, read_ms, target_.name, 0,
             "success");
    End(ProbeResult{0, std::nullopt});
  }

  // The connection is closed on every way out after the dial; the outcome of the close changes
  // nothing.
  void End(ProbeResult r) {
    (void)conn_->Close();
    result_ = std::move(r);
  }

  ProbeTarget target_;
  const Cipher& template_;
  Clock& clock_;
  Clock::MonoTime begun_;  // the probe's start, for its duration
  std::string request_id_;
  std::optional<PendingDial> dial_;
  std::optional<TcpConn> conn_;
  uint32_t conn_serial_ = 0;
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
