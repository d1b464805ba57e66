#include "monitor/ga_proxy_monitor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <utility>

#include "alarm/alarm_text.h"
#include "log/log.h"

namespace gw {

namespace {

// A pair's alert description: the whole text but for a failure line of exceptional length, so that
// a round's body stays small with many pairs down.
constexpr size_t kMaxAlertDescriptionBytes = 4096;

}  // namespace

bool GaNode::IsAlert(int64_t alarm_time) const {
  if (fail_msg.empty()) return false;
  // |alarm_time| without overflow for INT64_MIN; 0 would divide by zero and counts as 1.
  uint64_t every =
      alarm_time < 0 ? 0 - static_cast<uint64_t>(alarm_time) : static_cast<uint64_t>(alarm_time);
  if (every == 0) every = 1;
  return fail_msg.size() % every == 0;
}

std::optional<std::string> GaNode::HandleAlertMsg(std::string_view prefix, int64_t suppression_time,
                                                  Clock& clock) {
  std::optional<std::string> text;
  const Clock::MonoTime now = clock.Monotonic();
  bool send = suppression_time < 0 || !last_alert;
  if (!send) {
    // 128-bit arithmetic: minutes x 60 x 10^9 may not fit 64 bits.
    const __int128 elapsed_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - *last_alert).count();
    send = elapsed_ns > static_cast<__int128>(suppression_time) * 60 * 1'000'000'000;
  }
  if (send) {
    text = AlarmText(prefix);
    last_alert = now;
    suppression_count = 0;
  } else {
    ++suppression_count;
    log::Infof("[{}]->[{}] alert suppression count: {} ...", up_addr, off_addr, suppression_count);
  }
  ClearFailMsg();
  return text;
}

