#include "monitor/ga_proxy_monitor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <unordered_map>
#include <utility>

#include "alarm/alarm_text.h"
#include "log/log.h"
#include "utils/state_files.h"

namespace gw {

namespace {

// A pair's alert description: the whole text but for a failure line of exceptional length, so that
// a round's body stays small with many pairs down.
constexpr size_t kMaxAlertDescriptionBytes = 4096;

// The suppression rule of every alarm of a pair (see AlarmGate::Admit), on the two fields that
// hold its state.
bool AdmitAlarm(std::optional<Clock::MonoTime>& last_alert, int64_t& suppression_count,
                int64_t suppression_time, Clock::MonoTime now) {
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
  if (AdmitAlarm(last_alert, suppression_count, suppression_time, clock.Monotonic())) {
    text = AlarmText(prefix);
  } else {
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
  return AdmitAlarm(last_alert, suppression_count, suppression_time, now);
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
  RebuildGroups();
}

void GaProxyMonitor::RebuildGroups() {
  group_of_.clear();
  group_size_.clear();
  held_.clear();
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

GaSettings GaSettingsFromConfig(const Config& config, std::string local_ip) {
  return GaSettings{
      .frequency = config.ga_frequency,
      .alarm_time = config.ga_alarm_time,
      .suppression_time = config.ga_suppress_time,
      .parallel = ProbeParallelismForThisProcess(config.ga_parallel),
      .local_ip = std::move(local_ip),
      .region = config.region,
      .recovery_notice = config.ga_recovery_notice,
      .slow_ms = config.ga_slow_ms,
      .flap_window = config.ga_flap_window,
      .flap_percent = config.ga_flap_percent,
      .alarm_digest = config.alarm_digest,
      .state_dir = config.state_dir,
  };
}

void GaProxyMonitor::SetStateDir(std::string dir) {
  if (dir == state_dir_ && (mute_watcher_ || dir.empty())) return;
  state_dir_ = std::move(dir);
  mutes_.clear();
  mute_watcher_.reset();  // a new directory: its mutes file is read afresh
  if (!state_dir_.empty()) mute_watcher_.emplace(StateDir(state_dir_, StateDir::Role::kDaemon));
}

void GaProxyMonitor::ApplySettings(const GaSettings& s) {
  frequency_ = s.frequency;
  alarm_time_ = s.alarm_time;
  suppression_time_ = s.suppression_time;
  parallel_ = s.parallel;
  local_ip_ = s.local_ip;
  region_ = s.region;
  recovery_notice_ = s.recovery_notice;
  slow_threshold_ms_ = s.slow_ms;
  flap_window_ = s.flap_window;
  flap_percent_ = s.flap_percent;
  alarm_digest_ = s.alarm_digest;
  SetStateDir(s.state_dir);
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
  RebuildGroups();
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
  if (Status st = StateDir(state_dir_, StateDir::Role::kDaemon).WriteState(state); !st) {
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

const Mute* GaProxyMonitor::MuteOf(const GaNode& node) {
  if (mutes_.empty()) return nullptr;
  return FindMute(mutes_, node.name, node.up_addr, node.off_addr, UnixSeconds(clock_.Now()));
}

void GaProxyMonitor::NoteMuted(const GaNode& node, const Mute& mute) {
  metrics::Global().CountAlarmMuted();
  log::Infof("[{}]->[{}] alert muted until {}: {}", node.up_addr, node.off_addr,
             LocalTimeText(Clock::WallTime(std::chrono::seconds(mute.until))), mute.reason);
}

void GaProxyMonitor::GaMonitor(GaNode& node) {
  Account(node, probe_ ? probe_(node.name, node.up_addr, node.off_addr)
                       : prober_->CheckNodeStatus(node.name, node.up_addr, node.off_addr));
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
  node.last_probe = clock_.Now();
  node.last_ok = healthy;
  node.last_status = r.status;
  node.last_duration = r.duration;
  node.last_error = r.err ? r.err->Text() : std::string();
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
  if (const Mute* mute = MuteOf(node)) {
    // Planned maintenance: the decision is taken as for a suppressed alarm, but nothing goes out
    // and the window of the last alarm stays as it was.
    node.ClearFailMsg();
    NoteMuted(node, *mute);
    return;
  }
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
  if (!recovery_notice_ || !alarmed || MuteOf(node) != nullptr) return;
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
  if (const Mute* mute = MuteOf(node)) {
    NoteMuted(node, *mute);  // the gate stays as it was
    return;
  }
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
  // A muted pair posts nothing that fires: its maintenance is not an incident anywhere.
  if (firing && MuteOf(node) != nullptr) return;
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
  if (mute_watcher_) mutes_ = mute_watcher_->Refresh(UnixSeconds(clock_.Now()));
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
    prober_->RunPass(
        targets, parallel_, [this](size_t i, ProbeResult r) { AccountInPass(i, std::move(r)); },
        stop);
  }
  // A stopped pass leaves groups whose pairs were not all probed: what they raised still goes.
  for (size_t g = 0; g < held_.size(); ++g) FlushGroup(g);
  // The pass's entries are gathered by the logger: they are written out now, as one block.
  log::Default().Flush();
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
    const Clock::MonoTime pass_start = clock_.Monotonic();
    RunPass(stop);
    if (stop.stop_requested()) return;  // Stop writes the state
    metrics::Global().ObservePass(
        std::chrono::duration<double>(clock_.Monotonic() - pass_start).count(),
        std::chrono::duration<double>(clock_.Now().time_since_epoch()).count());
    ApplyPending();
    SaveState(false);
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
  GaSettings s = GaSettingsFromConfig(config, std::move(local_ip));
  auto monitor = std::make_unique<GaProxyMonitor>(
      std::move(ding_alarm_func), std::move(*cipher), ExpandGaNodes(config.ga_addr), s.frequency,
      s.alarm_time, s.suppression_time, s.local_ip, s.region, clock, s.parallel);
  monitor->SetRecoveryNotice(s.recovery_notice);
  monitor->SetSlowThreshold(s.slow_ms);
  monitor->SetFlapRule(s.flap_window, s.flap_percent);
  monitor->SetAlarmDigest(s.alarm_digest);
  monitor->SetStateDir(s.state_dir);
  return monitor;
}

}  // namespace gw
