#include "alarm/ding_alarm.h"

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

// The most sends in any rate window; negative: no limit.
int64_t RateLimit(const DingAlarmOptions& o) {
  constexpr int64_t kRobotMaxPerMinute = 20;  // what the robot accepts before it refuses
  return o.max_per_minute == 0 ? kRobotMaxPerMinute : o.max_per_minute;
}

std::string LocalTime(Clock::WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string DropNoticeText(int64_t lost, Clock::WallTime first, Clock::WallTime last,
                           std::string_view local_address) {
  return fmt::format("[gatewarden] {} 条告警未能发送 ({}~{}), 详见 {} 日志", lost, LocalTime(first),
                     LocalTime(last), local_address);
}

std::pair<std::string, size_t> DigestMessage(const std::deque<std::string>& waiting) {
  auto head = [](size_t n) { return fmt::format("[gatewarden] 合并 {} 条告警", n); };
  constexpr size_t kSeparator = 2;  // the blank line before each text
  size_t n = 1;
  size_t body = kSeparator + waiting.front().size();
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

DingAlarm::DingAlarm(std::unique_ptr<RobotClient> alarm, std::vector<std::string> alarm_member,
                     DingAlarmOptions options, Clock& clock)
    : alarm_(std::move(alarm)),
      alarm_member_(std::move(alarm_member)),
      options_(std::move(options)),
      clock_(clock) {}

DingAlarm::~DingAlarm() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void DingAlarm::SendMsg(std::string_view text) {
  if (Enqueue(text) != Queued::kFull) return;
  {
    std::lock_guard lock(mu_);
    NoteLossLocked(clock_.Now());
  }
  log::Warnf("[DingAlarm] msgChan is full");
}

bool DingAlarm::TrySendMsg(std::string_view text) { return Enqueue(text) == Queued::kTaken; }

size_t DingAlarm::WaitSent(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (msg_chan_.empty() && !sending_) return 0;
      if (std::chrono::steady_clock::now() >= end) return msg_chan_.size() + (sending_ ? 1 : 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

DingAlarm::Queued DingAlarm::Enqueue(std::string_view text) {
  if (!alarm_ || text.empty()) return Queued::kIgnored;
  std::string capped = CapAlarmText(std::string(text));
  std::lock_guard lock(mu_);
  if (msg_chan_.size() - (claimed_ ? 1 : 0) >= kQueueCapacity) return Queued::kFull;
  if (idle_ && msg_chan_.empty()) {
    // The waiting thread takes this text as soon as it runs: it is not one of the 10 waiting.
    claimed_ = true;
    idle_ = false;
  }
  msg_chan_.push_back(std::move(capped));
  metrics::Global().SetAlarmQueueLength(static_cast<int64_t>(msg_chan_.size()));
  cv_.notify_one();
  return Queued::kTaken;
}

void DingAlarm::NoteLossLocked(Clock::WallTime when, int64_t texts) {
  metrics::Global().CountAlarmTextDropped(texts);
  if (losses_.count == 0) losses_.first = when;
  losses_.count += texts;
  losses_.last = when;
}

void DingAlarm::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { Drain(stop); });
}

void DingAlarm::Drain(std::stop_token stop) {
  while (WaitForRate(stop)) {
    std::optional<Outgoing> next = Next(stop);
    if (!next) return;
    if (next->notice) {
      DeliverNotice(next->text);
    } else {
      DeliverText(*next, stop);
      std::lock_guard lock(mu_);
      sending_ = false;
    }
    if (!Pause(stop)) return;
  }
}

bool DingAlarm::WaitForRate(std::stop_token stop) {
  const int64_t limit = RateLimit(options_);
  if (limit < 0) return !stop.stop_requested();
  for (;;) {
    const Clock::MonoTime now = clock_.Monotonic();
    while (!recent_sends_.empty() && now - recent_sends_.front() >= kRateWindow) {
      recent_sends_.pop_front();
    }
    if (recent_sends_.size() < static_cast<uint64_t>(limit)) return !stop.stop_requested();
    if (!clock_.SleepUnlessStopped(recent_sends_.front() + kRateWindow - now, stop)) return false;
  }
}

std::optional<DingAlarm::Outgoing> DingAlarm::Next(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stop.stop_requested()) return std::nullopt;
    if (!msg_chan_.empty()) {
      Outgoing out;
      if (options_.digest && msg_chan_.size() > 1) {
        auto [message, n] = DigestMessage(msg_chan_);
        out.text = std::move(message);
        out.texts = static_cast<int64_t>(n);
        msg_chan_.erase(msg_chan_.begin(), msg_chan_.begin() + static_cast<ptrdiff_t>(n));
      } else {
        out.text = std::move(msg_chan_.front());
        msg_chan_.pop_front();
      }
      metrics::Global().SetAlarmQueueLength(static_cast<int64_t>(msg_chan_.size()));
      claimed_ = false;
      idle_ = false;
      sending_ = true;
      return out;
    }
    idle_ = true;
    if (!options_.drop_notice || losses_.count == 0) {
      cv_.wait(lock, stop, [this] { return !msg_chan_.empty(); });
      continue;
    }
    const Clock::MonoTime now = clock_.Monotonic();
    if (now >= notice_not_before_) {
      in_notice_ = losses_;
      losses_ = Losses{};
      idle_ = false;
      metrics::Global().CountAlarmRaised(metrics::AlarmKind::kLostTexts);
      return Outgoing{DropNoticeText(in_notice_.count, in_notice_.first, in_notice_.last,
                                     options_.local_address),
                      true};
    }
    // The notice is not due yet: look at the queue again every second meanwhile.
    lock.unlock();
    clock_.SleepUnlessStopped(
        std::min<std::chrono::nanoseconds>(notice_not_before_ - now, std::chrono::seconds(1)),
        stop);
    lock.lock();
  }
}