void OutcomeWindow::Push(bool failed, int64_t capacity) {
  if (capacity <= 0) return;
  if (size() < capacity) {
    ring_.push_back(failed);
  } else {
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

std::string GaNode::SlowText(std::string_view prefix, int64_t threshold_ms) const {
  return fmt::format("{}[{}]跨境延迟过高: [{}]->[{}] 最近 {} 次耗时 {} ms (阈值 {} ms)\n请及时处理",
                     prefix, name, up_addr, off_addr, slow_ms.size(), fmt::join(slow_ms, ", "),
                     threshold_ms);
}

std::string GaNode::FlapText(std::string_view prefix) const {
  return fmt::format("{}[{}]跨境不稳定: [{}]->[{}] 最近 {} 次探测失败 {} 次\n请及时处理", prefix,
                     name, up_addr, off_addr, flap_window.size(), flap_window.failures());
}

std::string GaNode::AlarmText(std::string_view prefix) const {
  return std::string(prefix) + FailMag2String();
}

std::string GaNode::FailMag2String(size_t max_line_bytes) const {
  std::string s =
      fmt::format("[{}]跨境最近 {} 次失败: [{}]->[{}]", name, fail_msg.size(), up_addr, off_addr);
  for (size_t i = 0; i < fail_msg.size(); ++i) {
    s += '\n';
    s += CutAlarmLine(fmt::format("{}. {}", i + 1, fail_msg[i]), max_line_bytes);
  }
  s += "\n请及时处理";
  return s;
}

std::vector<GaNode> ExpandGaNodes(const std::vector<GaAddrInfo>& entries) {
  std::vector<GaNode> nodes;
  for (const GaAddrInfo& e : entries) {
    if (!e.enabled) continue;
    for (const std::string& up : e.up_addr) {
      for (const std::string& off : e.off_addr) {
        GaNode n;
        n.name = e.name;
        n.up_addr = up;
        n.off_addr = off;
        nodes.push_back(std::move(n));
      }
    }
  }
  return nodes;
}

GaProxyMonitor::GaProxyMonitor(std::function<void(std::string)> ding_alarm_func, Cipher cipher,
                               std::vector<GaNode> nodes, int64_t frequency, int64_t alarm_time,
                               int64_t suppression_time, std::string local_ip, std::string region,
                               Clock& clock, int parallel)
    : ding_alarm_func_(std::move(ding_alarm_func)),
      prober_(std::move(cipher), clock),
      nodes_(std::move(nodes)),
      frequency_(frequency),
      alarm_time_(alarm_time),
      suppression_time_(suppression_time),
      local_ip_(std::move(local_ip)),
      region_(std::move(region)),
      clock_(clock),
      parallel_(parallel) {
  // The series exist before the first probe, so that probes never allocate for them.
  for (GaNode& n : nodes_) n.series = metrics::Global().Pair(n.name, n.up_addr, n.off_addr);
  std::map<std::pair<std::string_view, std::string_view>, size_t> groups;
  group_of_.reserve(nodes_.size());
  for (const GaNode& n : nodes_) {
    auto [it, added] = groups.try_emplace({n.name, n.up_addr}, group_size_.size());
    if (added) group_size_.push_back(0);
    ++group_size_[it->second];
    group_of_.push_back(it->second);
  }
  held_.resize(group_size_.size());
}

GaProxyMonitor::~GaProxyMonitor() {
  if (thread_.joinable()) {
    thread_.request_stop();  // wakes a Pause through the stop callback of the wait
    thread_.join();
  }
}

void GaProxyMonitor::GaMonitor(GaNode& node) {
  Account(node, probe_ ? probe_(node.name, node.up_addr, node.off_addr)
                       : prober_.CheckNodeStatus(node.name, node.up_addr, node.off_addr));
}

void GaProxyMonitor::Account(GaNode& node, ProbeResult r, std::vector<PairAlarmItem>* hold) {
  if (r.err && r.err->IsNoDescriptors()) {
    // This host could not make the probe: the node was not asked, so its run of failures and its
    // alarm stay as they were.
    log::Warnf("[GaProxyMonitor] {} check skipped: {} To {}, err: {}", region_, node.up_addr,
               node.off_addr, *r.err);
    return;
  }
  const bool healthy = r.status == 0 && !r.err;
  if (healthy) {
    node.ClearFailMsg();
    NoteRecovery(node);
    if (node.alert_down) {
      ReportAlert(node, "GatewardenPathDown", "critical", &node.alert_down, false);
    }
  } else if (r.err) {
    node.fail_msg.push_back(r.err->Text());
    ++node.run_failures;
    log::Warnf("[GaProxyMonitor] {} check failed: {} To {}, err: {}", region_, node.up_addr,
               node.off_addr, *r.err);
  }
  if (node.series != nullptr) {
    node.series->ObserveProbe(std::chrono::duration<double>(r.duration).count(), r.status, healthy,
                              node.run_failures);
  }
  AccountDegradation(node, r, healthy, !healthy && node.IsAlert(alarm_time_));
  if (healthy || !node.IsAlert(alarm_time_)) return;
  // The robot gets each failure line cut short, so that all of them fit; the log keeps them whole.
  std::string robot_text = local_ip_ + node.FailMag2String(kMaxAlarmLineBytes);
  ReportAlert(node, "GatewardenPathDown", "critical", &node.alert_down, true, robot_text);
  const int64_t failures = static_cast<int64_t>(node.fail_msg.size());
  std::string last_failure = node.fail_msg.back();
  std::optional<std::string> text = node.HandleAlertMsg(local_ip_, suppression_time_, clock_);
  if (!text) {
    metrics::Global().CountAlarmSuppressed();
    return;
  }
  node.run_alarmed = true;
  metrics::Global().CountAlarmRaised(metrics::AlarmKind::kGa);
  if (hold != nullptr) {
    hold->push_back({node.name, node.up_addr, node.off_addr, failures, std::move(last_failure),
                     std::move(robot_text)});
  } else {
    ding_alarm_func_(std::move(robot_text));
  }
  log::WithField("alarm", std::string("call")).Warnf("{}", *text);
}

void GaProxyMonitor::AccountInPass(size_t i, ProbeResult r) {
  const size_t g = group_of_[i];
  std::vector<PairAlarmItem> raised;
  Account(nodes_[i], std::move(r), alarm_digest_ ? &raised : nullptr);
  for (PairAlarmItem& item : raised) held_[g].emplace_back(i, std::move(item));
  if (--group_left_[g] == 0) FlushGroup(g);
}

void GaProxyMonitor::FlushGroup(size_t g) {
  if (held_[g].empty()) return;
  // Configuration order, whatever order the probes ended in.
  std::sort(held_[g].begin(), held_[g].end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PairAlarmItem> items;
  items.reserve(held_[g].size());
  for (auto& [index, item] : held_[g]) items.push_back(std::move(item));
  held_[g].clear();
  for (DigestText& t : DigestPairAlarms(local_ip_, items)) {
    if (t.grouped) log::WithField("alarm", std::string("group")).Warnf("{}", t.text);
    ding_alarm_func_(std::move(t.text));
  }
}

void GaProxyMonitor::NoteRecovery(GaNode& node) {
  const bool alarmed = node.run_alarmed;
  const int64_t failures = node.run_failures;
  node.run_alarmed = false;
  node.run_failures = 0;
  if (!recovery_notice_ || !alarmed) return;
  std::string text = fmt::format("{}[{}]跨境已恢复: [{}]->[{}], 此前连续失败 {} 次", local_ip_,
                                 node.name, node.up_addr, node.off_addr, failures);
  metrics::Global().CountAlarmRaised(metrics::AlarmKind::kRecovery);
  ding_alarm_func_(text);
  log::WithField("alarm", std::string("recover")).Infof("{}", text);
}

void GaProxyMonitor::AccountDegradation(GaNode& node, const ProbeResult& r, bool healthy,
                                        bool failure_decision) {
  if (slow_threshold_ms_ > 0) {
    // The figure of the duration histogram, in whole milliseconds as the text shows it.
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.duration).count();
    if (healthy && ms > slow_threshold_ms_) {
      node.slow_ms.push_back(ms);
      // Every alarm_time slow probes in a row, as IsAlert counts failures.
      const uint64_t every = alarm_time_ == 0  ? 1
                             : alarm_time_ < 0 ? 0 - static_cast<uint64_t>(alarm_time_)
                                               : static_cast<uint64_t>(alarm_time_);
      if (node.slow_ms.size() % every == 0) {
        std::string text = node.SlowText(local_ip_, slow_threshold_ms_);
        node.slow_ms.clear();
        ReportAlert(node, "GatewardenPathSlow", "warning", &node.alert_slow, true, text);
        RaisePathAlarm(node, metrics::AlarmKind::kSlow, node.slow_gate, std::move(text));
      }
    } else {
      node.slow_ms.clear();
      if (healthy && node.alert_slow) {
        ReportAlert(node, "GatewardenPathSlow", "warning", &node.alert_slow, false);
      }
    }
  }
  if (flap_window_ > 0) {
    // A failure alarm decided within the window: the pair is down rather than flapping.
    if (failure_decision) {
      node.flap_window.Clear();
      return;
    }
    node.flap_window.Push(!healthy, flap_window_);
    const OutcomeWindow& w = node.flap_window;
    if (w.size() < flap_window_) return;
    if (static_cast<__int128>(w.failures()) * 100 <
        static_cast<__int128>(flap_percent_) * flap_window_) {
      if (node.alert_flap) {
        ReportAlert(node, "GatewardenPathFlapping", "warning", &node.alert_flap, false);
      }
      return;
    }
    std::string text = node.FlapText(local_ip_);
    node.flap_window.Clear();
    ReportAlert(node, "GatewardenPathFlapping", "warning", &node.alert_flap, true, text);
    RaisePathAlarm(node, metrics::AlarmKind::kFlap, node.flap_gate, std::move(text));
  }
}

void GaProxyMonitor::RaisePathAlarm(GaNode& node, metrics::AlarmKind kind, AlarmGate& gate,
                                    std::string text) {
  const std::string kind_name = kind == metrics::AlarmKind::kSlow ? "slow" : "flap";
  if (!gate.Admit(suppression_time_, clock_.Monotonic())) {
    metrics::Global().CountAlarmSuppressed();
    log::Infof("[{}]->[{}] {} alert suppression count: {} ...", node.up_addr, node.off_addr,
               kind_name, gate.suppression_count);
    return;
  }
  metrics::Global().CountAlarmRaised(kind);
  ding_alarm_func_(text);
  log::WithField("alarm", kind_name).Warnf("{}", text);
}

void GaProxyMonitor::ReportAlert(const GaNode& node, std::string_view alertname,
                                 std::string_view severity, bool* state, bool firing,
                                 std::string_view text) {
  *state = firing;
  if (!alert_) return;
  AlertUpdate u;
  u.firing = firing;
  u.labels = {{"alertname", std::string(alertname)},
              {"name", node.name},
              {"up", node.up_addr},
              {"off", node.off_addr},
              {"severity", std::string(severity)}};
  if (firing) {
    u.annotations = {{"summary", std::string(text.substr(0, text.find('\n')))},
                     {"description", CutAlarmLine(text, kMaxAlertDescriptionBytes)}};
  }
  alert_(std::move(u));
}

void GaProxyMonitor::RunPass(std::stop_token stop) {
  group_left_ = group_size_;
  if (probe_) {
    for (size_t i = 0; i < nodes_.size() && !stop.stop_requested(); ++i) {
      const GaNode& n = nodes_[i];
      AccountInPass(i, probe_(n.name, n.up_addr, n.off_addr));
    }
  } else {
    std::vector<ProbeTarget> targets;
    targets.reserve(nodes_.size());
    for (const GaNode& n : nodes_) targets.push_back({n.name, n.up_addr, n.off_addr});
    // The accounting runs on this thread as each probe ends, so nodes need no lock.
    prober_.RunPass(
        targets, parallel_, [this](size_t i, ProbeResult r) { AccountInPass(i, std::move(r)); },
        stop);
  }
  // A stopped pass leaves groups whose pairs were not all probed: what they raised still goes.
  for (size_t g = 0; g < held_.size(); ++g) FlushGroup(g);
}

void GaProxyMonitor::Run() {
  thread_ = std::jthread([this](std::stop_token stop) { Loop(std::move(stop)); });
}

bool GaProxyMonitor::Pause(std::stop_token& stop, std::chrono::nanoseconds d) {
  return PauseUnlessStopped(clock_, d, stop);
}

void GaProxyMonitor::Loop(std::stop_token stop) {
  const std::chrono::nanoseconds period = ConfiguredPause<std::chrono::seconds>(frequency_);
  if (nodes_.empty() && period == std::chrono::nanoseconds::zero()) {
    // Nothing to probe and no Pause between passes: wait for the stop rather than spin.
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [] { return false; });
    return;
  }
  while (!stop.stop_requested()) {
    if (!Pause(stop, period)) return;
    RunPass(stop);
  }
}

Result<Cipher> GaKeyCipher(const Config& config) {
  // The default key file is read here, where the key is needed: GA monitoring may be off.
  Result<std::string> key = config.ga_secret.empty() ? DefaultGaKey() : config.ga_secret;
  Result<Cipher> cipher = key ? NewCipher(*key) : Fail(key.error());
  if (!cipher) {
    // The cause names the key's length or the unreadable key file; never the key itself.
    return Fail(Wrap("set up the cipher from the configured ga_secret failed", cipher.error()));
  }
  return cipher;
}

Result<std::unique_ptr<GaProxyMonitor>> NewGaProxyMonitor(
    std::function<void(std::string)> ding_alarm_func, const Config& config, std::string local_ip,
    Clock& clock) {
  Result<Cipher> cipher = GaKeyCipher(config);
  if (!cipher) return Fail(cipher.error());
  auto monitor = std::make_unique<GaProxyMonitor>(
      std::move(ding_alarm_func), std::move(*cipher), ExpandGaNodes(config.ga_addr),
      config.ga_frequency, config.ga_alarm_time, config.ga_suppress_time, std::move(local_ip),
      config.region, clock, ProbeParallelismForThisProcess(config.ga_parallel));
  monitor->SetRecoveryNotice(config.ga_recovery_notice);
  monitor->SetSlowThreshold(config.ga_slow_ms);
  monitor->SetFlapRule(config.ga_flap_window, config.ga_flap_percent);
  monitor->SetAlarmDigest(config.alarm_digest);
  return monitor;
}

}  // namespace gw
