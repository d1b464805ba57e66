/*
 * Turns probe outcomes into a pair's down, slow and flapping events and converts the pair's state
 * to and from a stored record. Each rule keeps its own counts in the GaPair and gives at most one
 * event per probe; PairDelivery then asks that rule's AlarmGate whether the text may go out.
 * FlapRule needs to know whether the same probe brought a down decision, so FailureRule has to
 * observe first. RecordOf and TakeRecord are a pair: a field changed in one needs the same change
 * in the other.
 */
#include "monitor/ga_pair.h"

#include <algorithm>
#include <chrono>

#include "utils/state_files.h"

namespace gw {

// Keeps failures_ equal to the number of true entries in ring_, so that reading the count needs no
// scan. A capacity of zero or less changes nothing.
void OutcomeWindow::Push(bool failed, int64_t capacity) {
  if (capacity <= 0) return;
  if (size() > capacity) {
    // The window was made smaller: keep its newest capacity - 1 outcomes, oldest first.
    std::vector<bool> newest;
    newest.reserve(static_cast<size_t>(capacity));
    const size_t n = ring_.size();
    // One place is left for the outcome being pushed: shrinking from 5 to 3 starts at k = 3 and
    // keeps two.
    for (size_t k = n - static_cast<size_t>(capacity) + 1; k < n; ++k) {
      newest.push_back(ring_[(oldest_ + k) % n]);
    }
    ring_ = std::move(newest);
    oldest_ = 0;
    failures_ = std::count(ring_.begin(), ring_.end(), true);
  }
  if (size() < capacity) {
    ring_.push_back(failed);
  } else {
    // The overwritten outcome must leave the count before its slot is reused.
    failures_ -= ring_[oldest_] ? 1 : 0;
    ring_[oldest_] = failed;
    oldest_ = (oldest_ + 1) % ring_.size();
  }
  failures_ += failed ? 1 : 0;
}

void OutcomeWindow::Clear() {
  ring_.clear();
  oldest_ = 0;
  failures_ = 0;
}

// A negative suppression_time opens the gate every time, as does a gate that has not opened yet.
// The comparison is strict: with 5 minutes, an alarm exactly 300 s after the last is still held
// back. Refusals do not move last_alert, so repeated alarms cannot prolong the window.
bool AlarmGate::Admit(int64_t suppression_time, Clock::MonoTime now) {
  bool open = suppression_time < 0 || !last_alert;
  if (!open) {
    // 128-bit arithmetic: minutes x 60 x 10^9 may not fit 64 bits.
    const __int128 elapsed_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - *last_alert).count();
    open = elapsed_ns > static_cast<__int128>(suppression_time) * 60 * 1'000'000'000;
  }
  if (open) {
    last_alert = now;
    suppression_count = 0;
  } else {
    ++suppression_count;
  }
  return open;
}

uint64_t EveryNth(int64_t alarm_time) {
  // Negating as unsigned is defined even for the smallest int64_t. -3 gives 3, and 0 becomes 1 so
  // that callers can use the result as a divisor.
  const uint64_t every =
      alarm_time < 0 ? 0 - static_cast<uint64_t>(alarm_time) : static_cast<uint64_t>(alarm_time);
  return every == 0 ? 1 : every;
}

// With alarm_time 3, failures 3, 6 and 9 of a run each give a down event carrying the three latest
// texts, while run_failures counts on to 9 for the recovery event. run_alarmed is set by
// PairDelivery once a down text is due.
std::optional<PairEvent> FailureRule::Observe(const ProbeResult& r, int64_t alarm_time) {
  if (r.status == kProbeHealthy && !r.err) {
    fail_msg.clear();
    if (run_failures == 0) return std::nullopt;
    PairEvent e = EventOf(PairEventKind::kRecovered);
    e.run_failures = run_failures;
    e.run_alarmed = run_alarmed;
    run_failures = 0;
    run_alarmed = false;
    return e;
  }
  // A status without an error text is the node's code alone: it breaks nothing and counts nothing.
  if (!r.err) return std::nullopt;
  fail_msg.push_back(r.err->Text());
  ++run_failures;
  if (fail_msg.size() % EveryNth(alarm_time) != 0) return std::nullopt;
  PairEvent e = EventOf(PairEventKind::kDown);
  e.failures = std::move(fail_msg);
  // A moved-from vector has no guaranteed content; clearing it makes the next count start at zero.
  fail_msg.clear();
  return e;
}

// Only consecutive slow probes count, and a time equal to the threshold is not slow. A failed
// probe breaks the run but leaves in_force set: the slow state ends only on a healthy probe within
// the threshold.
std::optional<PairEvent> SlowRule::Observe(bool healthy, int64_t ms, const RuleSettings& s) {
  if (s.slow_ms <= 0) return std::nullopt;
  if (healthy && ms > s.slow_ms) {
    slow_ms.push_back(ms);
    if (slow_ms.size() % EveryNth(s.alarm_time) != 0) return std::nullopt;
    PairEvent e = EventOf(PairEventKind::kSlow);
    e.slow_ms = std::move(slow_ms);
    slow_ms.clear();
    in_force = true;
    return e;
  }
  slow_ms.clear();
  if (!healthy || !in_force) return std::nullopt;
  in_force = false;
  return EventOf(PairEventKind::kSlowEnded);
}

