#include "cli/composition_root.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "alarm/alertmanager.h"
#include "alarm/paced_sender.h"
#include "alarm/robot_process.h"
#include "build_info.h"
#include "cli/flags.h"
#include "cli/in_force.h"
#include "cli/metrics_endpoint.h"
#include "cli/operator_commands.h"
#include "cli/program.h"
#include "cli/reload_report.h"
#include "cli/state_commands.h"
#include "config/config.h"
#include "config/config_keys.h"
#include "log/init_log.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "monitor/ga_proxy_monitor.h"
#include "monitor/port_usage_monitor.h"
#include "monitor/state_dir.h"
#include "repository/db.h"
#include "utils/fd.h"
#include "utils/host_identity.h"
#include "utils/printable.h"
#include "utils/state_files.h"

namespace gw {

std::string GetIpStringFromInterface(const std::string& name) {
  auto ip = GetIpFromInterface(name);
  if (!ip) {
    log::Errorf("getIPStringFromInterface failed, err:{}", ip.error());
    return "";
  }
  return Ipv4String(*ip);
}

namespace {

// The Alertmanager output of the configuration, started with its heartbeat; null without
// alertmanager_urls. Its posts run in the same companion as the robot's sends, so a missing one
// is an error. instance: the local address, else the host name.
Result<std::shared_ptr<AlertmanagerOutput>> NewAlertOutput(const Config& c,
                                                           const std::string& instance) {
  if (c.alertmanager_urls.empty()) return std::shared_ptr<AlertmanagerOutput>();
  auto poster = NewInstalledAlertPoster(c.alertmanager_ca_file);
  if (!poster) return Fail(poster.error());
  auto out = std::make_shared<AlertmanagerOutput>(
      c.alertmanager_urls,
      AlertLabels{{"job", "gatewarden"}, {"instance", instance}, {"region", c.region}},
      std::move(*poster));
  out->SetHeartbeat(
      AlertUpdate{true,
                  {{"alertname", "GatewardenHeartbeat"}, {"severity", "none"}},
                  {{"summary", fmt::format("gatewarden on {} is running", instance)}}});
  out->Start();
  return out;
}

// The sender of the configuration's robot settings. Error: the robot client's, as start-up
// reports it.
Result<std::shared_ptr<AlarmSender>> NewSender(const Config& c, const std::string& local_ip) {
  auto made = NewPacedSender(
      NewInstalledRobotClient, c.access_token, c.secret, c.alarm_member, c.ding_endpoint,
      c.ding_ca_file,
      PacedSenderOptions{c.ding_max_per_minute, c.alarm_drop_notice, local_ip, c.alarm_digest});
  if (!made) return Fail(made.error());
  return std::shared_ptr<AlarmSender>(std::move(*made));
}

log::LogOptions LogOptionsOf(const Config& c) {
  return log::LogOptions{c.log_path, c.log_level, c.region, c.local_ip};
}

// The state directory must be there, writable and ours before anything relies on it.
Status CheckStateDir(const Config& c) { return CheckStateDir(c, StateDir::Role::kDaemon); }

// The state file of a daemon without GA pairs: the process and the time only.
void WriteStateWithoutPairs(const std::string& dir, bool stopped) {
  if (dir.empty()) return;
  StateFile state;
  state.pid = ::getpid();
  state.written = UnixSeconds(Clock::Real().Now());
  state.stopped = stopped;
  if (Status st = StateDir(dir, StateDir::Role::kDaemon).WriteState(state); !st) {
    log::Warnf("[State] {}", st.error());
  }
}

// The services a configuration needs made before it is put in force: each one its keys affect
// (every one at start-up). All are made before anything changes, so that a failure leaves the
// daemon as it was.
struct Made {
  AffectsMask affects = 0;
  std::optional<Cipher> cipher;  // with GA entries: the key is read anew every time
  std::unique_ptr<HttpServer> metrics_server;
  std::shared_ptr<DB> db;
  std::shared_ptr<AlarmSender> sender;
  std::shared_ptr<AlertmanagerOutput> alert_output;
};

// A service that could not be made: the level and the words start-up ends with, and the cause.
struct MakeFailure {
  log::Level level;
  std::string_view startup_words;
  Error cause;
};

// Makes what `affects` asks for from c, in this order: the GA key (it starts nothing), the
// metrics endpoint (bound before anything starts, so that a taken address ends start-up at once),
// the database, the robot sender, the Alertmanager output (last: it posts its heartbeat at once).
std::expected<Made, MakeFailure> MakeServices(const Config& c, AffectsMask affects,
                                              const std::string& local_ip,
                                              const std::string& instance) {
  Made m;
  m.affects = affects;
  auto failure = [](log::Level level, std::string_view words, Error cause) {
    return std::unexpected(MakeFailure{level, words, std::move(cause)});
  };
  if (!c.ga_addr.empty()) {
    auto cipher = GaKeyCipher(c);
    if (!cipher) return failure(log::Level::kFatal, "[NewGaProxyMonitor] ", cipher.error());
    m.cipher = std::move(*cipher);
  }
  if ((affects & kAffectsMetrics) && !c.metrics_listen.empty()) {
    auto started = StartMetricsEndpoint(c.metrics_listen, metrics::Global());
    if (!started) return failure(log::Level::kError, "[InitMetrics] failed: ", started.error());
    m.metrics_server = std::move(*started);
  }
  if ((affects & kAffectsDatabase) && !c.sql_conn.empty()) {
    auto opened = InitDb(c.sql_conn);
    if (!opened) return failure(log::Level::kError, "[InitDB] failed: ", opened.error());
    m.db = std::move(*opened);
  }
  if (affects & kAffectsRobotSender) {
    // Configured alarms that cannot be sent end start-up, as a taken metrics address does.
    auto made = NewSender(c, local_ip);
    if (!made) {
      return failure(log::Level::kError, "[DingAlarm] init dingTalk failed: ", made.error());
    }
    m.sender = std::move(*made);
  }
  if (affects & kAffectsAlertOutput) {
    auto made = NewAlertOutput(c, instance);
    if (!made) return failure(log::Level::kError, "[Alertmanager] init failed: ", made.error());
    m.alert_output = std::move(*made);
  }
  return m;
}

// The alerts' instance label: the local address, else the host name (which tells the hosts'
// heartbeats apart without one).
std::string InstanceOf(const std::string& local_ip, const Result<std::string>& host_name) {
  return !local_ip.empty() ? local_ip : host_name ? *host_name : "";
}

// The running services and the configuration they were built from. Only the main thread
// touches it.
struct Services {
  std::string config_path;
  Config config;
  std::string local_ip;  // the chosen local address
  Result<std::string> host_name = std::string();
  std::string instance;                   // the alerts' instance label
  std::vector<std::string> unknown_keys;  // as last noted in the log
  std::unique_ptr<HttpServer> metrics_server;
  std::shared_ptr<DB> db;
  std::shared_ptr<SwitchableAlarm> alarm;
  std::shared_ptr<SwitchableAlerts> alerts = std::make_shared<SwitchableAlerts>();
  std::unique_ptr<PortUsageMonitor> port_usage;
  std::unique_ptr<GaProxyMonitor> ga;

