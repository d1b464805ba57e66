// The GA proxy monitor: probes every up/off pair of the GA entries on a schedule, keeps the error
// texts of each pair's consecutive failures, and raises an alarm text each time a pair has failed
// alarm_time times in a row, unless the pair's previous alarm went out no more than
// suppression_time minutes before.
//
// Run starts one background thread: it sleeps frequency seconds (no Pause when frequency is not
// positive), then runs a pass over every node (GaNodeProbe::RunPass: up to `parallel` probes in
// flight, started in list order; with 1, one after another) and does each node's accounting as its
// probe ends; and repeats. With the alarm digest on, the alarms a pass raises for the pairs of one
// entry name and up address are held until every one of those pairs has been probed in the pass
// (or the pass ends), then handed over as the texts of DigestPairAlarms. The daemon never stops it;
// destroying the monitor stops and joins the thread (waking it from a Pause at once with the real
// clock; with another clock when its Sleep returns), after the probes in flight, if any, have
// ended.
//
// A new configuration (Reconfigure) is handed over to the thread and applied between passes: a
// pair (name, up, off) kept by it keeps its accounting (failures, slow and flap rules, windows),
// new pairs start fresh and removed pairs lose their metric series. With a state directory the
// monitor writes the pairs' state after every pass (see pair_state.h), and honours the
// maintenance mutes of that directory at each alarm decision.
//
// Ownership: the monitor owns its nodes and its template Cipher. Thread-safety: after Run only the
// background thread touches the nodes; Reconfigure and Stop may be called from any thread;
// GaMonitor, RunPass, ApplyPending and the node accessors are for that thread, or for tests that
// never call Run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "alarm/alertmanager.h"
#include "config/config.h"
#include "metrics/metrics.h"
#include "monitor/ga_alarm_digest.h"
#include "monitor/ga_pass.h"
#include "monitor/state_dir.h"
#include "secure_connection/cipher.h"
#include "utils/clock.h"

namespace gw {

// The outcomes of a pair's last probes, for the flap rule: a ring of at most `capacity` outcomes
// that grows as probes come, so that a long window costs memory (one bit a probe) only as it fills.
class OutcomeWindow {
 public:
  // Adds one outcome; when the window already holds capacity outcomes, the oldest leaves.
  void Push(bool failed, int64_t capacity);
  // Starts the window empty again.
  void Clear();
  int64_t size() const { return static_cast<int64_t>(ring_.size()); }
  int64_t failures() const { return failures_; }

 private:
  std::vector<bool> ring_;  // true: failed
  size_t oldest_ = 0;       // where the next outcome goes once the ring is full
  int64_t failures_ = 0;    // true entries of ring_
};

// When one kind of a pair's alarm last went out and how many were suppressed since: the slow and
// flap alarms each keep one, apart from the failure alarm's.
struct AlarmGate {
  // On the monotonic clock; none yet: the next one goes out.
  std::optional<Clock::MonoTime> last_alert;
  int64_t suppression_count = 0;  // suppressed since the last one went out

  // The failure alarm's rule (see GaNode::HandleAlertMsg): true when none went out yet, or
  // suppression_time is negative, or more than suppression_time minutes passed since last_alert;
  // then notes now and sets the count back to 0. Otherwise counts one suppression, false.
  bool Admit(int64_t suppression_time, Clock::MonoTime now);
};

// One monitored up/off pair and its failure accounting.
struct GaNode {
  std::string name;                   // the GA entry's name
  std::string up_addr;                // dialled by the probe
  std::string off_addr;               // named in the request
  std::vector<std::string> fail_msg;  // error texts of the consecutive failed probes
  int64_t suppression_count = 0;      // alerts suppressed since the last alarm text built
  // When the last alarm text was built, on the monotonic clock (so that a wall clock stepped back
  // does not stretch the suppression window); none yet: the next alert goes out.
  std::optional<Clock::MonoTime> last_alert;
  int64_t run_failures = 0;  // failures since the last healthy probe
  bool run_alarmed = false;  // an alarm text was raised during those failures
  // The pair's metrics; none: not counted. The monitor sets it for each of its nodes.
  metrics::PairSeries* series = nullptr;
  // The slow rule: the durations (whole milliseconds) of the healthy probes in a row that took
  // longer than the threshold, and the slow alarm's suppression.
  std::vector<int64_t> slow_ms;
  AlarmGate slow_gate;
  // The flap rule: the last probes' outcomes, and the flap alarm's suppression.
  OutcomeWindow flap_window;
  AlarmGate flap_gate;
  // The alerts of the pair reported firing to the alert output and not resolved since.
  bool alert_down = false;
  bool alert_slow = false;
  bool alert_flap = false;
  // The last probe, for the state file; last_probe at the epoch: not probed yet.
  Clock::WallTime last_probe{};
  bool last_ok = false;
  int last_status = 0;
  std::chrono::nanoseconds last_duration{0};
  std::string last_error;

