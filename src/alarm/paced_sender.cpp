/*
 * Sends queued alarm texts to the robot from one background thread, with a queue limited by bytes
 * and with retries for passing failures. A text goes from Enqueue into queue_, then through
 * TakeLocked into an Outgoing message, and DeliverText repeats the send until it succeeds, fails
 * for good or runs out of time. Texts lost on the way gather in losses_ and go out as a notice
 * when the queue is empty. Producers and the thread meet under mu_, which is released during sends
 * and sleeps.
 */
#include "alarm/paced_sender.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "alarm/alarm_text.h"
#include "log/log.h"
#include "metrics/metrics.h"

namespace gw {

namespace {

constexpr std::chrono::seconds kRateWindow{60};

constexpr int64_t kRobotMaxPerMinute = 20;  // what the robot accepts before it refuses

// The most sends in any rate window; negative: no limit.
int64_t RateLimit(const PacedSenderOptions& o) {
  return o.max_per_minute == 0 ? kRobotMaxPerMinute : o.max_per_minute;
}

// The bytes the robot takes in kQueueMinutes at the sender's rate.
size_t QueueCapacity(const PacedSenderOptions& o) {
  // With no limit the robot's 20 a minute stands in, as a negative rate cast to size_t would give
  // a meaningless, huge factor.
  const int64_t per_minute = RateLimit(o) > 0 ? RateLimit(o) : kRobotMaxPerMinute;
  return static_cast<size_t>(per_minute) * kMaxAlarmBytes *
         static_cast<size_t>(PacedSender::kQueueMinutes.count());
}

}  // namespace

std::string DropNoticeText(int64_t lost, Clock::WallTime first, Clock::WallTime last,
                           std::string_view local_address) {
  return fmt::format("[gatewarden] {} 条告警未能发送 ({}~{}), 详见 {} 日志", lost,
                     LocalTimeText(first), LocalTimeText(last), local_address);
}

std::pair<std::string, size_t> DigestMessage(const std::deque<std::string>& waiting) {
  auto head = [](size_t n) { return fmt::format("[gatewarden] 合并 {} 条告警", n); };
  constexpr size_t kSeparator = 2;  // the blank line before each text
  size_t n = 1;
  size_t body = kSeparator + waiting.front().size();
  // Each candidate is measured with the heading for n + 1, which gains a byte when the count
  // reaches 10. The first text that does not fit ends the loop, so the texts taken are a prefix of
  // the queue and TakeLocked can remove them from the front.
  while (n < waiting.size() &&
         head(n + 1).size() + body + kSeparator + waiting[n].size() <= kMaxAlarmBytes) {
    body += kSeparator + waiting[n].size();
    ++n;
  }
  if (n == 1) return {waiting.front(), 1};
  std::string message = head(n);
  message.reserve(message.size() + body);
  for (size_t i = 0; i < n; ++i) {
    message += "\n\n";
    message += waiting[i];
  }
  return {std::move(message), n};
}

std::chrono::seconds RetryPause(Error::Kind kind, int tries) {
  constexpr std::chrono::seconds kFirst{2}, kLongest{60};
  if (kind == Error::Kind::kThrottled) return kLongest;
  std::chrono::seconds pause = kFirst;
  // Tries 1 to 5 give 2, 4, 8, 16 and 32 seconds, and try 6 reaches 64, which is cut to 60 below.
  // The loop stops once the pause reaches 60, so a large count cannot overflow it.
  for (int i = 1; i < tries && pause < kLongest; ++i) pause *= 2;
  return std::min(pause, kLongest);
}

// Kinds outside this list are final: DeliverText gives the message up at the first such error,
// without a pause.
bool IsTransient(Error::Kind kind) {
  return kind == Error::Kind::kThrottled || kind == Error::Kind::kTimeout ||
         kind == Error::Kind::kUnavailable || kind == Error::Kind::kNoDescriptors;
}

// The capacity is worked out from the member options_, since the parameter has been moved from by
// then; options_ must therefore be declared before capacity_bytes_.
PacedSender::PacedSender(std::unique_ptr<RobotClient> client, std::vector<std::string> mobiles,
                         PacedSenderOptions options, Clock& clock)
    : client_(std::move(client)),
      mobiles_(std::move(mobiles)),
      options_(std::move(options)),
      capacity_bytes_(QueueCapacity(options_)),
      clock_(clock) {}

PacedSender::~PacedSender() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void PacedSender::SendMsg(std::string_view text) {
  if (Enqueue(text) != Queued::kFull) return;
  {
    std::lock_guard lock(mu_);
    NoteLossLocked(clock_.Now());
  }
  log::Warnf("[DingAlarm] msgChan is full");
}

bool PacedSender::TrySendMsg(std::string_view text) { return Enqueue(text) == Queued::kTaken; }

int64_t PacedSender::DrainFor(std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  std::unique_lock lock(mu_);
  // Counts texts, not messages: 3 queued and a digest of 4 being sent make 7. A notice in progress
  // adds nothing, as in_flight_ is set only when texts are taken.
  auto held = [this] { return static_cast<int64_t>(queue_.size()) + in_flight_; };
  // Without a running thread nothing would lower the count, so waiting would only use up the time.
  if (!thread_.joinable()) return held();
  drained_.wait_until(lock, until, [&] { return held() == 0; });
  return held();
}

PacedSender::Queued PacedSender::Enqueue(std::string_view text) {
  if (!client_ || text.empty()) return Queued::kIgnored;
  std::string capped = CapAlarmText(std::string(text));
  const size_t cost = capped.size() + kTextOverheadBytes;
  std::lock_guard lock(mu_);
  // The limit is on bytes, and the overhead added to each cost makes very short texts use it up
  // too. A text that exactly reaches the capacity still fits.
  if (queued_bytes_ + cost > capacity_bytes_) return Queued::kFull;
  queued_bytes_ += cost;
  queue_.push_back(std::move(capped));
  metrics::Global().SetAlarmQueueLength(static_cast<int64_t>(queue_.size()));
  cv_.notify_one();
  return Queued::kTaken;
}

void PacedSender::NoteLossLocked(Clock::WallTime when, int64_t texts) {
  metrics::Global().CountAlarmTextDropped(texts);
  if (losses_.count == 0) losses_.first = when;
  losses_.count += texts;
  losses_.last = when;
}

void PacedSender::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { Drain(stop); });
}