  std::function<void(std::string)> AlarmFunc() const {
    return [sender = alarm](std::string text) { sender->SendMsg(text); };
  }
  AlertFunc AlertOutput() const {
    return [to = alerts](AlertUpdate u) { to->Update(std::move(u)); };
  }

  GaOutputs GaOutput() const { return {AlarmFunc(), AlertOutput()}; }

  // Puts what m made in force with config (already s.config) and starts or reconfigures what its
  // keys affect; never fails. The sender replaced ends after its send in progress (texts still
  // queued there are lost); a new Alertmanager output takes over the alerts of the old one.
  void PutInForce(Made m) {
    if (m.affects & kAffectsMetrics) metrics_server = std::move(m.metrics_server);
    if (m.sender && alarm) {
      alarm->Swap(std::move(m.sender));
    } else if (m.sender) {
      alarm = std::make_shared<SwitchableAlarm>(std::move(m.sender));
    }
    if (m.affects & kAffectsAlertOutput) {
      // The new output takes over the alerts in force; the old one passes on what still reaches
      // it.
      if (auto old = alerts->Get(); old && m.alert_output) old->HandOverTo(m.alert_output);
      alerts->Swap(std::move(m.alert_output));
    }
    if (m.affects & (kAffectsDatabase | kAffectsPortMonitor)) {
      port_usage.reset();  // after its check in progress
      if (m.affects & kAffectsDatabase) db = std::move(m.db);
      if (db) {
        port_usage = NewPortUsageMonitor(db, AlarmFunc(), config);
        port_usage->SetAlertOutput(AlertOutput());
        port_usage->Run();
      }
    }
    if (ga) {
      ga->Reconfigure(GaSetup{std::move(m.cipher), ExpandGaPairs(config.ga_addr),
                              GaSettingsFromConfig(config, local_ip)});
    } else if (m.cipher) {
      StartGaMonitor();
    }
  }

