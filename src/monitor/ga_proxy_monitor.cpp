#include "monitor/ga_proxy_monitor.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "log/log.h"
#include "utils/state_files.h"

namespace gw {

namespace {

std::string PairKey(std::string_view name, std::string_view up, std::string_view off) {
  std::string key;
  key.reserve(name.size() + up.size() + off.size() + 2);
  key.append(name).append(1, '\0').append(up).append(1, '\0').append(off);
  return key;
}

}  // namespace

GaProxyMonitor::GaProxyMonitor(GaSetup setup, GaOutputs outputs, Clock& clock)
    : delivery_(std::move(outputs), clock), pairs_(std::move(setup.pairs)), clock_(clock) {
  if (setup.key) prober_.emplace(std::move(*setup.key), clock);
  ApplySettings(std::move(setup.settings));
  // The series exist before the first probe, so that probes never allocate for them.
  for (GaPair& p : pairs_) p.series = metrics::Global().Pair(p.name, p.up_addr, p.off_addr);
  RebuildGroups();
}

GaProxyMonitor::~GaProxyMonitor() {
  if (thread_.joinable()) {
    thread_.request_stop();  // wakes a Pause through the stop callback of the wait
    thread_.join();
  }
}

void GaProxyMonitor::RebuildGroups() {
  group_of_.clear();
  group_size_.clear();
  held_.clear();
  std::map<std::pair<std::string_view, std::string_view>, size_t> groups;
  group_of_.reserve(pairs_.size());
  for (const GaPair& p : pairs_) {
    auto [it, added] = groups.try_emplace({p.name, p.up_addr}, group_size_.size());
    if (added) group_size_.push_back(0);
    ++group_size_[it->second];
    group_of_.push_back(it->second);
  }
  held_.resize(group_size_.size());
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

void GaProxyMonitor::ApplySettings(GaSettings s) {
  const bool new_dir =
      s.state_dir != settings_.state_dir || (!mute_watcher_ && !s.state_dir.empty());
  settings_ = std::move(s);
  if (!new_dir) return;
  mutes_.clear();
  mute_watcher_.reset();  // a new directory: its mutes file is read afresh
  if (!settings_.state_dir.empty()) {
    mute_watcher_.emplace(StateDir(settings_.state_dir, StateDir::Role::kDaemon));
  }
}

void GaProxyMonitor::Reconfigure(GaSetup next) {
  {
    std::lock_guard lock(mu_);
    pending_.emplace(std::move(next));
  }
  cv_.notify_all();
}

bool GaProxyMonitor::ApplyPending() {
  std::optional<GaSetup> p;
  {
    std::lock_guard lock(mu_);
    p.swap(pending_);
  }
  if (!p) return false;
  if (p->key) prober_.emplace(std::move(*p->key), clock_);
  ApplySettings(std::move(p->settings));
  std::unordered_map<std::string, size_t> old;
  for (size_t i = 0; i < pairs_.size(); ++i) {
    old.emplace(PairKey(pairs_[i].name, pairs_[i].up_addr, pairs_[i].off_addr), i);
  }
  std::vector<bool> kept(pairs_.size(), false);
  for (GaPair& n : p->pairs) {
    auto it = old.find(PairKey(n.name, n.up_addr, n.off_addr));
    if (it != old.end() && !kept[it->second]) {
      kept[it->second] = true;
      n = std::move(pairs_[it->second]);  // the whole accounting, series included
    } else {
      n.series = metrics::Global().Pair(n.name, n.up_addr, n.off_addr);
    }
  }
  for (size_t i = 0; i < pairs_.size(); ++i) {
    if (kept[i]) continue;
    // A pair no longer monitored: nothing will resolve its alerts later.
    delivery_.ResolveAll(pairs_[i]);
    if (pairs_[i].series != nullptr) metrics::Global().RemovePair(pairs_[i].series);
  }
  pairs_ = std::move(p->pairs);
  RebuildGroups();
  return true;
}

void GaProxyMonitor::SaveState(bool stopped) {
  if (settings_.state_dir.empty()) return;
  const Clock::WallTime wall = clock_.Now();
  const Clock::MonoTime mono = clock_.Monotonic();
  StateFile state;
  state.pid = ::getpid();
  state.written = UnixSeconds(wall);
  state.stopped = stopped;
  state.pairs.reserve(pairs_.size());
  for (const GaPair& n : pairs_) state.pairs.push_back(RecordOf(n, wall, mono));
  if (Status st = StateDir(settings_.state_dir, StateDir::Role::kDaemon).WriteState(state); !st) {
    log::Warnf("[State] {}", st.error());
  }
}

void GaProxyMonitor::RestoreState(const StateFile& state) {
  std::unordered_map<std::string, const PairRecord*> records;
  for (const PairRecord& r : state.pairs) records.emplace(PairKey(r.name, r.up, r.off), &r);
  const int64_t now = UnixSeconds(clock_.Now());
  const Clock::MonoTime mono = clock_.Monotonic();
  for (GaPair& n : pairs_) {
    auto it = records.find(PairKey(n.name, n.up_addr, n.off_addr));
    if (it == records.end()) continue;
    TakeRecord(n, *it->second, now, mono);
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

const Mute* GaProxyMonitor::MuteOf(const GaPair& pair) const {
  if (mutes_.empty()) return nullptr;
  return FindMute(mutes_, pair.name, pair.up_addr, pair.off_addr, UnixSeconds(clock_.Now()));
}

void GaProxyMonitor::GaMonitor(GaPair& pair) {
  if (!probe_ && !prober_) return;
  Judge(pair, probe_ ? probe_(pair.name, pair.up_addr, pair.off_addr)
                     : prober_->CheckNodeStatus(pair.name, pair.up_addr, pair.off_addr));
}

void GaProxyMonitor::Judge(GaPair& pair, ProbeResult r, std::vector<PairAlarmItem>* hold) {
  if (r.err && r.err->IsNoDescriptors()) {
    // This host could not make the probe: the node was not asked, so its run of failures and its
    // alarm stay as they were.
    log::Warnf("[GaProxyMonitor] {} check skipped: {} To {}, err: {}", settings_.region,
               pair.up_addr, pair.off_addr, *r.err);
    return;
  }
  const bool healthy = r.status == kProbeHealthy && !r.err;
  pair.last = {clock_.Now(), healthy, r.status, r.duration, r.err ? r.err->Text() : std::string()};
  if (r.err) {
    log::Warnf("[GaProxyMonitor] {} check failed: {} To {}, err: {}", settings_.region,
               pair.up_addr, pair.off_addr, *r.err);
  }
  const RuleSettings rules = settings_.rules();
  std::optional<PairEvent> failure = pair.failure.Observe(r, rules.alarm_time);
  if (pair.series != nullptr) {
    pair.series->ObserveProbe(std::chrono::duration<double>(r.duration).count(), r.status, healthy,
                              pair.failure.run_failures);
  }
  // In whole milliseconds, as the slow text shows them.
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.duration).count();
  std::optional<PairEvent> slow = pair.slow.Observe(healthy, ms, rules);
  std::optional<PairEvent> flap =
      pair.flap.Observe(healthy, failure && failure->kind == PairEventKind::kDown, rules);
  if (const PairCondition c = pair.CurrentCondition(); c != pair.condition) {
    pair.condition = c;
    pair.since = pair.last.at;
  }
  const Mute* mute = MuteOf(pair);
  for (std::optional<PairEvent>* e : {&failure, &slow, &flap}) {
    if (*e) delivery_.Deliver(pair, std::move(**e), settings_, mute, hold);
  }
}

void GaProxyMonitor::JudgeInPass(size_t i, ProbeResult r) {
  const size_t g = group_of_[i];
  std::vector<PairAlarmItem> raised;
  Judge(pairs_[i], std::move(r), settings_.alarm_digest ? &raised : nullptr);
  for (PairAlarmItem& item : raised) held_[g].emplace_back(i, std::move(item));
  if (--group_left_[g] == 0) FlushGroup(g);
}

void GaProxyMonitor::FlushGroup(size_t g) {
  if (held_[g].empty()) return;
  // Configuration order, whatever order the probes ended in (a pair's own items keep theirs).
  std::stable_sort(held_[g].begin(), held_[g].end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PairAlarmItem> items;
  items.reserve(held_[g].size());
  for (auto& [index, item] : held_[g]) items.push_back(std::move(item));
  held_[g].clear();
  for (DigestText& t : DigestPairAlarms(settings_.local_ip, items)) {
    if (t.grouped) log::WithField("alarm", std::string("group")).Warnf("{}", t.text);
    delivery_.Text(std::move(t.text));
  }
}

void GaProxyMonitor::RunPass(std::stop_token stop) {
  if (mute_watcher_) {
    mutes_ = mute_watcher_->Refresh(UnixSeconds(clock_.Now()));
    // A mute applies to every output: what a muted pair had firing is resolved now, not at its
    // next decision.
    for (GaPair& p : pairs_) {
      if (p.alerts_firing != 0 && MuteOf(p) != nullptr) delivery_.ResolveAll(p);
    }
  }
  group_left_ = group_size_;
  if (probe_) {
    for (size_t i = 0; i < pairs_.size() && !stop.stop_requested(); ++i) {
      const GaPair& p = pairs_[i];
      JudgeInPass(i, probe_(p.name, p.up_addr, p.off_addr));
    }
  } else if (prober_) {
    std::vector<ProbeTarget> targets;
    targets.reserve(pairs_.size());
    for (const GaPair& p : pairs_) targets.push_back({p.name, p.up_addr, p.off_addr});
    // The judging runs on this thread as each probe ends, so pairs need no lock.
    prober_->RunPass(
        targets, settings_.parallel,
        [this](size_t i, ProbeResult r) { JudgeInPass(i, std::move(r)); }, stop);
  }
  // A stopped pass leaves groups whose pairs were not all probed: what they raised still goes.
  for (size_t g = 0; g < held_.size(); ++g) FlushGroup(g);
  // The pass's entries are gathered by the logger: they are written out now, as one block.
  log::Default().Flush();
}

void GaProxyMonitor::Run() {
  thread_ = std::jthread([this](std::stop_token stop) { Loop(std::move(stop)); });
}

void GaProxyMonitor::Loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const std::chrono::nanoseconds period =
        ConfiguredPause<std::chrono::seconds>(settings_.frequency);
    if (pairs_.empty() && period == std::chrono::nanoseconds::zero()) {
      // Nothing to probe and no Pause between passes: wait for the stop or a new setup rather
      // than spin.
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait(lock, stop, [this] { return pending_.has_value(); })) return;
      }
      ApplyPending();
      continue;
    }
    if (!PauseUnlessStopped(clock_, period, stop)) return;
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

Result<GaSetup> GaSetupFromConfig(const Config& config, std::string local_ip) {
  Result<Cipher> cipher = GaKeyCipher(config);
  if (!cipher) return Fail(cipher.error());
  return GaSetup{std::move(*cipher), ExpandGaPairs(config.ga_addr),
                 GaSettingsFromConfig(config, std::move(local_ip))};
}

Result<std::unique_ptr<GaProxyMonitor>> NewGaProxyMonitor(GaOutputs outputs, const Config& config,
                                                          std::string local_ip, Clock& clock) {
  Result<GaSetup> setup = GaSetupFromConfig(config, std::move(local_ip));
  if (!setup) return Fail(setup.error());
  return std::make_unique<GaProxyMonitor>(std::move(*setup), std::move(outputs), clock);
}

}  // namespace gw
