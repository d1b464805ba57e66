#include "monitor/ga_proxy_monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "alarm/alarm_text.h"
#include "log/log.h"

namespace gw {

namespace {

// Longer pauses are cut to this, so that seconds converted to nanoseconds cannot overflow.
constexpr std::chrono::hours kLongestPause{24 * 365 * 100};

std::chrono::nanoseconds SecondsPause(int64_t seconds) {
  if (seconds <= 0) return std::chrono::nanoseconds::zero();
  if (seconds >= std::chrono::duration_cast<std::chrono::seconds>(kLongestPause).count()) {
    return kLongestPause;
  }
  return std::chrono::seconds(seconds);
}

}  // namespace

bool GaNode::isAlert(int64_t alarmTime) const {
  if (FailMsg.empty()) return false;
  // |alarmTime| without overflow for INT64_MIN; 0 would divide by zero and counts as 1.
  uint64_t every =
      alarmTime < 0 ? 0 - static_cast<uint64_t>(alarmTime) : static_cast<uint64_t>(alarmTime);
  if (every == 0) every = 1;
  return FailMsg.size() % every == 0;
}

std::optional<std::string> GaNode::handleAlertMsg(std::string_view prefix, int64_t suppressionTime,
                                                  Clock& clock) {
  std::optional<std::string> text;
  const Clock::MonoTime now = clock.Monotonic();
  bool send = suppressionTime < 0 || !last_alert;
  if (!send) {
    // 128-bit arithmetic: minutes x 60 x 10^9 may not fit 64 bits.
    const __int128 elapsed_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - *last_alert).count();
    send = elapsed_ns > static_cast<__int128>(suppressionTime) * 60 * 1'000'000'000;
  }
  if (send) {
    text = AlarmText(prefix);
    last_alert = now;
    SuppressionCount = 0;
  } else {
    ++SuppressionCount;
    log::Infof("[{}]->[{}] alert suppression count: {} ...", UpAddr, OffAddr, SuppressionCount);
  }
  clearFailMsg();
  return text;
}

std::string GaNode::AlarmText(std::string_view prefix) const {
  return std::string(prefix) + failMag2String();
}

std::string GaNode::failMag2String(size_t max_line_bytes) const {
  std::string s =
      fmt::format("[{}]跨境最近 {} 次失败: [{}]->[{}]", Name, FailMsg.size(), UpAddr, OffAddr);
  for (size_t i = 0; i < FailMsg.size(); ++i) {
    s += '\n';
    s += CutAlarmLine(fmt::format("{}. {}", i + 1, FailMsg[i]), max_line_bytes);
  }
  s += "\n请及时处理";
  return s;
}

std::vector<GaNode> ExpandGaNodes(const std::vector<GaAddrInfo>& entries) {
  std::vector<GaNode> nodes;
  for (const GaAddrInfo& e : entries) {
    if (!e.Switch) continue;
    for (const std::string& up : e.UpAddr) {
      for (const std::string& off : e.OffAddr) {
        GaNode n;
        n.Name = e.Name;
        n.UpAddr = up;
        n.OffAddr = off;
        nodes.push_back(std::move(n));
      }
    }
  }
  return nodes;
}

GaProxyMonitor::GaProxyMonitor(std::function<void(std::string)> dingAlarmFunc, Cipher cipher,
                               std::vector<GaNode> nodes, int64_t frequency, int64_t alarmTime,
                               int64_t suppressionTime, std::string localIp, std::string region,
                               Clock& clock, int parallel)
    : dingAlarmFunc_(std::move(dingAlarmFunc)),
      prober_(std::move(cipher), clock),
      nodes_(std::move(nodes)),
      frequency_(frequency),
      alarmTime_(alarmTime),
      suppressionTime_(suppressionTime),
      localIp_(std::move(localIp)),
      region_(std::move(region)),
      clock_(clock),
      parallel_(parallel) {}

GaProxyMonitor::~GaProxyMonitor() {
  if (thread_.joinable()) {
    thread_.request_stop();  // wakes a pause through the stop callback of the wait
    thread_.join();
  }
}

void GaProxyMonitor::gaMonitor(GaNode& node) {
  Account(node, probe_ ? probe_(node.Name, node.UpAddr, node.OffAddr)
                       : prober_.checkNodeStatus(node.Name, node.UpAddr, node.OffAddr));
}