  // The GA monitor of the configuration, going on from the state of the last run for the pairs
  // still configured (a state file that cannot be used never stops it).
  void StartGaMonitor() {
    auto made = NewGaProxyMonitor(GaOutput(), config, local_ip);
    if (!made) {  // the key was read a moment ago; it went since
      log::Errorf("[NewGaProxyMonitor] {}", made.error());
      return;
    }
    ga = std::move(*made);
    if (!config.state_dir.empty()) {
      // Reading it keeps only what these pairs can use.
      auto state =
          StateDir(config.state_dir, StateDir::Role::kDaemon).ReadState(StateBudgetFor(config));
      if (!state) {
        log::Warnf("[State] ignored {}", state.error());
      } else if (*state) {
        ga->RestoreState(**state);
      }
    }
    ga->Run();
  }

  // Each unknown key of the file at warning level, when they are not the ones noted last.
  void NoteUnknownKeys(std::vector<std::string> keys) {
    if (keys == unknown_keys) return;
    for (const std::string& k : keys) log::Warnf("[InitConfig] {}", k);
    unknown_keys = std::move(keys);
  }
};

// SIGHUP: the configuration file read and checked as at start; anything that can fail (the GA
// key, the state directory, what the changed keys need made) is tried before anything changes,
// so that a rejected configuration leaves the daemon as it was.
void Reload(Services& s, ReloadLines& lines) {
  metrics::Registry& registry = metrics::Global();
  auto reject = [&](const Error& reason) {
    lines.Write(log::Level::kError, fmt::format("[Reload] rejected: {}", reason));
    registry.SetReloadResult(false, 0);
  };
  std::vector<std::string> unknown;
  auto next = InitConfig(s.config_path, &unknown);
  if (!next) return reject(next.error());
  if (Status st = CheckStateDir(*next); !st) return reject(st.error());
  const std::vector<std::string> keys = ChangedKeys(s.config, *next);
  const AffectsMask affects = AffectedBy(keys);
  std::string local_ip = s.local_ip;
  if (next->local_ip != s.config.local_ip) {
    local_ip = next->local_ip.empty() ? GetIpStringFromInterface("eth0") : next->local_ip;
  }
  const std::string instance = InstanceOf(local_ip, s.host_name);
  auto made = MakeServices(*next, affects, local_ip, instance);
  if (!made) return reject(made.error().cause);

  // Accepted: from here on nothing fails.
  const Config before = std::exchange(s.config, std::move(*next));
  s.local_ip = local_ip;
  s.instance = instance;
  if (affects & kAffectsLog) log::ReconfigureLog(LogOptionsOf(before), LogOptionsOf(s.config));
  registry.SetPairHistograms(s.config.metrics_pair_histograms);
  registry.SetGaAlarmTime(s.config.ga_alarm_time);
  s.NoteUnknownKeys(std::move(unknown));
  const std::vector<GaPair> old_pairs = ExpandGaPairs(before.ga_addr);
  const std::vector<GaPair> pairs = ExpandGaPairs(s.config.ga_addr);
  s.PutInForce(std::move(*made));
  registry.SetReloadResult(true, UnixSeconds(Clock::Real().Now()));
  if (keys.empty()) return lines.Write(log::Level::kInfo, "[Reload] applied: no change");
  lines.Write(log::Level::kInfo,
              fmt::format("[Reload] applied: pairs added: {}; pairs removed: {}; keys changed: {}",
                          PairsMissing(pairs, old_pairs), PairsMissing(old_pairs, pairs),
                          fmt::join(keys, ", ")));
}

// The second half of start-up: logging, then every service through MakeServices and
// PutInForce as a reload makes them, the start-up notice, then the signals: SIGHUP reloads the
// configuration, SIGTERM and SIGINT write the state and end the process with status 0. Returns
// the exit status only when start-up cannot go on. local_ip is the chosen local address:
// local_ip as configured, else the first IPv4 address of eth0, else "".
int RunServices(const std::string& config_path, const Config& config, const std::string& local_ip,
                std::vector<std::string> unknown_keys) {
  // Blocked in every thread (each inherits the mask from this one, before any is started) and
  // taken by the wait below: no work is done in a signal handler. Helper processes are started
  // with an empty mask.
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGHUP, SIGTERM, SIGINT}) sigaddset(&signals, sig);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  if (Status st = CheckStateDir(config); !st) {
    log::LogStartupFailure(log::Level::kError, fmt::format("[InitState] failed: {}", st.error()));
    return 1;
  }
  log::InitLog(LogOptionsOf(config));
  metrics::Registry& registry = metrics::Global();
  registry.SetBuildInfo(kSoftwareVersion, kGitRevision);
  registry.SetPairHistograms(config.metrics_pair_histograms);
  registry.SetGaAlarmTime(config.ga_alarm_time);
  const double started_at =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  registry.SetStartTime(started_at);
  registry.SetReloadResult(true, started_at);

