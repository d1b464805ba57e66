// The alarm sender: a bounded queue of alarm texts drained to the DingTalk robot by one
// background thread, one text at a time with a 1-second pause after each send.
//
// Producers never wait: a text that finds the queue full is dropped with a warning. Delivery is
// best effort: each text is tried once, and a failed send is logged, nothing else. Every member
// function is safe to call from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "alarm/robot_client.h"
#include "config/config.h"
#include "utils/clock.h"

namespace gw {

// Raises alarms. SendMsg never blocks and never reports a failure; an empty text is ignored.
class IAlarm {
 public:
  virtual ~IAlarm() = default;
  virtual void SendMsg(std::string_view text) = 0;
};

class DingAlarm final : public IAlarm {
 public:
  static constexpr size_t kQueueCapacity = 10;

  // A sender over the given robot client (none: every text is dropped). It sends nothing until
  // started; NewDingAlarmAndStart does that. The clock gives the pause between sends.
  DingAlarm(std::unique_ptr<RobotClient> alarm, std::vector<std::string> alarm_member,
            Clock& clock = Clock::Real());
  // Stops the sending thread after its current send; queued texts are lost. The daemon never
  // destroys its sender; tests do.
  ~DingAlarm() override;
  DingAlarm(const DingAlarm&) = delete;
  DingAlarm& operator=(const DingAlarm&) = delete;

  // Queues one text without waiting. Dropped silently without a client or when empty; dropped
  // with the warning "[DingAlarm] msgChan is full" when 10 texts are already waiting.
  void SendMsg(std::string_view text) override;

 private:
  friend std::unique_ptr<IAlarm> NewDingAlarmAndStart(const std::string&, const std::string&,
                                                      const std::vector<std::string>&,
                                                      const std::string&, const std::string&,
                                                      Clock&);

  // Starts the sending thread; called once, and only with a client.
  void start();
  void run(std::stop_token stop);
  // Sends one text, mentioning alarmMember or everyone, and logs a failure.
  void handleMsg(const std::string& text);
  // The pause after each send; returns early when the thread is asked to stop.
  void pause(std::stop_token stop);

  std::unique_ptr<RobotClient> alarm_;  // set at construction, used only by the sending thread
  std::mutex mu_;                       // guards msgChan_
  std::condition_variable_any cv_;      // signalled when a text is queued
  std::deque<std::string> msgChan_;     // at most kQueueCapacity texts
  const std::vector<std::string> alarmMember_;
  Clock& clock_;
  std::jthread thread_;  // last, so that it stops before the members it uses go away
};

// Creates the process's alarm sender. With a non-empty access token and secret it creates the
// robot client for the endpoint ("https://oapi.dingtalk.com" by default) and CA file (empty: the
// system store) and starts the sending thread; if the client cannot be created it logs the
// warning "[DingAlarm] init dingTalk failed" and the sender drops every text. With either empty
// it logs nothing and drops every text. Always returns a usable sender.
std::unique_ptr<IAlarm> NewDingAlarmAndStart(
    const std::string& access_token, const std::string& secret,
    const std::vector<std::string>& members,
    const std::string& endpoint = std::string(kDefaultDingEndpoint),
    const std::string& ca_file = "", Clock& clock = Clock::Real());

}  // namespace gw
