// One monitored up/off pair and the rules that judge its probes. The rules only decide: each turns
// a probe's outcome into events (down, recovered, slow, slow ended, flapping, flapping ended) and
// keeps what it needs to decide the next one; what an event makes go out (log entries, metrics,
// alerts, texts) is the delivery's (ga_delivery.h). Plain values; not thread-safe (a pair belongs
// to the monitor's thread).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "metrics/metrics.h"
#include "monitor/ga_node_probe.h"
#include "monitor/pair_state.h"
#include "utils/clock.h"

namespace gw {

// The outcomes of a pair's last probes, for the flap rule: a ring of at most `capacity` outcomes
// that grows as probes come, so that a long window costs memory (one bit a probe) only as it fills.
class OutcomeWindow {
 public:
  // Adds one outcome; when the window already holds capacity outcomes (or more, after the
  // capacity was lowered), the oldest leave so that it holds capacity.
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

// When one kind of a pair's alarm last went out and how many were suppressed since; every kind
// that is suppressed has one.
struct AlarmGate {
  // On the monotonic clock (a wall clock stepped back does not stretch the window); none yet: the
  // next one goes out.
  std::optional<Clock::MonoTime> last_alert;
  int64_t suppression_count = 0;  // suppressed since the last one went out

  // True when none went out yet, or suppression_time is negative, or more than suppression_time
  // minutes passed since last_alert; then notes now and sets the count back to 0. Otherwise
  // counts one suppression, false.
  bool Admit(int64_t suppression_time, Clock::MonoTime now);
};

// What a rule decided about a pair.
enum class PairEventKind { kDown, kRecovered, kSlow, kSlowEnded, kFlapping, kFlappingEnded };

// One decision with what its texts need.
struct PairEvent {
  PairEventKind kind = PairEventKind::kDown;
  // kDown: the error texts of the failures decided on (in order); kRecovered: none.
  std::vector<std::string> failures;
  // kRecovered: the failures of the run that ended, and whether an alarm text went out during it.
  int64_t run_failures = 0;
  bool run_alarmed = false;
  // kSlow: the durations (whole milliseconds) of the slow probes in a row.
  std::vector<int64_t> slow_ms;
  // kFlapping: the window's size and its failures.
  int64_t window = 0;
  int64_t window_failures = 0;
};

// An event of the kind with nothing else.
inline PairEvent EventOf(PairEventKind kind) {
  PairEvent e;
  e.kind = kind;
  return e;
}

// What the rules take from the configuration.
struct RuleSettings {
  int64_t alarm_time = 3;  // failures (or slow probes) in a row; 0 counts as 1, the sign is ignored
  int64_t slow_ms = 0;     // 0 or less: the slow rule is off
  int64_t flap_window = 0;  // probes; 0 or less: the flap rule is off
  int64_t flap_percent = 0;
};

// |alarm_time|, 0 counting as 1, without overflow for INT64_MIN.
uint64_t EveryNth(int64_t alarm_time);

// Failures in a row: kDown after every alarm_time of them, kRecovered at the healthy probe that
// ends a run.
struct FailureRule {
  std::vector<std::string> fail_msg;  // error texts of the failures not decided on yet
  int64_t run_failures = 0;           // failures since the last healthy probe
  bool run_alarmed = false;           // an alarm text went out during those failures (delivery)
  AlarmGate gate;

  std::optional<PairEvent> Observe(const ProbeResult& r, int64_t alarm_time);
};

// Healthy probes slower than the threshold, alarm_time in a row: kSlow; the next healthy probe
// within the threshold after a kSlow: kSlowEnded.
struct SlowRule {
  std::vector<int64_t> slow_ms;  // the slow probes of the run
  bool in_force = false;         // a kSlow was decided and not ended since
  AlarmGate gate;

  std::optional<PairEvent> Observe(bool healthy, int64_t ms, const RuleSettings& s);
};

// A full window with at least flap_percent % failures and no failure decision within it:
// kFlapping (the window starts again); a full window under that share after a kFlapping:
// kFlappingEnded. A failure decision (down) empties the window: the pair is down, not flapping.
struct FlapRule {
  OutcomeWindow window;
  bool in_force = false;
  AlarmGate gate;

  std::optional<PairEvent> Observe(bool healthy, bool down_decided, const RuleSettings& s);
};

// The last probe, as the state file and -status show it.
struct LastProbe {
  Clock::WallTime at{};  // at the epoch: not probed yet
  bool ok = false;
  int status = kProbeHealthy;
  std::chrono::nanoseconds duration{0};
  std::string error;
};

// The state a pair is in, as -status names it.
enum class PairCondition { kUnknown, kOk, kFailing, kSlow, kFlapping };
// "unknown", "ok", "failing", "slow", "flapping".
std::string_view ConditionName(PairCondition c);
// The name's condition; kUnknown for any other text.
PairCondition ConditionFromName(std::string_view name);

// One up/off pair of a GA entry and its accounting.
struct GaPair {
  std::string name;      // the GA entry's name
  std::string up_addr;   // dialled by the probe
  std::string off_addr;  // named in the request
  FailureRule failure;
  SlowRule slow;
  FlapRule flap;
  LastProbe last;
  // The condition after the last probe and since when it holds (wall clock; the epoch: unknown).
  PairCondition condition = PairCondition::kUnknown;
  Clock::WallTime since{};
  // The alerts reported firing to the alert output and not resolved since, one bit per alert
  // (down, slow, flapping: see ga_delivery.cpp's table), and when each began to fire.
  static constexpr size_t kAlerts = 3;
  unsigned alerts_firing = 0;
  std::array<Clock::WallTime, kAlerts> alert_since{};
  // The pair's metrics; none: not counted. The monitor sets it.
  metrics::PairSeries* series = nullptr;

  // The condition the rules and the last probe give: failing after a failed probe, else flapping
  // or slow while such a decision is in force, else ok.
  PairCondition CurrentCondition() const;
};

// The pairs of the GA entries, in order: entries whose switch is off give none; an entry gives,
// for each up address in order, one pair per off address in order.
std::vector<GaPair> ExpandGaPairs(const std::vector<GaAddrInfo>& entries);

// The pair as the state file records it, its alarm time carried from the monotonic clock (mono)
// to the wall clock (wall).
PairRecord RecordOf(const GaPair& pair, Clock::WallTime wall, Clock::MonoTime mono);
// Takes over a record of the pair: its alarm time becomes a monotonic time as far back as its age
// at now (Unix seconds; a time in the future counts from now).
void TakeRecord(GaPair& pair, const PairRecord& record, int64_t now, Clock::MonoTime mono);

}  // namespace gw