void PacedSender::Drain(std::stop_token stop) {
  while (WaitForRate(stop)) {
    std::optional<Outgoing> next = Next(stop);
    if (!next) return;
    if (next->notice) {
      DeliverNotice(next->text);
    } else {
      DeliverText(*next, stop);
    }
    if (!Pause(stop)) return;
  }
}

bool PacedSender::WaitForRate(std::stop_token stop) {
  const int64_t limit = RateLimit(options_);
  if (limit < 0) return !stop.stop_requested();
  for (;;) {
    const Clock::MonoTime now = clock_.Monotonic();
    while (!recent_sends_.empty() && now - recent_sends_.front() >= kRateWindow) {
      recent_sends_.pop_front();
    }
    if (recent_sends_.size() < static_cast<uint64_t>(limit)) return !stop.stop_requested();
    // With a limit of 2 and sends that ended at 0 and 30 seconds, a call at 40 sleeps 20 seconds;
    // at 60 the first entry leaves the window and one slot is free.
    if (!clock_.SleepUnlessStopped(recent_sends_.front() + kRateWindow - now, stop)) return false;
  }
}

PacedSender::Outgoing PacedSender::TakeLocked() {
  Outgoing out;
  size_t n = 1;
  if (options_.digest && queue_.size() > 1) {
    auto [message, taken] = DigestMessage(queue_);
    out.text = std::move(message);
    n = taken;
  } else {
    out.text = std::move(queue_.front());
  }
  for (size_t i = 0; i < n; ++i) {
    queued_bytes_ -= queue_.front().size() + kTextOverheadBytes;
    queue_.pop_front();
  }
  out.texts = static_cast<int64_t>(n);
  // Set in the same locked step that removes these texts from the queue, so DrainFor does not see
  // a moment when they are in neither place.
  in_flight_ = out.texts;
  metrics::Global().SetAlarmQueueLength(static_cast<int64_t>(queue_.size()));
  return out;
}

std::optional<PacedSender::Outgoing> PacedSender::Next(std::stop_token stop) {
  std::unique_lock lock(mu_);
  bool waited = false;  // the queue was empty: what is there now came while the sender was idle
  for (;;) {
    if (stop.stop_requested()) return std::nullopt;
    if (!queue_.empty()) {
      if (waited && options_.digest) {
        // The first text of a burst: the rest of it comes within moments.
        waited = false;
        // The queue cannot become empty during this sleep, as only this thread removes texts. With
        // waited cleared, the next round takes them instead of sleeping again.
        lock.unlock();
        if (!clock_.SleepUnlessStopped(kGather, stop)) return std::nullopt;
        lock.lock();
        continue;
      }
      return TakeLocked();
    }
    waited = true;
    if (!options_.drop_notice || losses_.count == 0) {
      cv_.wait(lock, stop, [this] { return !queue_.empty(); });
      continue;
    }
    const Clock::MonoTime now = clock_.Monotonic();
    if (now >= notice_not_before_) {
      in_notice_ = losses_;
      losses_ = Losses{};
      metrics::Global().CountAlarmRaised(metrics::AlarmKind::kLostTexts);
      return Outgoing{DropNoticeText(in_notice_.count, in_notice_.first, in_notice_.last,
                                     options_.local_address),
                      true, 0};
    }
    // The notice is not due yet: look at the queue again every second meanwhile.
    lock.unlock();
    clock_.SleepUnlessStopped(
        std::min<std::chrono::nanoseconds>(notice_not_before_ - now, std::chrono::seconds(1)),
        stop);
    lock.lock();
  }
}

