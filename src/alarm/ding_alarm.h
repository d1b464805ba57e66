// The alarm sender: a bounded queue of alarm texts drained to the DingTalk robot by one
// background thread, one message at a time with a 1-second Pause after each send. A message is one
// text or, with the digest option, as many waiting texts as fit the robot's limit together.
//
// Producers never wait: a text that finds the queue full is dropped with a warning. The sender
// keeps within the robot's rate (a number of sends in any 60 seconds); a text the robot refuses
// because it is throttled is tried again every 60 seconds for up to 15 minutes; any other failed
// send is logged and the text is lost. Lost texts are counted and reported to the group in one
// notice once the queue has drained. Texts longer than the robot accepts are cut before they are
// queued. Every member function is safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "alarm/robot.h"
#include "utils/clock.h"

namespace gw {

// Raises alarms. SendMsg never blocks and never reports a failure; an empty text is ignored.
// TrySendMsg never blocks either, and says whether the text was taken.
class Alarm {
 public:
  virtual ~Alarm() = default;
  virtual void SendMsg(std::string_view text) = 0;
  virtual bool TrySendMsg(std::string_view text) = 0;
  // Waits up to timeout for the texts queued to be sent (or given up); returns how many still
  // wait. For a program that stops: texts queued after the call may be left unsent.
  virtual size_t WaitSent(std::chrono::milliseconds /*timeout*/) { return 0; }
};

// How the sender paces itself and reports lost texts.
struct DingAlarmOptions {
  // The most sends started in any 60 seconds, on top of the 1-second Pause after each send;
  // 0 takes the robot's own limit of 20 a minute, a negative value sets no limit.
  int64_t max_per_minute = 0;
  // Whether lost texts are reported to the group in a notice.
  bool drop_notice = true;
  // This host's address, named in that notice.
  std::string local_address;
  // Whether texts waiting together go out as one message (see DigestMessage).
  bool digest = false;
};

// The message of the first texts of `waiting` that fit whole within kMaxAlarmBytes together,
// "[gatewarden] 合并 <n> 条告警", a blank line, then the n texts separated by blank lines; and n.
// A lone text (the only one waiting, or the only one that fits) is the message as it is. Reads
// nothing past the texts it takes; waiting must not be empty.
std::pair<std::string, size_t> DigestMessage(const std::deque<std::string>& waiting);

// The notice for lost texts: "[gatewarden] <n> 条告警未能发送 (<first>~<last>), 详见 <address>
// 日志", the times local and written YYYY-MM-DD HH:MM:SS.
std::string DropNoticeText(int64_t lost, Clock::WallTime first, Clock::WallTime last,
                           std::string_view local_address);

class DingAlarm final : public Alarm {
 public:
  static constexpr size_t kQueueCapacity = 10;
  // The robot's answer to a throttled robot is retried this long after it came...
  static constexpr std::chrono::seconds kThrottleRetry{60};
  // ...for as long as this since the text's first try.
  static constexpr std::chrono::minutes kThrottleGiveUp{15};
  // A failed notice is tried again no sooner than this.
  static constexpr std::chrono::seconds kNoticeRetry{60};

  // A sender over the given robot client (none: every text is dropped). It sends nothing until
  // started; NewDingAlarmAndStart does that. The clock gives the pauses, the rate window and the
  // times of lost texts.
  DingAlarm(std::unique_ptr<RobotClient> alarm, std::vector<std::string> alarm_member,
            DingAlarmOptions options = {}, Clock& clock = Clock::Real());
  // Stops the sending thread after its current send; queued texts are lost. The daemon never
  // destroys its sender; tests do.
  ~DingAlarm() override;
  DingAlarm(const DingAlarm&) = delete;
  DingAlarm& operator=(const DingAlarm&) = delete;

  // Queues one text without waiting, cut to the robot's limit (see CapAlarmText). Dropped
  // silently without a client or when empty; dropped with the warning "[DingAlarm] msgChan is
  // full" (and counted as lost) when 10 texts are already waiting. A sender waiting for texts
  // takes the first one at once, so it does not count as waiting.
  void SendMsg(std::string_view text) override;

