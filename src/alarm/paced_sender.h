// The alarm sender: a queue of alarm texts bounded by bytes, drained to a chat robot by one
// background thread, one message at a time with a 1-second pause after each send. A message is
// one text or, with the digest option, as many waiting texts as fit the robot's limit together.
//
// Producers never wait: a text that finds the queue full is dropped with a warning. The queue
// holds what the robot can take in a few minutes at its rate. The sender keeps within the robot's
// rate (a number of sends in any 60 seconds). A message whose send failed for now (a throttled or
// busy robot, a 5xx answer, a refused or broken connection, a time-out, a reply that is not the
// robot's) stays at the head and is tried again with a growing pause for up to 15 minutes; a
// message the robot refuses as wrong (a bad token, a failed security check, a body too long) is
// lost at once. Lost texts are counted and reported to the group in one notice once the queue
// has drained. Texts longer than the robot accepts are cut before they are queued. Every member
// function is safe to call from any thread.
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
// TrySendMsg never blocks either, and says whether the text was taken. DrainFor waits, at most
// the time given, until every text taken has been sent or counted lost, and returns how many are
// still held (waiting, or in a message being sent or retried).
class AlarmSender {
 public:
  virtual ~AlarmSender() = default;
  virtual void SendMsg(std::string_view text) = 0;
  virtual bool TrySendMsg(std::string_view text) = 0;
  virtual int64_t DrainFor(std::chrono::milliseconds within) = 0;
};

// How the sender paces itself and reports lost texts.
struct PacedSenderOptions {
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

// The pause before the next try of a message whose try failed for now: 60 s for a throttled
// robot; otherwise 2 s after the first failed try, doubling after each one, at most 60 s.
// tries: the failed tries so far, from 1.
std::chrono::seconds RetryPause(Error::Kind kind, int tries);

// Whether a failed try may succeed later (the message is kept and tried again).
bool IsTransient(Error::Kind kind);

class PacedSender final : public AlarmSender {
 public:
  // The queue holds the bytes the robot takes in this long at the sender's rate (messages of
  // kMaxAlarmBytes; without a limit, at the robot's own 20 a minute)...
  static constexpr std::chrono::minutes kQueueMinutes{3};
  // ...each text counting its bytes and this much more, so that tiny texts are bounded too.
  static constexpr size_t kTextOverheadBytes = 64;
  // A message whose tries keep failing for now is lost once its next try would come this long
  // after its first.
  static constexpr std::chrono::minutes kGiveUp{15};
  // A failed notice is tried again no sooner than this.
  static constexpr std::chrono::seconds kNoticeRetry{60};
  // With the digest option, a sender that was waiting for texts sends the first message this
  // long after its first text came, so that a burst (a pass's alarms) goes out in as few
  // messages as the cap allows.
  static constexpr std::chrono::seconds kGather{1};

  // A sender over the given robot client (none: every text is dropped). It sends nothing until
  // started; NewPacedSender does that. The clock gives the pauses, the rate window and the
  // times of lost texts.
  PacedSender(std::unique_ptr<RobotClient> client, std::vector<std::string> mobiles,
              PacedSenderOptions options = {}, Clock& clock = Clock::Real());
  // Stops the sending thread after its current try; queued texts are lost. The daemon never
  // destroys its sender; tests and the relay's drain at its end do.
  ~PacedSender() override;
  PacedSender(const PacedSender&) = delete;
  PacedSender& operator=(const PacedSender&) = delete;

  // Queues one text without waiting, cut to the robot's limit (see CapAlarmText). Dropped
  // silently without a client or when empty; dropped with the warning "[DingAlarm] msgChan is
  // full" (and counted as lost) when the queue has no room for it (QueueCapacityBytes).
  void SendMsg(std::string_view text) override;

  // Queues one text as SendMsg does, and says whether it was taken: false without a client, for an
  // empty text, or when the queue has no room for it. A text refused for a full queue is neither
  // logged nor counted as lost: the caller still holds it (the relay answers 503, and the
  // webhook's sender tries again).
  bool TrySendMsg(std::string_view text) override;

  // Waits up to `within` (real time) until no text is waiting and no message is being sent or
  // retried; the number of alarm texts still held then (0: all sent or counted lost). A pending
  // lost-text notice is not waited for.
  int64_t DrainFor(std::chrono::milliseconds within) override;

  // The bytes the waiting texts may take together (see kQueueMinutes and kTextOverheadBytes).
  size_t QueueCapacityBytes() const { return capacity_bytes_; }

 private:
  enum class Queued { kTaken, kIgnored, kFull };
  Queued Enqueue(std::string_view text);

  friend Result<std::unique_ptr<AlarmSender>> NewPacedSender(const RobotClientFactory&,
                                                             const std::string&, const std::string&,
                                                             const std::vector<std::string>&,
                                                             const std::string&, const std::string&,
                                                             PacedSenderOptions, Clock&);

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
  // Takes the next message from the queue, which is not empty. Holds mu_.
  Outgoing TakeLocked();
  // Sends one message of alarm texts, trying again while its failures are transient; a message
  // finally not sent is logged and its texts counted as lost. Its texts are no longer held after.
  void DeliverText(const Outgoing& out, std::stop_token stop);
  // Sends the notice; a failure puts its losses back and delays the next try.
  void DeliverNotice(const std::string& text);
  // One send, mentioning the mobiles or everyone; its end counts in the rate window.
  Status SendOnce(const std::string& text);
  void NoteLossLocked(Clock::WallTime when, int64_t texts = 1);
  // The Pause after each send; false when the thread is asked to stop.
  bool Pause(std::stop_token stop);

  std::unique_ptr<RobotClient> client_;  // set at construction, used only by the sending thread
  const std::vector<std::string> mobiles_;
  const PacedSenderOptions options_;
  const size_t capacity_bytes_;
  Clock& clock_;

  std::mutex mu_;                    // guards queue_, queued_bytes_, in_flight_ and losses_
  std::condition_variable_any cv_;   // signalled when a text is queued
  std::condition_variable drained_;  // signalled when a message leaves the sender
  std::deque<std::string> queue_;    // the texts waiting, oldest first
  size_t queued_bytes_ = 0;          // what they count against capacity_bytes_
  int64_t in_flight_ = 0;            // the alarm texts of the message being sent or retried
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
Result<std::unique_ptr<AlarmSender>> NewPacedSender(
    const RobotClientFactory& new_client, const std::string& access_token,
    const std::string& secret, const std::vector<std::string>& mobiles, const std::string& endpoint,
    const std::string& ca_file = "", PacedSenderOptions options = {}, Clock& clock = Clock::Real());

}  // namespace gw
