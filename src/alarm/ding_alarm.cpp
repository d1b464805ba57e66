#include "alarm/ding_alarm.h"

#include <chrono>

#include "log/log.h"

namespace gw {

DingAlarm::DingAlarm(std::unique_ptr<RobotClient> alarm, std::vector<std::string> alarm_member,
                     Clock& clock)
    : alarm_(std::move(alarm)), alarmMember_(std::move(alarm_member)), clock_(clock) {}

DingAlarm::~DingAlarm() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void DingAlarm::SendMsg(std::string_view text) {
  if (!alarm_ || text.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (msgChan_.size() < kQueueCapacity) {
      msgChan_.emplace_back(text);
      cv_.notify_one();
      return;
    }
  }
  log::Warnf("[DingAlarm] msgChan is full");
}

void DingAlarm::start() {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void DingAlarm::run(std::stop_token stop) {
  for (;;) {
    std::string text;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [this] { return !msgChan_.empty(); })) return;
      text = std::move(msgChan_.front());
      msgChan_.pop_front();
    }
    handleMsg(text);
    pause(stop);
    if (stop.stop_requested()) return;
  }
}

void DingAlarm::handleMsg(const std::string& text) {
  Mention mention = alarmMember_.empty() ? Mention::Everyone() : Mention::Mobiles(alarmMember_);
  if (auto st = alarm_->SendText(text, mention); !st) {
    log::Errorf("[DingAlarm] send message failed: {}", st.error());
  }
}

void DingAlarm::pause(std::stop_token stop) {
  clock_.SleepUnlessStopped(std::chrono::seconds(1), stop);
}

std::unique_ptr<IAlarm> NewDingAlarmAndStart(const std::string& access_token,
                                             const std::string& secret,
                                             const std::vector<std::string>& members,
                                             const std::string& endpoint,
                                             const std::string& ca_file, Clock& clock) {
  if (access_token.empty() || secret.empty()) {
    return std::make_unique<DingAlarm>(nullptr, members, clock);
  }
  auto client = NewRobotClient(
      RobotSettings{access_token, secret,
                    endpoint.empty() ? std::string(kDefaultDingEndpoint) : endpoint, ca_file},
      clock);
  if (!client) {
    log::Warnf("[DingAlarm] init dingTalk failed");
    return std::make_unique<DingAlarm>(nullptr, members, clock);
  }
  auto alarm = std::make_unique<DingAlarm>(std::move(*client), members, clock);
  alarm->start();
  return alarm;
}

}  // namespace gw