  // True when fail_msg is not empty and holds a whole multiple of |alarm_time| entries. An
  // alarm_time of 0 counts as 1: every failure is an alert decision.
  bool IsAlert(int64_t alarm_time) const;

  // Decides on an alert at the clock's current monotonic time: when no alarm text was built yet,
  // or more than suppression_time minutes have passed since last_alert (a negative suppression_time
  // suppresses nothing), returns the alarm text (AlarmText) and notes the time; otherwise counts
  // the suppression, logs it at info level and returns nothing. Empties fail_msg either way.
  std::optional<std::string> HandleAlertMsg(std::string_view prefix, int64_t suppression_time,
                                            Clock& clock);

  // The failure summary: "[name]跨境最近 N 次失败: [up]->[off]", one "\n<i>. <text>" line per
  // entry of fail_msg, each cut to max_line_bytes (see CutAlarmLine), then "\n请及时处理".
  std::string FailMag2String(size_t max_line_bytes = SIZE_MAX) const;

  // The whole alarm text: prefix (the local address) + FailMag2String(). Alarm texts are built
  // here only.
  std::string AlarmText(std::string_view prefix) const;

  void ClearFailMsg() { fail_msg.clear(); }

  // "<prefix>[name]跨境延迟过高: [up]->[off] 最近 k 次耗时 d1, ..., dk ms (阈值 threshold_ms ms)"
  // and "\n请及时处理", k the entries of slow_ms.
  std::string SlowText(std::string_view prefix, int64_t threshold_ms) const;

  // "<prefix>[name]跨境不稳定: [up]->[off] 最近 W 次探测失败 f 次" and "\n请及时处理", from
  // flap_window.
  std::string FlapText(std::string_view prefix) const;
};

// The pairs of the GA entries, in order: entries whose switch is off give none; an entry gives,
// for each up address in order, one pair per off address in order.
std::vector<GaNode> ExpandGaNodes(const std::vector<GaAddrInfo>& entries);

// What a monitor takes from the configuration besides its key and its pairs.
struct GaSettings {
  int64_t frequency = 60;         // seconds
  int64_t alarm_time = 3;         // failures in a row
  int64_t suppression_time = 10;  // minutes
  int parallel = 1;
  std::string local_ip;
  std::string region;
  bool recovery_notice = false;
  int64_t slow_ms = 0;
  int64_t flap_window = 0;
  int64_t flap_percent = kDefaultGaFlapPercent;
  bool alarm_digest = false;
  std::string state_dir;  // empty: no state file and no mutes
};

// The settings of a (checked) configuration, with the chosen local address.
GaSettings GaSettingsFromConfig(const Config& config, std::string local_ip);

class GaProxyMonitor {
 public:
  // A probe in place of the real one, for tests of the accounting and schedule: a pass then runs
  // it for each node in list order, one after another, whatever `parallel` says. The real probe
  // is tested against real peers, passes included.
  using ProbeFunc = std::function<ProbeResult(const std::string& name, const std::string& up_addr,
                                              const std::string& off_addr)>;

  // parallel: the most probes of a pass in flight at once (see GaNodeProbe::RunPass).
  GaProxyMonitor(std::function<void(std::string)> ding_alarm_func, Cipher cipher,
                 std::vector<GaNode> nodes, int64_t frequency, int64_t alarm_time,
                 int64_t suppression_time, std::string local_ip, std::string region,
                 Clock& clock = Clock::Real(), int parallel = 1);
  ~GaProxyMonitor();
  GaProxyMonitor(const GaProxyMonitor&) = delete;  // the thread holds a pointer to the monitor
  GaProxyMonitor& operator=(const GaProxyMonitor&) = delete;

  // Starts the background thread and returns at once. Call once.
  void Run();

  // Probes one node and does its failure accounting (see Account).
  void GaMonitor(GaNode& node);