  Services s;
  s.config_path = config_path;
  s.config = config;
  s.local_ip = local_ip;
  s.NoteUnknownKeys(std::move(unknown_keys));
  s.host_name = GetLocalInfo();
  if (!s.host_name) log::Errorf("get hostname failed, err:{}", s.host_name.error());
  s.instance = InstanceOf(local_ip, s.host_name);
  auto made = MakeServices(config, ~AffectsMask{0}, local_ip, s.instance);
  if (!made) {
    const MakeFailure& f = made.error();
    log::LogStartupFailure(f.level, fmt::format("{}{}", f.startup_words, f.cause));
    return 1;  // a database that cannot be reached at start is a failure, not a clean stop
  }
  s.PutInForce(std::move(*made));
  if (!s.ga) WriteStateWithoutPairs(config.state_dir, false);

  std::string notice = fmt::format("[gatewarden] restarting, localIp:{}, hostname:{}", local_ip,
                                   s.host_name ? *s.host_name : std::string("unknown"));
  registry.CountAlarmRaised(metrics::AlarmKind::kNotice);
  s.alarm->SendMsg(notice);
  log::Log(log::Level::kInfo, notice);
  log::Default().Flush();  // start-up is done: its entries are written before the daemon waits

  ReloadLines reload_lines;
  for (;;) {
    const int sig = ::sigwaitinfo(&signals, nullptr);
    if (sig < 0) continue;  // EINTR
    if (sig == SIGHUP) {
      Reload(s, reload_lines);
      log::Default().Flush();  // a reload writes out what the logger gathered
      continue;
    }
    // Stopping: the pairs' state is written after the probes in flight (a few seconds at most);
    // queued alarm texts and a port usage check in progress are not waited for.
    reload_lines.WriteRepeats();
    log::Infof("[gatewarden] stopping on {}", sig == SIGTERM ? "SIGTERM" : "SIGINT");
    log::Default().Flush();  // asked to stop: what the logger gathered is written at once
    if (s.ga) {
      s.ga->Stop();
    } else {
      WriteStateWithoutPairs(s.config.state_dir, true);
    }
    // What the stop leaves unsent is said, so that every alarm text is accounted for.
    if (const int64_t held = s.alarm->DrainFor(std::chrono::milliseconds(0)); held > 0) {
      log::Warnf("[DingAlarm] stopped with {} alarm text(s) not sent or not confirmed", held);
    }
    log::Default().Flush();  // and what the stop itself logged: _exit skips the exit handlers
    ::_exit(0);
  }
}

}  // namespace

