#include "monitor/ga_proxy_monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "alarm/alarm_text.h"
#include "log/log.h"

namespace gw {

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

void GaProxyMonitor::Account(GaNode& node, ProbeResult r) {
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
  if (healthy || !node.IsAlert(alarm_time_)) return;
  // The robot gets each failure line cut short, so that all of them fit; the log keeps them whole.
  std::string robot_text = local_ip_ + node.FailMag2String(kMaxAlarmLineBytes);
  std::optional<std::string> text = node.HandleAlertMsg(local_ip_, suppression_time_, clock_);
  if (!text) {
    metrics::Global().CountAlarmSuppressed();
    return;
  }
  node.run_alarmed = true;
  metrics::Global().CountAlarmRaised(metrics::AlarmKind::kGa);
  ding_alarm_func_(std::move(robot_text));
  log::WithField("alarm", std::string("call")).Warnf("{}", *text);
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

void GaProxyMonitor::RunPass(std::stop_token stop) {
  if (probe_) {
    for (GaNode& node : nodes_) {
      if (stop.stop_requested()) return;
      GaMonitor(node);
    }
    return;
  }
  std::vector<ProbeTarget> targets;
  targets.reserve(nodes_.size());
  for (const GaNode& n : nodes_) targets.push_back({n.name, n.up_addr, n.off_addr});
  // The accounting runs on this thread as each probe ends, so nodes need no lock.
  prober_.RunPass(
      targets, parallel_, [this](size_t i, ProbeResult r) { Account(nodes_[i], std::move(r)); },
      stop);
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
  Result<Cipher> cipher =
      config.ga_secret_status ? NewCipher(config.ga_secret) : Fail(config.ga_secret_status.error());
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
  return monitor;
}

}  // namespace gw