  // One pass over every node, as the background thread runs it; for tests that never call Run.
  void RunPass(std::stop_token stop = {});

  // With on, a pair that is healthy again after a run of failures during which its alarm was
  // raised sends "<local address>[<name>]跨境已恢复: [<up>]->[<off>], 此前连续失败 <n> 次" and
  // logs it at info level with alarm="recover". Off by default; call before Run.
  void SetRecoveryNotice(bool on) { recovery_notice_ = on; }

  // With ms above 0, a healthy probe that took longer than ms (whole milliseconds, dial to verdict)
  // is slow, and after every alarm_time slow probes in a row (a failed or fast probe ends the run)
  // the pair's slow text (GaNode::SlowText) goes out, logged at warning level with alarm="slow",
  // unless suppressed: the same window as failures, counted from the pair's last slow text. 0 or
  // less: off (the default). Call before Run.
  void SetSlowThreshold(int64_t ms) { slow_threshold_ms_ = ms; }

  // With window above 0, each pair keeps its last `window` outcomes; when the window is full, at
  // least percent % of them failed and no failure alarm was decided on within them, the pair's
  // flap text (GaNode::FlapText) goes out, logged at warning level with alarm="flap", unless
  // suppressed (the same window, counted from the pair's last flap text); either way the window
  // starts empty again, as it does at every failure alarm decision. 0 or less: off (the default).
  // Call before Run.
  void SetFlapRule(int64_t window, int64_t percent) {
    flap_window_ = window;
    flap_percent_ = percent;
  }
  // With on, the alarm texts a pass raises for two or more pairs of one entry name and up address
  // go out as grouped texts (see DigestPairAlarms), each also logged at warning level with
  // alarm="group"; every pair still logs its own "call" entry and counts as a raised alarm when
  // its decision is made. Alarms raised outside a pass (GaMonitor) go out at once. Off by
  // default; call before Run.
  void SetAlarmDigest(bool on) { alarm_digest_ = on; }

  // With an alert output, each pair's states go to it as alerts (labels name, up, off, severity):
  // GatewardenPathDown (critical) fires at every failure alarm decision, whatever the suppression
  // decides, and is resolved at the pair's next healthy probe; GatewardenPathSlow (warning) fires
  // at every slow decision and is resolved at the next healthy probe within the threshold;
  // GatewardenPathFlapping (warning) fires at every flap decision and is resolved when the
  // window is full again with fewer failures than the rule's share. Annotations: summary (the
  // text's first line) and description (the text, cut to 4 KiB). None by default; call before Run.
  void SetAlertOutput(AlertFunc alert) { alert_ = std::move(alert); }
  // Hands a new key (none: the key in use), settings and pairs over to the background thread,
  // which applies them before its next pass (a pass in progress ends first). Replaces a
  // configuration handed over before and not yet applied. Safe from any thread.
  void Reconfigure(std::optional<Cipher> cipher, GaSettings settings, std::vector<GaNode> nodes);
  // Applies the configuration handed over by Reconfigure, if any; true when one was applied.
  bool ApplyPending();

  // Writes state.json into the state directory, when there is one; a failure is logged as a
  // warning "[State] <reason>". stopped marks the last write of a stopping daemon.
  void SaveState(bool stopped);
  // Takes over the accounting of the pairs in the state that are still monitored; alarm times
  // become monotonic times as far back as their age (a time in the future, after the clock went
  // back, counts from now). Call before Run.
  void RestoreState(const StateFile& state);
  // Stops the background thread (after the probes in flight) and writes the state. Safe from any
  // thread other than the monitor's own; later calls do nothing.
  void Stop();

  // Sets the state directory (see GaSettings). Call before Run.
  void SetStateDir(std::string dir);

  // Replaces the probe. For tests; call before Run.
  void SetProbeForTesting(ProbeFunc probe) { probe_ = std::move(probe); }

  std::vector<GaNode>& nodes() { return nodes_; }