int RunMain(int argc, char** argv) {
  std::string config_path;
  bool show_version = false;
  bool check_only = false;
  bool probe = false;
  std::string test_alarm;
  FlagSet flags(argc > 0 ? argv[0] : "gatewarden");
  flags.String("f", &config_path, "./config.json", "config file path");
  flags.Bool("v", &show_version, false, "show version");
  flags.Bool("t", &check_only, false, "check the configuration, print a summary and exit");
  flags.Bool("probe", &probe, false,
             "probe every monitored GA pair once, print one line per pair and exit (1: a pair "
             "failed)");
  flags.String(
      "test-alarm", &test_alarm, "",
      "send the text once through the configured robot, print \"sent\" or the error and exit");
  std::string mute, mute_for, mute_reason, unmute;
  bool list_mutes = false;
  bool status = false;
  bool status_json = false;
  flags.String(
      "mute", &mute, "",
      "mute the alarms of the pairs selected (name=<entry>,up=<host:port>,off=<host:port>; "
      "all given must match) for the -for duration, and exit");
  flags.String("for", &mute_for, "", "how long -mute lasts (30m, 2h, 1h30m; at most 30 days)");
  flags.String("reason", &mute_reason, "", "why -mute mutes, shown with the mute");
  flags.Bool("mutes", &list_mutes, false, "list the mutes in force and exit");
  flags.String("unmute", &unmute, "",
               "remove the mute with this id, or every mute (all), and exit");
  flags.Bool("status", &status, false,
             "print what the daemon thinks of each pair and exit (0 running, 3 not running)");
  flags.Bool("json", &status_json, false, "with -status: one JSON object");
  if (auto status = ParseCommandLine(flags, argc, argv)) return *status;
  // A text option may be given an empty value, which still asks for the command.
  const bool send_test = flags.WasSet("test-alarm");
  const bool add_mute = flags.WasSet("mute");
  const bool remove_mute = flags.WasSet("unmute");
  if (int{check_only} + int{probe} + int{send_test} + int{add_mute} + int{list_mutes} +
          int{remove_mute} + int{status} >
      1) {
    WriteAll(STDERR_FILENO,
             "only one of -t, -probe, -test-alarm, -mute, -mutes, -unmute and -status may be "
             "given\n" +
                 flags.Usage());
    return 2;
  }
  // The arguments of the state commands are checked before the configuration is read, so that a
  // mistake writes nothing.
  auto usage_error = [](std::string_view why) {
    WriteAll(STDERR_FILENO, fmt::format("{}\n", why));
    return 2;
  };
  if (!add_mute && (flags.WasSet("for") || flags.WasSet("reason"))) {
    return usage_error("-for and -reason go with -mute");
  }
  if (!status && flags.WasSet("json")) return usage_error("-json goes with -status");
  MuteSelector selector;
  std::chrono::seconds mute_duration{0};
  if (add_mute) {
    auto parsed = ParseMuteSelector(mute);
    if (!parsed) return usage_error(fmt::format("-mute: {}", parsed.error()));
    selector = std::move(*parsed);
    if (!flags.WasSet("for")) return usage_error("-mute needs -for DURATION");
    auto d = ParseMuteDuration(mute_for);
    if (!d) return usage_error(fmt::format("-for: {}", d.error()));
    mute_duration = *d;
  }
  std::optional<int64_t> unmute_id;
  if (remove_mute && unmute != "all") {
    int64_t id = 0;
    auto [end, ec] = std::from_chars(unmute.data(), unmute.data() + unmute.size(), id);
    if (ec != std::errc() || end != unmute.data() + unmute.size() || id <= 0) {
      return usage_error(
          fmt::format("-unmute: \"{}\" is neither a mute id nor all", Printable(unmute)));
    }
    unmute_id = id;
  }

  if (show_version) return PrintVersion();

  std::vector<std::string> unknown_keys;
  auto config = InitConfig(config_path, &unknown_keys);
  if (!config) {
    log::Errorf("[InitConfig] failed: {}", config.error());
    return 1;  // a configuration that cannot be used is a failure, not a clean stop
  }
  if (check_only) return CheckConfiguration(config_path, *config, unknown_keys);
  if (probe) return ProbeOnce(*config);
  if (send_test) return SendTestAlarm(*config, test_alarm);
  if (status) return ShowStatus(*config, status_json);
  if (add_mute) return AddMute(*config, selector, mute_duration, mute_reason);
  if (list_mutes) return ListMutes(*config);
  if (remove_mute) return RemoveMutes(*config, unmute_id);
  const std::string local_ip =
      config->local_ip.empty() ? GetIpStringFromInterface("eth0") : config->local_ip;
  return RunServices(config_path, *config, local_ip, std::move(unknown_keys));
}

}  // namespace gw
