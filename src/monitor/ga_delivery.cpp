#include "monitor/ga_delivery.h"

#include <fmt/format.h>

#include <array>

#include "log/log.h"
#include "metrics/metrics.h"
#include "utils/state_files.h"

namespace gw {

// What differs between the kinds of event; everything else is the same path.
struct DeliveryKind {
  PairEventKind event;
  size_t alert;  // the alert it fires or resolves (below GaPair::kAlerts)
  bool fires;    // a decision that raises; otherwise one that ends
  std::string_view alertname;
  std::string_view severity;
  metrics::AlarmKind metric;   // counted when its text goes out
  std::string_view log_alarm;  // the log entry's `alarm`; empty: no entry (and no text)
  log::Level level;
  std::string_view suppressed;  // the suppression line's word before "alert"
  AlarmGate* (*gate)(GaPair&);  // none: never suppressed
};

namespace {

AlarmGate* FailureGate(GaPair& p) { return &p.failure.gate; }
AlarmGate* SlowGate(GaPair& p) { return &p.slow.gate; }
AlarmGate* FlapGate(GaPair& p) { return &p.flap.gate; }

using K = PairEventKind;
using A = metrics::AlarmKind;
using L = log::Level;

constexpr std::string_view kDown = "GatewardenPathDown", kSlow = "GatewardenPathSlow",
                           kFlap = "GatewardenPathFlapping";

// One row per PairEventKind, in its order. Adding a kind of event is a row here, its rule's
// decision (ga_pair.h) and its text (ga_alarm_text.h).
constexpr std::array<DeliveryKind, 6> kKinds = {{
    {K::kDown, 0, true, kDown, "critical", A::kGa, "call", L::kWarning, "", FailureGate},
    {K::kRecovered, 0, false, kDown, "critical", A::kRecovery, "recover", L::kInfo, "", nullptr},
    {K::kSlow, 1, true, kSlow, "warning", A::kSlow, "slow", L::kWarning, "slow ", SlowGate},
    {K::kSlowEnded, 1, false, kSlow, "warning", A::kSlow, "", L::kInfo, "", nullptr},
    {K::kFlapping, 2, true, kFlap, "warning", A::kFlap, "flap", L::kWarning, "flap ", FlapGate},
    {K::kFlappingEnded, 2, false, kFlap, "warning", A::kFlap, "", L::kInfo, "", nullptr},
}};

constexpr bool RowsInOrder() {
  for (size_t i = 0; i < kKinds.size(); ++i) {
    if (static_cast<size_t>(kKinds[i].event) != i || kKinds[i].alert >= GaPair::kAlerts) {
      return false;
    }
  }
  return true;
}
static_assert(RowsInOrder(), "one row per PairEventKind, in its order, each naming a pair's alert");

const std::array<DeliveryKind, 6>& Kinds() { return kKinds; }

// The text of an event for one reader.
std::string TextOf(const GaPair& p, const PairEvent& e, const GaSettings& s, TextFor to) {
  switch (e.kind) {
    case K::kDown:
      return FailureText(s.local_ip, p, e.failures, to);
    case K::kRecovered:
      return RecoveryText(s.local_ip, p, e.run_failures, to);
    case K::kSlow:
      return SlowText(s.local_ip, p, e.slow_ms, s.slow_ms, to);
    case K::kFlapping:
      return FlapText(s.local_ip, p, e.window, e.window_failures, to);
    case K::kSlowEnded:
    case K::kFlappingEnded:
      break;
  }
  return {};
}

// The item of an event that a grouped text may list; none for kinds that go out at once.
std::optional<PairAlarmItem> ItemOf(const GaPair& p, const PairEvent& e, const GaSettings& s,
                                    std::string robot_text) {
  switch (e.kind) {
    case K::kDown:
      return FailureItem(p, e.failures, std::move(robot_text));
    case K::kSlow:
      return SlowItem(p, e.slow_ms, s.slow_ms, std::move(robot_text));
    case K::kFlapping:
      return FlapItem(p, e.window, e.window_failures, std::move(robot_text));
    default:
      return std::nullopt;
  }
}

// An alert's summary: what is wrong, the same for every pair with the same cause and for as long
// as the pair stays in that state (no request id, no count, no duration).
std::string SummaryOf(const PairEvent& e, const GaSettings& s) {
  switch (e.kind) {
    case K::kDown:
      // Cut as a failure line is, so that a node's long error text keeps a post small.
      return e.failures.empty()
                 ? std::string()
                 : CutAlarmLine(FailureReason(e.failures.back()), kMaxAlarmLineBytes);
    case K::kSlow:
      return fmt::format("跨境延迟过高 (阈值 {} ms)", s.slow_ms);
    case K::kFlapping:
      return fmt::format("跨境不稳定 (最近 {} 次探测失败 {}% 以上)", s.flap_window, s.flap_percent);
    default:
      return {};
  }
}

void NoteMuted(const GaPair& p, const Mute& mute) {
  metrics::Global().CountAlarmMuted();
  log::Infof("[{}]->[{}] alert muted until {}: {}", p.up_addr, p.off_addr,
             LocalTimeText(Clock::WallTime(std::chrono::seconds(mute.until))), mute.reason);
}

}  // namespace

std::string_view FailureReason(std::string_view error) {
  if (error.size() < 2 || error[0] != '[') return error;
  const size_t close = error.find("] ");
  return close == std::string_view::npos ? error : error.substr(close + 2);
}

void PairDelivery::Deliver(GaPair& pair, PairEvent event, const GaSettings& s, const Mute* mute,
                           std::vector<PairAlarmItem>* hold) {
  const DeliveryKind& k = Kinds()[static_cast<size_t>(event.kind)];
  // The mute: nothing goes out anywhere, the gate stays as it was.
  if (mute != nullptr) {
    if (k.fires) NoteMuted(pair, *mute);
    Report(pair, k, false, s, event);
    return;
  }
  // The gate: it limits the texts; the alert output says what is, whatever it decides.
  AlarmGate* gate = k.gate != nullptr ? k.gate(pair) : nullptr;
  const bool admitted = gate == nullptr || gate->Admit(s.suppression_time, clock_.Monotonic());
  const bool text_due = admitted && !k.log_alarm.empty() &&
                        (event.kind != K::kRecovered || (s.recovery_notice && event.run_alarmed));
  // The metric.
  if (!admitted) metrics::Global().CountAlarmSuppressed();
  if (text_due) metrics::Global().CountAlarmRaised(k.metric);
  // The log entry: the whole text as the node gave it.
  if (!admitted) {
    log::Infof("[{}]->[{}] {}alert suppression count: {} ...", pair.up_addr, pair.off_addr,
               k.suppressed, gate->suppression_count);
  } else if (text_due) {
    log::WithField("alarm", std::string(k.log_alarm))
        .Log(k.level, TextOf(pair, event, s, TextFor::kLog));
  }
  // The alert output.
  Report(pair, k, k.fires, s, event);
  // The robot text, or the item for the grouped text.
  if (!text_due) return;
  if (event.kind == K::kDown) pair.failure.run_alarmed = true;
  std::string text = TextOf(pair, event, s, TextFor::kRobot);
  if (hold != nullptr) {
    if (auto item = ItemOf(pair, event, s, text)) {
      hold->push_back(std::move(*item));
      return;
    }
  }
  out_.texts(std::move(text));
}

void PairDelivery::Report(GaPair& pair, const DeliveryKind& k, bool firing, const GaSettings& s,
                          const PairEvent& event) {
  const unsigned bit = 1u << k.alert;
  const bool was = (pair.alerts_firing & bit) != 0;
  if (!firing && !was) return;
  if (firing) {
    if (!was) pair.alert_since[k.alert] = clock_.Now();
    pair.alerts_firing |= bit;
  } else {
    pair.alerts_firing &= ~bit;
  }
  if (!out_.alerts) return;
  AlertUpdate u;
  u.firing = firing;
  u.labels = {{"alertname", std::string(k.alertname)},
              {"name", pair.name},
              {"up", pair.up_addr},
              {"off", pair.off_addr},
              {"severity", std::string(k.severity)}};
  if (firing) {
    std::string summary = SummaryOf(event, s);
    u.annotations = {
        {"description",
         fmt::format("[{}] [{}]->[{}] since {}: {}", pair.name, pair.up_addr, pair.off_addr,
                     Rfc3339Millis(pair.alert_since[k.alert]), summary)},
        {"summary", std::move(summary)}};
  }
  out_.alerts(std::move(u));
}

void PairDelivery::ResolveAll(GaPair& pair) {
  for (const DeliveryKind& k : Kinds()) {
    if (!k.fires) continue;
    Report(pair, k, false, GaSettings{}, EventOf(k.event));
  }
}

}  // namespace gw