  // Queues one text as SendMsg does, and says whether it was taken: false without a client, for an
  // empty text, or when 10 texts are already waiting. A text refused for a full queue is neither
  // logged nor counted as lost: the caller still holds it (the relay answers 503, and the
  // webhook's sender tries again).
  bool TrySendMsg(std::string_view text) override;

  // Waits until no text waits or is being sent, at most timeout; the texts still waiting or
  // being sent then (a message of several texts counts one).
  size_t WaitSent(std::chrono::milliseconds timeout) override;

 private:
  enum class Queued { kTaken, kIgnored, kFull };
  Queued Enqueue(std::string_view text);

  friend Result<std::unique_ptr<Alarm>> NewDingAlarmAndStart(const RobotClientFactory&,
                                                             const std::string&, const std::string&,
                                                             const std::vector<std::string>&,
                                                             const std::string&, const std::string&,
                                                             DingAlarmOptions, Clock&);

  // Texts lost since the last notice was delivered.
  struct Losses {
    int64_t count = 0;
    Clock::WallTime first{}, last{};
  };
  // What the sending thread sends next.
  struct Outgoing {
    std::string text;
    bool notice = false;
    int64_t texts = 1;  // the alarm texts the message carries
  };

  // Starts the sending thread; called once, and only with a client.
  void Start();
  void Drain(std::stop_token stop);
  // Waits until the rate allows a send; false when stopped.
  bool WaitForRate(std::stop_token stop);
  // Waits for the next text (with the digest option, the message of the texts waiting), or for
  // the notice when the queue is empty and it is due; none when stopped.
  std::optional<Outgoing> Next(std::stop_token stop);
  // Sends one message of alarm texts, trying again while the robot is throttled; a message finally
  // not sent is logged and its texts counted as lost.
  void DeliverText(const Outgoing& out, std::stop_token stop);
  // Sends the notice; a failure puts its losses back and delays the next try.
  void DeliverNotice(const std::string& text);
  // One send, mentioning alarmMember or everyone; its end counts in the rate window.
  Status SendOnce(const std::string& text);
  void NoteLossLocked(Clock::WallTime when, int64_t texts = 1);
  // The Pause after each send; false when the thread is asked to stop.
  bool Pause(std::stop_token stop);

  std::unique_ptr<RobotClient> alarm_;  // set at construction, used only by the sending thread
  const std::vector<std::string> alarm_member_;
  const DingAlarmOptions options_;
  Clock& clock_;

  std::mutex mu_;                     // guards msg_chan_, claimed_, idle_, sending_ and losses_
  std::condition_variable_any cv_;    // signalled when a text is queued
  std::deque<std::string> msg_chan_;  // kQueueCapacity texts waiting, plus one claimed
  bool claimed_ = false;  // the head of msg_chan_ went to a waiting sender and is not waiting
  bool idle_ = true;      // the sending thread waits for a text and would send it at once
  bool sending_ = false;  // the sending thread holds alarm texts taken from msg_chan_
  Losses losses_;

  // Used only by the sending thread.
  std::deque<Clock::MonoTime> recent_sends_;  // ends of the latest sends, for the rate window
  Losses in_notice_;                          // the losses the notice being sent reports
  Clock::MonoTime notice_not_before_{};

  std::jthread thread_;  // last, so that it stops before the members it uses go away
};

// Creates the process's alarm sender. With a non-empty access token and secret it makes the
// robot client (new_client: the daemon's runs each send in a helper process) for the endpoint (the
// configuration check fills in the default) and CA file (empty: the system store) and starts the
// sending thread; fails with the client's error when the client cannot be created (the daemon
// then does not start: configured alarms that cannot be sent are not switched off silently). With
// either empty it logs nothing and returns a sender that drops every text.
Result<std::unique_ptr<Alarm>> NewDingAlarmAndStart(
    const RobotClientFactory& new_client, const std::string& access_token,
    const std::string& secret, const std::vector<std::string>& members, const std::string& endpoint,
    const std::string& ca_file = "", DingAlarmOptions options = {}, Clock& clock = Clock::Real());

}  // namespace gw
