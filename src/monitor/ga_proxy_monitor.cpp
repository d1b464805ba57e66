#include "monitor/ga_proxy_monitor.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

#include "alarm/alarm_text.h"
#include "log/log.h"
#include "utils/state_files.h"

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
      prober_(std::in_place, std::move(cipher), clock),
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

GaSettings GaSettingsFromConfig(const Config& config, std::string local_ip) {
  return GaSettings{
      .frequency = config.ga_frequency,
      .alarm_time = config.ga_alarm_time,
      .suppression_time = config.ga_suppress_time,
      .parallel =
          static_cast<int>(std::clamp<int64_t>(config.ga_parallel, 1, GaNodeProbe::kMaxParallel)),
      .local_ip = std::move(local_ip),
      .region = config.region,
      .recovery_notice = config.ga_recovery_notice,
      .state_dir = config.state_dir,
  };
}

void GaProxyMonitor::SetStateDir(std::string dir) {
  state_dir_ = std::move(dir);
  if (state_dir_.empty()) {
    mute_watcher_.reset();
    mutes_.clear();
  } else if (!mute_watcher_) {
    mute_watcher_.emplace(state_dir_);
  }
}

void GaProxyMonitor::ApplySettings(const GaSettings& s) {
  frequency_ = s.frequency;
  alarm_time_ = s.alarm_time;
  suppression_time_ = s.suppression_time;
  parallel_ = s.parallel;
  local_ip_ = s.local_ip;
  region_ = s.region;
  recovery_notice_ = s.recovery_notice;
  if (s.state_dir != state_dir_) {
    mute_watcher_.reset();  // a new directory: its mutes file is read afresh
    SetStateDir(s.state_dir);
  }
}

void GaProxyMonitor::Reconfigure(std::optional<Cipher> cipher, GaSettings settings,
                                 std::vector<GaNode> nodes) {
  {
    std::lock_guard lock(mu_);
    pending_.emplace(Pending{std::move(cipher), std::move(settings), std::move(nodes)});
  }
  cv_.notify_all();
}

namespace {

std::string PairKey(std::string_view name, std::string_view up, std::string_view off) {
  std::string key;
  key.reserve(name.size() + up.size() + off.size() + 2);
  key.append(name).append(1, '\0').append(up).append(1, '\0').append(off);
  return key;
}

}  // namespace

bool GaProxyMonitor::ApplyPending() {
  std::optional<Pending> p;
  {
    std::lock_guard lock(mu_);
    p.swap(pending_);
  }
  if (!p) return false;
  if (p->cipher) prober_.emplace(std::move(*p->cipher), clock_);
  ApplySettings(p->settings);
  std::unordered_map<std::string, size_t> old;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    old.emplace(PairKey(nodes_[i].name, nodes_[i].up_addr, nodes_[i].off_addr), i);
  }
  std::vector<bool> kept(nodes_.size(), false);
  for (GaNode& n : p->nodes) {
    auto it = old.find(PairKey(n.name, n.up_addr, n.off_addr));
    if (it != old.end() && !kept[it->second]) {
      kept[it->second] = true;
      n = std::move(nodes_[it->second]);  // the whole accounting, series included
    } else {
      n.series = metrics::Global().Pair(n.name, n.up_addr, n.off_addr);
    }
  }
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (!kept[i] && nodes_[i].series != nullptr) metrics::Global().RemovePair(nodes_[i].series);
  }
  nodes_ = std::move(p->nodes);
  return true;
}

void GaProxyMonitor::SaveState(bool stopped) {
  if (state_dir_.empty()) return;
  const Clock::WallTime wall = clock_.Now();
  const Clock::MonoTime mono = clock_.Monotonic();
  StateFile state;
  state.pid = ::getpid();
  state.written = UnixSeconds(wall);
  state.stopped = stopped;
  state.pairs.reserve(nodes_.size());
  for (const GaNode& n : nodes_) {
    PairRecord r;
    r.name = n.name;
    r.up = n.up_addr;
    r.off = n.off_addr;
    r.fail_msg = n.fail_msg;
    if (n.last_alert) {
      r.last_alarm = UnixSeconds(
          wall - std::chrono::duration_cast<Clock::WallTime::duration>(mono - *n.last_alert));
      r.last_alarm = std::max<int64_t>(r.last_alarm, 1);
    }
    r.suppression_count = n.suppression_count;
    r.run_failures = n.run_failures;
    r.run_alarmed = n.run_alarmed;
    if (n.last_probe != Clock::WallTime{}) r.last_probe = UnixSeconds(n.last_probe);
    r.last_ok = n.last_ok;
    r.last_status = n.last_status;
    r.last_duration_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(n.last_duration).count();
    r.last_error = n.last_error;
    state.pairs.push_back(std::move(r));
  }
  const std::string path = state_dir_ + "/" + std::string(kStateFileName);
  if (Status st = WriteFileAtomically(path, EncodeState(state), kStateFileMode); !st) {
    log::Warnf("[State] {}", st.error());
  }
}