void DingAlarm::DeliverText(const Outgoing& out, std::stop_token stop) {
  const Clock::MonoTime first_try = clock_.Monotonic();
  for (;;) {
    Status st = SendOnce(out.text);
    if (st) return;
    if (st.error().kind() == Error::Kind::kThrottled &&
        clock_.Monotonic() + kThrottleRetry - first_try < kThrottleGiveUp) {
      log::Warnf("[DingAlarm] robot throttled, retrying in 60s");
      if (!clock_.SleepUnlessStopped(kThrottleRetry, stop) || !WaitForRate(stop)) return;
      continue;
    }
    log::Errorf("[DingAlarm] send message failed: {}", st.error());
    std::lock_guard lock(mu_);
    NoteLossLocked(clock_.Now(), out.texts);
    return;
  }
}

void DingAlarm::DeliverNotice(const std::string& text) {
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
  if (losses_.count > 0) in_notice_.last = losses_.last;
  in_notice_.count += losses_.count;
  losses_ = in_notice_;
}

Status DingAlarm::SendOnce(const std::string& text) {
  Mention mention = alarm_member_.empty() ? Mention::Everyone() : Mention::Mobiles(alarm_member_);
  Status st = alarm_->SendText(text, mention);
  metrics::Global().CountAlarmSend(st ? metrics::SendResult::kOk
                                   : st.error().kind() == Error::Kind::kThrottled
                                       ? metrics::SendResult::kThrottled
                                       : metrics::SendResult::kFailed);
  // The end of the send, not its Start, counts: the robot counts arrivals, which come later than
  // the Start, so a window of ends can never hold more than the robot allows.
  recent_sends_.push_back(clock_.Monotonic());
  const int64_t limit = RateLimit(options_);
  if (limit < 0 || recent_sends_.size() > static_cast<uint64_t>(limit)) recent_sends_.pop_front();
  return st;
}

bool DingAlarm::Pause(std::stop_token stop) {
  return clock_.SleepUnlessStopped(std::chrono::seconds(1), stop);
}

Result<std::unique_ptr<Alarm>> NewDingAlarmAndStart(
    const RobotClientFactory& new_client, const std::string& access_token,
    const std::string& secret, const std::vector<std::string>& members, const std::string& endpoint,
    const std::string& ca_file, DingAlarmOptions options, Clock& clock) {
  if (access_token.empty() || secret.empty()) {
    return std::make_unique<DingAlarm>(nullptr, members, std::move(options), clock);
  }
  auto client = new_client(RobotSettings{access_token, secret, endpoint, ca_file}, clock);
  if (!client) return Fail(client.error());
  auto alarm = std::make_unique<DingAlarm>(std::move(*client), members, std::move(options), clock);
  alarm->Start();
  return alarm;
}

}  // namespace gw