 private:
  // The failure accounting of one probe's outcome: a healthy probe empties fail_msg; a failed
  // one appends its error text and logs it at warning level; after every alarm_time failures in a
  // row an alarm text is logged at warning level with alarm="call" and goes to ding_alarm_func, or
  // into hold when one is given (unless suppressed).
  void Account(GaNode& node, ProbeResult r, std::vector<PairAlarmItem>* hold = nullptr);
  // The accounting of node i's outcome within a pass; hands over the held alarms of its group once
  // every pair of the group has been probed.
  void AccountInPass(size_t i, ProbeResult r);
  // Hands the held alarms of group g over (see DigestPairAlarms) and empties them.
  void FlushGroup(size_t g);
  void Loop(std::stop_token stop);
  // Sleeps d, or less when stop is requested. Returns false when stop was requested.
  bool Pause(std::stop_token& stop, std::chrono::nanoseconds d);
  // Ends the node's run of failures at a healthy probe, with the recovery text when it is due.
  void NoteRecovery(GaNode& node);
  // The mute in force for the node, if any (mutes as last refreshed).
  const Mute* MuteOf(const GaNode& node);
  // Logs and counts an alarm decision that a mute silenced.
  void NoteMuted(const GaNode& node, const Mute& mute);
  void ApplySettings(const GaSettings& s);
  // The groups of the alarm digest, from nodes_.
  void RebuildGroups();
  // The slow and flap rules for one probe's outcome. failure_decision: the failure alarm is
  // decided on at this probe, which empties the flap window.
  void AccountDegradation(GaNode& node, const ProbeResult& r, bool healthy, bool failure_decision);
  // Sends or suppresses one slow (kSlow) or flap (kFlap) text of the node, through its gate: every
  // such decision is made here.
  void RaisePathAlarm(GaNode& node, metrics::AlarmKind kind, AlarmGate& gate, std::string text);
  // Reports one of the node's alerts to the alert output, when there is one: firing with the text
  // as its annotations, or resolved; *state notes which was reported last.
  void ReportAlert(const GaNode& node, std::string_view alertname, std::string_view severity,
                   bool* state, bool firing, std::string_view text = {});

  std::function<void(std::string)> ding_alarm_func_;
  std::optional<GaNodeProbe> prober_;  // holds the template Cipher; always set
  std::vector<GaNode> nodes_;
  int64_t frequency_;         // seconds
  int64_t alarm_time_;        // failures in a row
  int64_t suppression_time_;  // minutes
  std::string local_ip_;
  std::string region_;
  Clock& clock_;
  int parallel_;
  ProbeFunc probe_;
  bool recovery_notice_ = false;
  int64_t slow_threshold_ms_ = 0;  // 0 or less: off
  int64_t flap_window_ = 0;        // probes; 0 or less: off
  int64_t flap_percent_ = kDefaultGaFlapPercent;
  bool alarm_digest_ = false;
  AlertFunc alert_;  // none: no alert output
  // The groups of pairs that share an entry name and up address: each node's group, and each
  // group's number of nodes. Made again when the nodes change.
  std::vector<size_t> group_of_;
  std::vector<size_t> group_size_;
  // Within a pass: the nodes of each group not probed yet, and the alarms held for each group with
  // their nodes' indexes (probes of a parallel pass end in any order).
  std::vector<size_t> group_left_;
  std::vector<std::vector<std::pair<size_t, PairAlarmItem>>> held_;

  std::string state_dir_;
  std::optional<MuteWatcher> mute_watcher_;  // with a state directory
  std::vector<Mute> mutes_;                  // as refreshed at the start of the pass

  // A configuration handed over by Reconfigure.
  struct Pending {
    std::optional<Cipher> cipher;
    GaSettings settings;
    std::vector<GaNode> nodes;
  };
  std::mutex mu_;                   // guards pending_ (and the wait on cv_ for it)
  std::optional<Pending> pending_;  // guarded by mu_
  std::condition_variable_any cv_;
  std::once_flag stopped_;
  std::jthread thread_;  // declared last: joined first on destruction
};

// The template cipher of the configured GA key (ga_secret, or the default key file). Error: "set
// up the cipher from the configured ga_secret failed: <cause>", the cause naming the key's size or
// the unreadable key file, never the key.
Result<Cipher> GaKeyCipher(const Config& config);

// A monitor for the configuration: frequency, alarm time, suppression time, parallelism, region,
// recovery notice and alarm digest from it, the template Cipher from ga_secret, the nodes from
// ga_addr. Fails when the cipher cannot be made from ga_secret: "set up the cipher from the
// configured ga_secret failed: <cause>" (the cause names the key's length, never the key).
Result<std::unique_ptr<GaProxyMonitor>> NewGaProxyMonitor(
    std::function<void(std::string)> ding_alarm_func, const Config& config, std::string local_ip,
    Clock& clock = Clock::Real());

}  // namespace gw