void GaProxyMonitor::RestoreState(const StateFile& state) {
  std::unordered_map<std::string, const PairRecord*> records;
  for (const PairRecord& r : state.pairs) records.emplace(PairKey(r.name, r.up, r.off), &r);
  const int64_t now = UnixSeconds(clock_.Now());
  const Clock::MonoTime mono = clock_.Monotonic();
  for (GaNode& n : nodes_) {
    auto it = records.find(PairKey(n.name, n.up_addr, n.off_addr));
    if (it == records.end()) continue;
    const PairRecord& r = *it->second;
    n.fail_msg = r.fail_msg;
    n.suppression_count = r.suppression_count;
    n.run_failures = r.run_failures;
    n.run_alarmed = r.run_alarmed;
    if (r.last_alarm > 0) {
      // A time after now means the clock went back since: the window then counts from now, so
      // that it is never longer than configured.
      const int64_t age = std::max<int64_t>(now - r.last_alarm, 0);
      n.last_alert = mono - std::chrono::seconds(age);
    }
    if (r.last_probe > 0) {
      n.last_probe = Clock::WallTime(std::chrono::seconds(r.last_probe));
      n.last_ok = r.last_ok;
      n.last_status = static_cast<int>(r.last_status);
      n.last_duration = std::chrono::milliseconds(r.last_duration_ms);
      n.last_error = r.last_error;
    }
  }
}

void GaProxyMonitor::Stop() {
  std::call_once(stopped_, [this] {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    SaveState(true);
  });
}

void GaProxyMonitor::GaMonitor(GaNode& node) {
  Account(node, probe_ ? probe_(node.name, node.up_addr, node.off_addr)
                       : prober_->CheckNodeStatus(node.name, node.up_addr, node.off_addr));
}

const Mute* GaProxyMonitor::MuteOf(const GaNode& node) {
  if (mutes_.empty()) return nullptr;
  return FindMute(mutes_, node.name, node.up_addr, node.off_addr, UnixSeconds(clock_.Now()));
}

void GaProxyMonitor::Account(GaNode& node, ProbeResult r) {
  const bool healthy = r.status == 0 && !r.err;
  node.last_probe = clock_.Now();
  node.last_ok = healthy;
  node.last_status = r.status;
  node.last_duration = r.duration;
  node.last_error = r.err ? r.err->Text() : std::string();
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
  if (const Mute* mute = MuteOf(node)) {
    // Planned maintenance: the decision is taken as for a suppressed alarm, but nothing goes out
    // and the window of the last alarm stays as it was.
    node.ClearFailMsg();
    metrics::Global().CountAlarmMuted();
    log::Infof("[{}]->[{}] alert muted until {}: {}", node.up_addr, node.off_addr,
               LocalTimeText(Clock::WallTime(std::chrono::seconds(mute->until))), mute->reason);
    return;
  }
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
  if (!recovery_notice_ || !alarmed || MuteOf(node) != nullptr) return;
  std::string text = fmt::format("{}[{}]跨境已恢复: [{}]->[{}], 此前连续失败 {} 次", local_ip_,
                                 node.name, node.up_addr, node.off_addr, failures);
  metrics::Global().CountAlarmRaised(metrics::AlarmKind::kRecovery);
  ding_alarm_func_(text);
  log::WithField("alarm", std::string("recover")).Infof("{}", text);
}

void GaProxyMonitor::RunPass(std::stop_token stop) {
  if (mute_watcher_) mutes_ = mute_watcher_->Refresh(UnixSeconds(clock_.Now()));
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
  prober_->RunPass(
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
  while (!stop.stop_requested()) {
    const std::chrono::nanoseconds period = ConfiguredPause<std::chrono::seconds>(frequency_);
    if (nodes_.empty() && period == std::chrono::nanoseconds::zero()) {
      // Nothing to probe and no Pause between passes: wait for the stop or a new configuration
      // rather than spin.
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait(lock, stop, [this] { return pending_.has_value(); })) return;
      }
      ApplyPending();
      continue;
    }
    if (!Pause(stop, period)) return;
    ApplyPending();
    RunPass(stop);
    if (stop.stop_requested()) return;  // Stop writes the state
    ApplyPending();
    SaveState(false);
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
  GaSettings s = GaSettingsFromConfig(config, std::move(local_ip));
  auto monitor = std::make_unique<GaProxyMonitor>(
      std::move(ding_alarm_func), std::move(*cipher), ExpandGaNodes(config.ga_addr), s.frequency,
      s.alarm_time, s.suppression_time, s.local_ip, s.region, clock, s.parallel);
  monitor->SetRecoveryNotice(s.recovery_notice);
  monitor->SetStateDir(s.state_dir);
  return monitor;
}

}  // namespace gw
