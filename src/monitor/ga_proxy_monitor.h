// The GA proxy monitor: probes every up/off pair of the GA entries on a schedule, lets the pairs'
// rules judge each outcome (ga_pair.h) and hands their events to the one delivery path
// (ga_delivery.h). The monitor itself keeps the schedule, the reconfiguration, the pass and the
// grouping of a pass's alarms.
//
// Run starts one background thread: it sleeps frequency seconds (no Pause when frequency is not
// positive), then runs a pass over every pair (GaNodeProbe::RunPass: up to `parallel` probes in
// flight, started in list order; with 1, one after another) and judges each pair's outcome as its
// probe ends; and repeats. With the alarm digest on, the alarms of one kind that a pass raises
// for the pairs of one entry name and up address are held until every one of those pairs has
// been probed in the pass (or the pass ends), then handed over as the texts of DigestPairAlarms.
// The daemon never stops it; destroying the monitor stops and joins the thread (waking it from a
// Pause at once with the real clock; with another clock when its Sleep returns), after the probes
// in flight, if any, have ended.
//
// A new setup (Reconfigure) is handed over to the thread and applied between passes: a pair
// (name, up, off) kept by it keeps its accounting (failures, slow and flap rules, windows), new
// pairs start fresh and removed pairs lose their metric series and their alerts. With a state
// directory the monitor writes the pairs' state after every pass (see pair_state.h), and honours
// the maintenance mutes of that directory: they are read at the start of each pass, and a muted
// pair's firing alerts are resolved then.
//
// Ownership: the monitor owns its pairs and its template Cipher. Thread-safety: after Run only
// the background thread touches the pairs; Reconfigure and Stop may be called from any thread;
// GaMonitor, RunPass, ApplyPending and the pair accessors are for that thread, or for tests that
// never call Run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "monitor/ga_delivery.h"
#include "monitor/ga_pair.h"
#include "monitor/ga_pass.h"
#include "monitor/ga_settings.h"
#include "monitor/pair_state.h"
#include "monitor/state_dir.h"
#include "secure_connection/cipher.h"
#include "utils/clock.h"

namespace gw {

// Everything a monitor is built from, and what a reconfiguration hands over.
struct GaSetup {
  std::optional<Cipher> key;  // the template Cipher; none at Reconfigure: the key in use
  std::vector<GaPair> pairs;
  GaSettings settings;
};

// The settings of a (checked) configuration, with the chosen local address.
GaSettings GaSettingsFromConfig(const Config& config, std::string local_ip);

class GaProxyMonitor {
 public:
  // A probe in place of the real one, for tests of the accounting and schedule: a pass then runs
  // it for each pair in list order, one after another, whatever `parallel` says. The real probe
  // is tested against real peers, passes included.
  using ProbeFunc = std::function<ProbeResult(const std::string& name, const std::string& up_addr,
                                              const std::string& off_addr)>;

  // setup.key must be set: without one no pair is probed.
  GaProxyMonitor(GaSetup setup, GaOutputs outputs, Clock& clock = Clock::Real());
  ~GaProxyMonitor();
  GaProxyMonitor(const GaProxyMonitor&) = delete;  // the thread holds a pointer to the monitor
  GaProxyMonitor& operator=(const GaProxyMonitor&) = delete;

  // Starts the background thread and returns at once. Call once.
  void Run();

  // Probes one pair and judges its outcome (see Judge); texts go out at once.
  void GaMonitor(GaPair& pair);

  // One pass over every pair, as the background thread runs it; for tests that never call Run.
  void RunPass(std::stop_token stop = {});

  // Hands a new setup over to the background thread, which applies it before its next pass (a
  // pass in progress ends first). Replaces a setup handed over before and not yet applied. Safe
  // from any thread.
  void Reconfigure(GaSetup next);
  // Applies the setup handed over by Reconfigure, if any; true when one was applied.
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

  // Replaces the probe. For tests; call before Run.
  void SetProbeForTesting(ProbeFunc probe) { probe_ = std::move(probe); }

  std::vector<GaPair>& pairs() { return pairs_; }
  const GaSettings& settings() const { return settings_; }

 private:
  // One probe's outcome: the last probe noted, the metric series updated, the rules' events
  // delivered (into hold when one is given). A probe that this host could not make (out of
  // descriptors) changes nothing but a warning.
  void Judge(GaPair& pair, ProbeResult r, std::vector<PairAlarmItem>* hold = nullptr);
  // The outcome of pair i within a pass; hands over the held alarms of its group once every pair
  // of the group has been probed.
  void JudgeInPass(size_t i, ProbeResult r);
  // Hands the held alarms of group g over (see DigestPairAlarms) and empties them.
  void FlushGroup(size_t g);
  void Loop(std::stop_token stop);
  // The mute in force for the pair, if any (mutes as last refreshed).
  const Mute* MuteOf(const GaPair& pair) const;
  // Takes the settings; a new state directory has its mutes read afresh.
  void ApplySettings(GaSettings s);
  // The groups of the alarm digest, from pairs_.
  void RebuildGroups();

  PairDelivery delivery_;
  std::optional<GaNodeProbe> prober_;  // holds the template Cipher
  std::vector<GaPair> pairs_;
  GaSettings settings_;
  Clock& clock_;
  ProbeFunc probe_;
  // The groups of pairs that share an entry name and up address: each pair's group, and each
  // group's number of pairs. Made again when the pairs change.
  std::vector<size_t> group_of_;
  std::vector<size_t> group_size_;
  // Within a pass: the pairs of each group not probed yet, and the alarms held for each group with
  // their pairs' indexes (probes of a parallel pass end in any order).
  std::vector<size_t> group_left_;
  std::vector<std::vector<std::pair<size_t, PairAlarmItem>>> held_;

  std::optional<MuteWatcher> mute_watcher_;  // with a state directory
  std::vector<Mute> mutes_;                  // as refreshed at the start of the pass

  std::mutex mu_;                   // guards pending_ (and the wait on cv_ for it)
  std::optional<GaSetup> pending_;  // guarded by mu_
  std::condition_variable_any cv_;
  std::once_flag stopped_;
  std::jthread thread_;  // declared last: joined first on destruction
};

// The template cipher of the configured GA key (ga_secret, or the default key file). Error: "set
// up the cipher from the configured ga_secret failed: <cause>", the cause naming the key's size or
// the unreadable key file, never the key.
Result<Cipher> GaKeyCipher(const Config& config);

// The setup of a configuration: its key (GaKeyCipher), its pairs and its settings. Error: as
// GaKeyCipher.
Result<GaSetup> GaSetupFromConfig(const Config& config, std::string local_ip);

// A monitor for the configuration (GaSetupFromConfig). Error: as GaKeyCipher.
Result<std::unique_ptr<GaProxyMonitor>> NewGaProxyMonitor(GaOutputs outputs, const Config& config,
                                                          std::string local_ip,
                                                          Clock& clock = Clock::Real());

}  // namespace gw