void GaProxyMonitor::Account(GaNode& node, ProbeResult r) {
  if (r.status == 0 && !r.err) {
    node.clearFailMsg();
    NoteRecovery(node);
    return;
  }
  if (r.err) {
    node.FailMsg.push_back(r.err->Text());
    ++node.run_failures;
    log::Warnf("[GaProxyMonitor] {} check failed: {} To {}, err: {}", region_, node.UpAddr,
               node.OffAddr, *r.err);
  }
  if (!node.isAlert(alarmTime_)) return;
  // The robot gets each failure line cut short, so that all of them fit; the log keeps them whole.
  std::string robot_text = localIp_ + node.failMag2String(kMaxAlarmLineBytes);
  std::optional<std::string> text = node.handleAlertMsg(localIp_, suppressionTime_, clock_);
  if (!text) return;
  node.run_alarmed = true;
  dingAlarmFunc_(std::move(robot_text));
  log::WithField("alarm", std::string("call")).Warnf("{}", *text);
}

void GaProxyMonitor::NoteRecovery(GaNode& node) {
  const bool alarmed = node.run_alarmed;
  const int64_t failures = node.run_failures;
  node.run_alarmed = false;
  node.run_failures = 0;
  if (!recovery_notice_ || !alarmed) return;
  std::string text = fmt::format("{}[{}]跨境已恢复: [{}]->[{}], 此前连续失败 {} 次", localIp_,
                                 node.Name, node.UpAddr, node.OffAddr, failures);
  dingAlarmFunc_(text);
  log::WithField("alarm", std::string("recover")).Infof("{}", text);
}

void GaProxyMonitor::RunPass(std::stop_token stop) {
  if (probe_) {
    for (GaNode& node : nodes_) {
      if (stop.stop_requested()) return;
      gaMonitor(node);
    }
    return;
  }
  std::vector<ProbeTarget> targets;
  targets.reserve(nodes_.size());
  for (const GaNode& n : nodes_) targets.push_back({n.Name, n.UpAddr, n.OffAddr});
  // The accounting runs on this thread as each probe ends, so nodes need no lock.
  prober_.RunPass(
      targets, parallel_, [this](size_t i, ProbeResult r) { Account(nodes_[i], std::move(r)); },
      stop);
}

void GaProxyMonitor::Run() {
  thread_ = std::jthread([this](std::stop_token stop) { loop(std::move(stop)); });
}

bool GaProxyMonitor::pause(std::stop_token& stop, std::chrono::nanoseconds d) {
  return clock_.SleepUnlessStopped(d, stop);
}

void GaProxyMonitor::loop(std::stop_token stop) {
  const std::chrono::nanoseconds period = SecondsPause(frequency_);
  if (nodes_.empty() && period == std::chrono::nanoseconds::zero()) {
    // Nothing to probe and no pause between passes: wait for the stop rather than spin.
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [] { return false; });
    return;
  }
  while (!stop.stop_requested()) {
    if (period > std::chrono::nanoseconds::zero() && !pause(stop, period)) return;
    RunPass(stop);
  }
}

Result<std::unique_ptr<GaProxyMonitor>> NewGaProxyMonitor(
    std::function<void(std::string)> dingAlarmFunc, const Config& config, std::string localIp,
    Clock& clock) {
  Result<Cipher> cipher =
      config.ga_secret_status ? NewCipher(config.GaSecret) : Fail(config.ga_secret_status.error());
  if (!cipher) {
    // The cause names the key's length or the unreadable key file; never the key itself.
    return Fail(Wrap("set up the cipher from the configured ga_secret failed", cipher.error()));
  }
  auto monitor = std::make_unique<GaProxyMonitor>(
      std::move(dingAlarmFunc), std::move(*cipher), ExpandGaNodes(config.GaAddr),
      config.GaFrequency, config.GaAlarmTime, config.GaSuppressTime, std::move(localIp),
      config.Region, clock,
      static_cast<int>(std::clamp<int64_t>(config.ga_parallel, 1, GaNodeProbe::kMaxParallel)));
  monitor->SetRecoveryNotice(config.ga_recovery_notice);
  return monitor;
}

}  // namespace gw
