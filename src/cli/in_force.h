// The services in force that a reload may replace while other threads use them: the robot
// sender and the Alertmanager output. Each forwards to the object in force; a user holds what it
// was given until its call ends. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "alarm/alertmanager.h"
#include "alarm/paced_sender.h"

namespace gw {

// The one object of a kind in force, which a reload may replace while other threads use it: a
// user holds what Get gave it until its call ends. Safe from any thread.
template <typename T>
class InForce {
 public:
  explicit InForce(std::shared_ptr<T> first = nullptr) : current_(std::move(first)) {}
  std::shared_ptr<T> Get() const {
    std::lock_guard lock(mu_);
    return current_;
  }
  // Puts next in place and returns the object it replaces.
  std::shared_ptr<T> Swap(std::shared_ptr<T> next) {
    std::lock_guard lock(mu_);
    return std::exchange(current_, std::move(next));
  }

 private:
  mutable std::mutex mu_;  // guards current_
  std::shared_ptr<T> current_;
};

// Forwards alarm texts to the sender of the robot settings in force; a reload that changes them
// puts a new sender in place. Safe from any thread.
class SwitchableAlarm final : public AlarmSender {
 public:
  explicit SwitchableAlarm(std::shared_ptr<AlarmSender> first) : current_(std::move(first)) {}
  void SendMsg(std::string_view text) override { current_.Get()->SendMsg(text); }
  bool TrySendMsg(std::string_view text) override { return current_.Get()->TrySendMsg(text); }
  int64_t DrainFor(std::chrono::milliseconds within) override {
    return current_.Get()->DrainFor(within);
  }
  // Puts next in place and returns the sender it replaces.
  std::shared_ptr<AlarmSender> Swap(std::shared_ptr<AlarmSender> next) {
    return current_.Swap(std::move(next));
  }

 private:
  InForce<AlarmSender> current_;
};

// Forwards alerts to the Alertmanager output in force (none: dropped); a reload that changes the
// Alertmanager settings puts a new output in place. Safe from any thread.
class SwitchableAlerts {
 public:
  void Update(AlertUpdate update) {
    if (auto to = current_.Get()) to->Update(std::move(update));
  }
  // Puts next (may be null) in place and returns the output it replaces.
  std::shared_ptr<AlertmanagerOutput> Swap(std::shared_ptr<AlertmanagerOutput> next) {
    return current_.Swap(std::move(next));
  }
  std::shared_ptr<AlertmanagerOutput> Get() const { return current_.Get(); }

 private:
  InForce<AlertmanagerOutput> current_;
};

}  // namespace gw