void PacedSender::DeliverText(const Outgoing& out, std::stop_token stop) {
  const Clock::MonoTime first_try = clock_.Monotonic();
  std::optional<Error> failure;
  for (int tries = 1;; ++tries) {
    Status st = SendOnce(out.text);
    if (st) break;
    const Error::Kind kind = st.error().kind();
    const std::chrono::seconds pause = RetryPause(kind, tries);
    // A retry is made only if its pause would end within kGiveUp of the first try; the wait for
    // the rate that follows the pause is not included.
    if (IsTransient(kind) && clock_.Monotonic() + pause - first_try < kGiveUp) {
      if (kind == Error::Kind::kThrottled) {
        log::Warnf("[DingAlarm] robot throttled, retrying in 60s");
      } else {
        log::Warnf("[DingAlarm] send message failed: {}, retrying in {}s", st.error(),
                   pause.count());
      }
      if (clock_.SleepUnlessStopped(pause, stop) && WaitForRate(stop)) continue;
      return;  // stopped: the message goes with the sender
    }
    failure = st.error();
    break;
  }
  if (failure) log::Errorf("[DingAlarm] send message failed: {}", *failure);
  {
    std::lock_guard lock(mu_);
    // A digest that fails loses each text it carries, so out.texts is added and not 1. in_flight_
    // is cleared under the same lock, before the waiters in DrainFor are woken.
    if (failure) NoteLossLocked(clock_.Now(), out.texts);
    in_flight_ = 0;
  }
  drained_.notify_all();
}

void PacedSender::DeliverNotice(const std::string& text) {
  Status st = SendOnce(text);
  if (st) return;
  if (st.error().kind() == Error::Kind::kThrottled) {
    log::Warnf("[DingAlarm] robot throttled, retrying in 60s");
  } else {
    log::Errorf("[DingAlarm] send message failed: {}", st.error());
  }
  // The losses it reported are reported again; the notice itself is not a loss.
  notice_not_before_ = clock_.Monotonic() + kNoticeRetry;
  std::lock_guard lock(mu_);
  // If 2 texts are lost while a notice for 3 fails, losses_ becomes 5 with the old first time and
  // the newer last time. Without new losses the old last time must stay, as losses_ was reset when
  // the notice was built.
  if (losses_.count > 0) in_notice_.last = losses_.last;
  in_notice_.count += losses_.count;
  losses_ = in_notice_;
}

Status PacedSender::SendOnce(const std::string& text) {
  Mention mention = mobiles_.empty() ? Mention::Everyone() : Mention::Mobiles(mobiles_);
  Status st = client_->SendText(text, mention);
  metrics::Global().CountAlarmSend(st ? metrics::SendResult::kOk
                                   : st.error().kind() == Error::Kind::kThrottled
                                       ? metrics::SendResult::kThrottled
                                       : metrics::SendResult::kFailed);
  // The end of the send, not its Start, counts: the robot counts arrivals, which come later than
  // the Start, so a window of ends can never hold more than the robot allows.
  recent_sends_.push_back(clock_.Monotonic());
  const int64_t limit = RateLimit(options_);
  // With no limit the window is not consulted, so it is kept empty instead of growing with each
  // send.
  if (limit < 0 || recent_sends_.size() > static_cast<uint64_t>(limit)) recent_sends_.pop_front();
  return st;
}

bool PacedSender::Pause(std::stop_token stop) {
  return clock_.SleepUnlessStopped(std::chrono::seconds(1), stop);
}

Result<std::unique_ptr<AlarmSender>> NewPacedSender(
    const RobotClientFactory& new_client, const std::string& access_token,
    const std::string& secret, const std::vector<std::string>& mobiles, const std::string& endpoint,
    const std::string& ca_file, PacedSenderOptions options, Clock& clock) {
  if (access_token.empty() || secret.empty()) {
    return std::make_unique<PacedSender>(nullptr, mobiles, std::move(options), clock);
  }
  auto client = new_client(RobotSettings{access_token, secret, endpoint, ca_file}, clock);
  if (!client) return Fail(client.error());
  auto sender =
      std::make_unique<PacedSender>(std::move(*client), mobiles, std::move(options), clock);
  // Started only once the object is fully built, since the thread uses its members at once.
  sender->Start();
  return sender;
}

}  // namespace gw