std::optional<PairEvent> FlapRule::Observe(bool healthy, bool down_decided, const RuleSettings& s) {
  if (s.flap_window <= 0) return std::nullopt;
  // Failures already reported as down are dropped, so that they do not also raise a flapping
  // alarm.
  if (down_decided) {
    window.Clear();
    return std::nullopt;
  }
  window.Push(!healthy, s.flap_window);
  if (window.size() < s.flap_window) return std::nullopt;
  // Multiplying instead of dividing avoids rounding: with a window of 10 and 30 percent, 3
  // failures (300 against 300) are flapping and 2 are not.
  if (static_cast<__int128>(window.failures()) * 100 <
      static_cast<__int128>(s.flap_percent) * s.flap_window) {
    if (!in_force) return std::nullopt;
    in_force = false;
    return EventOf(PairEventKind::kFlappingEnded);
  }
  PairEvent e = EventOf(PairEventKind::kFlapping);
  e.window = window.size();
  e.window_failures = window.failures();
  // Starting empty means the next decision, flapping again or ended, needs a whole window of new
  // outcomes.
  window.Clear();
  in_force = true;
  return e;
}

namespace {

// Indexed by PairCondition's value, so the order must match the enum. The words are also written
// to records, where a renamed one would read back as unknown.
constexpr std::string_view kConditionNames[] = {"unknown", "ok", "failing", "slow", "flapping"};

}  // namespace

std::string_view ConditionName(PairCondition c) { return kConditionNames[static_cast<size_t>(c)]; }

PairCondition ConditionFromName(std::string_view name) {
  for (size_t i = 0; i < std::size(kConditionNames); ++i) {
    if (kConditionNames[i] == name) return static_cast<PairCondition>(i);
  }
  return PairCondition::kUnknown;
}

// The order is the precedence: a failed last probe hides flapping, and flapping hides slow.
PairCondition GaPair::CurrentCondition() const {
  if (last.at == Clock::WallTime{}) return PairCondition::kUnknown;
  if (!last.ok) return PairCondition::kFailing;
  if (flap.in_force) return PairCondition::kFlapping;
  if (slow.in_force) return PairCondition::kSlow;
  return PairCondition::kOk;
}

// Every up address is combined with every off address, in configuration order: 2 and 3 give 6
// pairs. An empty list on either side gives none, and duplicates are kept.
std::vector<GaPair> ExpandGaPairs(const std::vector<GaAddrInfo>& entries) {
  std::vector<GaPair> pairs;
  for (const GaAddrInfo& e : entries) {
    if (!e.enabled) continue;
    for (const std::string& up : e.up_addr) {
      for (const std::string& off : e.off_addr) {
        GaPair p;
        p.name = e.name;
        p.up_addr = up;
        p.off_addr = off;
        pairs.push_back(std::move(p));
      }
    }
  }
  return pairs;
}

PairRecord RecordOf(const GaPair& n, Clock::WallTime wall, Clock::MonoTime mono) {
  PairRecord r;
  r.name = n.name;
  r.up = n.up_addr;
  r.off = n.off_addr;
  r.fail_msg = n.failure.fail_msg;
  if (const auto& last = n.failure.gate.last_alert) {
    // A monotonic time means nothing to a later process, so the alarm's age is subtracted from the
    // wall time. The floor of 1 keeps it apart from 0, which TakeRecord reads as no alarm.
    r.last_alarm =
        UnixSeconds(wall - std::chrono::duration_cast<Clock::WallTime::duration>(mono - *last));
    r.last_alarm = std::max<int64_t>(r.last_alarm, 1);
  }
  r.suppression_count = n.failure.gate.suppression_count;
  r.run_failures = n.failure.run_failures;
  r.run_alarmed = n.failure.run_alarmed;
  if (n.last.at != Clock::WallTime{}) r.last_probe = UnixSeconds(n.last.at);
  r.last_ok = n.last.ok;
  r.last_status = n.last.status;
  r.last_duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(n.last.duration).count();
  r.last_error = n.last.error;
  r.state = std::string(ConditionName(n.condition));
  if (n.since != Clock::WallTime{}) r.since = UnixSeconds(n.since);
  return r;
}

void TakeRecord(GaPair& n, const PairRecord& r, int64_t now, Clock::MonoTime mono) {
  n.failure.fail_msg = r.fail_msg;
  n.failure.gate.suppression_count = r.suppression_count;
  n.failure.run_failures = r.run_failures;
  n.failure.run_alarmed = r.run_alarmed;
  if (r.last_alarm > 0) {
    // A time after now means the clock went back since: the window then counts from now, so
    // that it is never longer than configured.
    const int64_t age = std::max<int64_t>(now - r.last_alarm, 0);
    // The reverse of RecordOf: with now 1000 and an alarm at 940, the gate last opened 60 s before
    // mono.
    n.failure.gate.last_alert = mono - std::chrono::seconds(age);
  }
  // Without a probe time, the failure run and gate are still restored, but the last result and
  // condition stay as they were.
  if (r.last_probe <= 0) return;
  n.last = {Clock::WallTime(std::chrono::seconds(r.last_probe)), r.last_ok,
            static_cast<int>(r.last_status), std::chrono::milliseconds(r.last_duration_ms),
            r.last_error};
  // A file written before the state was kept gives the state of the last probe.
  n.slow.in_force = r.state == ConditionName(PairCondition::kSlow);
  n.flap.in_force = r.state == ConditionName(PairCondition::kFlapping);
  // CurrentCondition reads last and both in_force flags, so they have to be set first.
  n.condition = r.state.empty() ? n.CurrentCondition() : ConditionFromName(r.state);
  if (r.since > 0) n.since = Clock::WallTime(std::chrono::seconds(r.since));
}

}  // namespace gw
