// The GA proxy monitor: probes every up/off pair of the GA entries on a schedule, keeps the error
// texts of each pair's consecutive failures, and raises an alarm text each time a pair has failed
// alarm_time times in a row, unless the pair's previous alarm went out no more than
// suppression_time minutes before.
//
// Run starts one background thread: it sleeps frequency seconds (no Pause when frequency is not
// positive), then runs a pass over every node (GaNodeProbe::RunPass: up to `parallel` probes in
// flight, started in list order; with 1, one after another) and does each node's accounting as its
// probe ends; and repeats. The daemon never stops it; destroying the monitor stops and joins the
// thread (waking it from a Pause at once with the real clock; with another clock when its Sleep
// returns), after the probes in flight, if any, have ended.
//
// A new configuration (Reconfigure) is handed over to the thread and applied between passes: a
// pair (name, up, off) kept by it keeps its failure accounting, new pairs start fresh and removed
// pairs lose their metric series. With a state directory the monitor writes the pairs' state
// after every pass (see pair_state.h), and honours the maintenance mutes of that directory at
// each alert decision.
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

#include "config/config.h"
#include "metrics/metrics.h"
#include "monitor/ga_node_probe.h"
#include "monitor/pair_state.h"
#include "secure_connection/cipher.h"
#include "utils/clock.h"

namespace gw {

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

  // Hands a new key, settings and pairs over to the background thread, which applies them before
  // its next pass (a pass in progress ends first). Replaces a configuration handed over before
  // and not yet applied. Safe from any thread.
  // No cipher keeps the key in use.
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
  // row an alarm text goes to ding_alarm_func and is logged at warning level with alarm="call"
  // (unless suppressed).
  void Account(GaNode& node, ProbeResult r);
  void Loop(std::stop_token stop);
  // Sleeps d, or less when stop is requested. Returns false when stop was requested.
  bool Pause(std::stop_token& stop, std::chrono::nanoseconds d);
  // Ends the node's run of failures at a healthy probe, with the recovery text when it is due.
  void NoteRecovery(GaNode& node);
  // The mute in force for the node, if any (mutes as last refreshed).
  const Mute* MuteOf(const GaNode& node);
  void ApplySettings(const GaSettings& s);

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

// A monitor for the configuration: frequency, alarm time, suppression time, parallelism and region
// from it, the template Cipher from ga_secret, the nodes from ga_addr. Fails when the cipher cannot
// be made from ga_secret: "set up the cipher from the configured ga_secret failed: <cause>" (the
// cause names the key's length, never the key).
Result<std::unique_ptr<GaProxyMonitor>> NewGaProxyMonitor(
    std::function<void(std::string)> ding_alarm_func, const Config& config, std::string local_ip,
    Clock& clock = Clock::Real());

}  // namespace gw
