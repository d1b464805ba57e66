#include "cli/composition_root.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "alarm/alertmanager.h"
#include "alarm/ding_alarm.h"
#include "alarm/robot_process.h"
#include "build_info.h"
#include "cli/flags.h"
#include "cli/metrics_endpoint.h"
#include "cli/operator_commands.h"
#include "cli/program.h"
#include "cli/state_commands.h"
#include "config/config.h"
#include "log/init_log.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "monitor/ga_proxy_monitor.h"
#include "monitor/pair_state.h"
#include "monitor/port_usage_monitor.h"
#include "repository/db.h"
#include "utils/fd.h"
#include "utils/host_identity.h"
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

// The one object of a kind in force, which a reload may replace while other threads use it: a
// user holds what Get gave it until its call ends. Safe from any thread.
template <typename T>
class InForce {
 public:
  explicit InForce(std::shared_ptr<T> first = nullptr) : current_(std::move(first)) {}
  std::shared_ptr<T> Get() const {
    std::lock_guard lock(mu_);
    return current_;
  }
  // Puts next in place and returns the object it replaces.
  std::shared_ptr<T> Swap(std::shared_ptr<T> next) {
    std::lock_guard lock(mu_);
    return std::exchange(current_, std::move(next));
  }

 private:
  mutable std::mutex mu_;  // guards current_
  std::shared_ptr<T> current_;
};

// Forwards alarm texts to the sender of the robot settings in force; a reload that changes them
// puts a new sender in place. Safe from any thread.
class SwitchableAlarm final : public Alarm {
 public:
  explicit SwitchableAlarm(std::shared_ptr<Alarm> first) : current_(std::move(first)) {}
  void SendMsg(std::string_view text) override { current_.Get()->SendMsg(text); }
  bool TrySendMsg(std::string_view text) override { return current_.Get()->TrySendMsg(text); }
  // Puts next in place and returns the sender it replaces.
  std::shared_ptr<Alarm> Swap(std::shared_ptr<Alarm> next) {
    return current_.Swap(std::move(next));
  }

 private:
  InForce<Alarm> current_;
};

// Forwards alerts to the Alertmanager output in force (none: dropped); a reload that changes the
// Alertmanager settings puts a new output in place. Safe from any thread.
class SwitchableAlerts {
 public:
  void Update(AlertUpdate update) {
    if (auto to = current_.Get()) to->Update(std::move(update));
  }
  // Puts next (may be null) in place and returns the output it replaces.
  std::shared_ptr<AlertmanagerOutput> Swap(std::shared_ptr<AlertmanagerOutput> next) {
    return current_.Swap(std::move(next));
  }
  std::shared_ptr<AlertmanagerOutput> Get() const { return current_.Get(); }

 private:
  InForce<AlertmanagerOutput> current_;
};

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
Result<std::shared_ptr<Alarm>> NewSender(const Config& c, const std::string& local_ip) {
  auto made = NewDingAlarmAndStart(
      NewInstalledRobotClient, c.access_token, c.secret, c.alarm_member, c.ding_endpoint,
      c.ding_ca_file,
      DingAlarmOptions{c.ding_max_per_minute, c.alarm_drop_notice, local_ip, c.alarm_digest});
  if (!made) return Fail(made.error());
  return std::shared_ptr<Alarm>(std::move(*made));
}

log::LogOptions LogOptionsOf(const Config& c) {
  return log::LogOptions{c.log_path, c.log_level, c.region, c.local_ip};
}

// The state directory must be there and writable before anything relies on it.
Status CheckStateDir(const Config& c) {
  if (c.state_dir.empty()) return {};
  if (Status st = CheckWritableDir(c.state_dir); !st) {
    return Fail(fmt::format("state_dir {}: {}", c.state_dir, st.error()));
  }
  return {};
}

// The state file of a daemon without GA pairs: the process and the time only.
void WriteStateWithoutPairs(const std::string& dir, bool stopped) {
  if (dir.empty()) return;
  StateFile state;
  state.pid = ::getpid();
  state.written = UnixSeconds(Clock::Real().Now());
  state.stopped = stopped;
  const std::string path = dir + "/" + std::string(kStateFileName);
  if (Status st = WriteFileAtomically(path, EncodeState(state), kStateFileMode); !st) {
    log::Warnf("[State] {}", st.error());
  }
}

// The names of the keys whose values differ (never the values: some are secrets).
std::vector<std::string> ChangedKeys(const Config& a, const Config& b) {
  std::vector<std::string> keys;
  auto note = [&](const char* name, bool same) {
    if (!same) keys.emplace_back(name);
  };
  note("access_token", a.access_token == b.access_token);
  note("secret", a.secret == b.secret);
  note("alarm_member", a.alarm_member == b.alarm_member);
  note("sql_monitor_time", a.sql_monitor_time == b.sql_monitor_time);
  note("alarm_port_usage", a.alarm_port_usage == b.alarm_port_usage);
  note("sql_conn", a.sql_conn == b.sql_conn);
  note("log_level", a.log_level == b.log_level);
  note("log_path", a.log_path == b.log_path);
  note("ga_addr", a.ga_addr == b.ga_addr);
  note("ga_frequency", a.ga_frequency == b.ga_frequency);
  note("ga_alarm_time", a.ga_alarm_time == b.ga_alarm_time);
  note("ga_suppress_time", a.ga_suppress_time == b.ga_suppress_time);
  note("ga_parallel", a.ga_parallel == b.ga_parallel);
  note("ga_secret", a.ga_secret == b.ga_secret);
  note("region", a.region == b.region);
  note("local_ip", a.local_ip == b.local_ip);
  note("ding_endpoint", a.ding_endpoint == b.ding_endpoint);
  note("ding_ca_file", a.ding_ca_file == b.ding_ca_file);
  note("ding_max_per_minute", a.ding_max_per_minute == b.ding_max_per_minute);
  note("alarm_drop_notice", a.alarm_drop_notice == b.alarm_drop_notice);
  note("ga_recovery_notice", a.ga_recovery_notice == b.ga_recovery_notice);
  note("ga_slow_ms", a.ga_slow_ms == b.ga_slow_ms);
  note("ga_flap_window", a.ga_flap_window == b.ga_flap_window);
  note("ga_flap_percent", a.ga_flap_percent == b.ga_flap_percent);
  note("alarm_digest", a.alarm_digest == b.alarm_digest);
  note("metrics_listen", a.metrics_listen == b.metrics_listen);
  note("state_dir", a.state_dir == b.state_dir);
  note("alertmanager_urls", a.alertmanager_urls == b.alertmanager_urls);
  note("alertmanager_ca_file", a.alertmanager_ca_file == b.alertmanager_ca_file);
  return keys;
}

// "[name] up->off" of each pair of `from` that `other` lacks, at most 10, then "... (N in all)".
std::string PairsMissing(const std::vector<GaNode>& from, const std::vector<GaNode>& other) {
  std::set<std::tuple<std::string, std::string, std::string>> have;
  for (const GaNode& n : other) have.emplace(n.name, n.up_addr, n.off_addr);
  std::vector<std::string> missing;
  size_t count = 0;
  for (const GaNode& n : from) {
    if (have.contains({n.name, n.up_addr, n.off_addr})) continue;
    if (++count <= 10) missing.push_back(fmt::format("[{}] {}->{}", n.name, n.up_addr, n.off_addr));
  }
  if (count == 0) return "none";
  std::string out = fmt::format("{}", fmt::join(missing, ", "));
  if (count > 10) out += fmt::format(", ... ({} in all)", count);
  return out;
}

// The running services and the configuration they were built from. Only the main thread
// touches it.
struct Services {
  std::string config_path;
  Config config;
  std::string local_ip;  // the chosen local address
  std::unique_ptr<HttpServer> metrics_server;
  std::shared_ptr<DB> db;
  std::shared_ptr<SwitchableAlarm> alarm;
  std::shared_ptr<SwitchableAlerts> alerts = std::make_shared<SwitchableAlerts>();
  std::string instance;  // the alerts' instance label: the local address, else the host name
  std::unique_ptr<PortUsageMonitor> port_usage;
  std::unique_ptr<GaProxyMonitor> ga;

  std::function<void(std::string)> AlarmFunc() const {
    return [sender = alarm](std::string text) { sender->SendMsg(text); };
  }
  AlertFunc AlertOutput() const {
    return [to = alerts](AlertUpdate u) { to->Update(std::move(u)); };
  }
};

// SIGHUP: the configuration file read and checked as at start; anything that can fail (the GA
// key, the state directory, a new database, a new metrics address) is tried before anything
// changes, so that a rejected configuration leaves the daemon as it was.
void Reload(Services& s) {
  metrics::Registry& registry = metrics::Global();
  auto reject = [&registry](const Error& reason) {
    log::Errorf("[Reload] rejected: {}", reason);
    registry.SetReloadResult(false, 0);
  };
  auto next = InitConfig(s.config_path);
  if (!next) return reject(next.error());
  if (Status st = CheckStateDir(*next); !st) return reject(st.error());
  std::optional<Cipher> cipher;
  if (!next->ga_addr.empty()) {
    auto made = GaKeyCipher(*next);
    if (!made) return reject(made.error());
    cipher = std::move(*made);
  }
  std::shared_ptr<DB> db = s.db;
  const bool db_changed = next->sql_conn != s.config.sql_conn;
  if (db_changed) {
    db.reset();
    if (!next->sql_conn.empty()) {
      auto opened = InitDb(next->sql_conn);
      if (!opened) return reject(opened.error());
      db = std::move(*opened);
    }
  }
  const bool robot_changed =
      next->access_token != s.config.access_token || next->secret != s.config.secret ||
      next->alarm_member != s.config.alarm_member ||
      next->ding_endpoint != s.config.ding_endpoint ||
      next->ding_ca_file != s.config.ding_ca_file ||
      next->ding_max_per_minute != s.config.ding_max_per_minute ||
      next->alarm_drop_notice != s.config.alarm_drop_notice ||
      next->alarm_digest != s.config.alarm_digest || next->local_ip != s.config.local_ip;
  std::string local_ip = s.local_ip;
  if (next->local_ip != s.config.local_ip) {
    local_ip = next->local_ip.empty() ? GetIpStringFromInterface("eth0") : next->local_ip;
  }
  std::shared_ptr<Alarm> sender;
  if (robot_changed) {
    // Made (its companion checked) before anything changes, as start-up does.
    auto made = NewSender(*next, local_ip);
    if (!made) return reject(made.error());
    sender = std::move(*made);
  }
  std::shared_ptr<AlertmanagerOutput> alert_output;
  const bool alerts_changed = next->alertmanager_urls != s.config.alertmanager_urls ||
                              next->alertmanager_ca_file != s.config.alertmanager_ca_file ||
                              next->region != s.config.region;
  if (alerts_changed) {
    auto made = NewAlertOutput(*next, s.instance);
    if (!made) return reject(made.error());
    alert_output = std::move(*made);
  }
  std::unique_ptr<HttpServer> metrics_server;
  const bool metrics_changed = next->metrics_listen != s.config.metrics_listen;
  if (metrics_changed && !next->metrics_listen.empty()) {
    auto started = StartMetricsEndpoint(next->metrics_listen, registry);
    if (!started) return reject(started.error());
    metrics_server = std::move(*started);
  }

  // Accepted: from here on nothing fails.
  const Config before = std::move(s.config);
  s.config = std::move(*next);
  const Config& c = s.config;
  s.local_ip = local_ip;
  log::ReconfigureLog(LogOptionsOf(before), LogOptionsOf(c));
  if (metrics_changed) s.metrics_server = std::move(metrics_server);
  const std::vector<std::string> keys = ChangedKeys(before, c);
  auto changed = [&keys](std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  if (sender) {
    // The old sender ends after the send in progress; texts still queued there are lost.
    s.alarm->Swap(std::move(sender));
  }
  if (alerts_changed) {
    // The new output takes over the alerts in force; the old one passes on what still reaches it.
    if (auto old = s.alerts->Get(); old && alert_output) old->HandOverTo(alert_output);
    s.alerts->Swap(std::move(alert_output));
  }
  if (db_changed || changed("sql_monitor_time") || changed("alarm_port_usage")) {
    s.port_usage.reset();  // after its check in progress
    s.db = std::move(db);
    if (s.db) {
      s.port_usage = NewPortUsageMonitor(s.db, s.AlarmFunc(), c);
      s.port_usage->SetAlertOutput(s.AlertOutput());
      s.port_usage->Run();
    }
  }
  const std::vector<GaNode> old_pairs = ExpandGaNodes(before.ga_addr);
  std::vector<GaNode> pairs = ExpandGaNodes(c.ga_addr);
  const std::string added = PairsMissing(pairs, old_pairs);
  const std::string removed = PairsMissing(old_pairs, pairs);
  if (s.ga) {
    s.ga->Reconfigure(std::move(cipher), GaSettingsFromConfig(c, s.local_ip), std::move(pairs));
  } else if (!c.ga_addr.empty()) {
    auto made = NewGaProxyMonitor(s.AlarmFunc(), c, s.local_ip);
    if (made) {  // the key was checked above
      s.ga = std::move(*made);
      s.ga->SetAlertOutput(s.AlertOutput());
      s.ga->Run();
    }
  }
  registry.SetReloadResult(true, UnixSeconds(Clock::Real().Now()));
  if (keys.empty()) {
    log::Infof("[Reload] applied: no change");
  } else {
    log::Infof("[Reload] applied: pairs added: {}; pairs removed: {}; keys changed: {}", added,
               removed, fmt::join(keys, ", "));
  }
}

// The second half of start-up: logging, the database, the alarm sender, the monitors the
// configuration asks for, the start-up notice, then the signals: SIGHUP reloads the
// configuration, SIGTERM and SIGINT write the state and end the process with status 0. Returns
// the exit status only when start-up cannot go on. local_ip is the chosen local address:
// local_ip as configured, else the first IPv4 address of eth0, else "".
int RunServices(const std::string& config_path, const Config& config, const std::string& local_ip) {
  // Blocked in every thread (each inherits the mask from this one, before any is started) and
  // taken by the wait below: no work is done in a signal handler. Helper processes are started
  // with an empty mask.
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGHUP, SIGTERM, SIGINT}) sigaddset(&signals, sig);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  if (Status st = CheckStateDir(config); !st) {
    log::Errorf("[InitState] failed: {}", st.error());
    return 1;
  }
  log::InitLog(LogOptionsOf(config));
  metrics::Registry& registry = metrics::Global();
  registry.SetBuildInfo(kSoftwareVersion, kGitRevision);
  const double started_at =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  registry.SetStartTime(started_at);
  registry.SetReloadResult(true, started_at);

  Services s;
  s.config_path = config_path;
  s.config = config;
  s.local_ip = local_ip;
  // Bound before anything else starts, so that a taken address ends start-up at once.
  if (!config.metrics_listen.empty()) {
    auto started = StartMetricsEndpoint(config.metrics_listen, registry);
    if (!started) {
      log::Errorf("[InitMetrics] failed: {}", started.error());
      return 1;
    }
    s.metrics_server = std::move(*started);
  }

  if (!config.sql_conn.empty()) {
    auto opened = InitDb(config.sql_conn);
    if (!opened) {
      log::Errorf("[InitDB] failed: {}", opened.error());
      return 1;  // a database that cannot be reached at start is a failure, not a clean stop
    }
    s.db = std::move(*opened);
  }

  // Configured alarms that cannot be sent end start-up, as a taken metrics address does.
  auto sender = NewSender(config, local_ip);
  if (!sender) {
    log::Errorf("[DingAlarm] init dingTalk failed: {}", sender.error());
    return 1;
  }
  s.alarm = std::make_shared<SwitchableAlarm>(std::move(*sender));

  // Made before any monitor runs, so that failing here leaves nothing running to stop.
  if (!config.ga_addr.empty()) {
    auto made = NewGaProxyMonitor(s.AlarmFunc(), config, local_ip);
    if (!made) {
      log::Fatalf("[NewGaProxyMonitor] {}", made.error());
      return 1;
    }
    s.ga = std::move(*made);
    if (!config.state_dir.empty()) {
      // The state of the last run: pairs still configured go on where they were. A file that
      // cannot be used never ends start-up.
      const std::string path = config.state_dir + "/" + std::string(kStateFileName);
      auto text = ReadSmallFile(path, kMaxStateFileBytes);
      Result<StateFile> state = !text   ? Result<StateFile>(Fail(text.error()))
                                : *text ? DecodeState(**text)
                                        : Result<StateFile>(StateFile{});
      if (state) {
        s.ga->RestoreState(*state);
      } else {
        log::Warnf("[State] ignored {}: {}", path, state.error());
      }
    }
  }

  auto host_name = GetLocalInfo();
  if (!host_name) log::Errorf("get hostname failed, err:{}", host_name.error());
  // Without a local address the host name tells the hosts' heartbeats apart.
  s.instance = !local_ip.empty() ? local_ip : host_name ? *host_name : "";
  auto alert_output = NewAlertOutput(config, s.instance);
  if (!alert_output) {
    log::Errorf("[Alertmanager] init failed: {}", alert_output.error());
    return 1;
  }
  s.alerts->Swap(std::move(*alert_output));

  if (s.db) {
    s.port_usage = NewPortUsageMonitor(s.db, s.AlarmFunc(), config);
    s.port_usage->SetAlertOutput(s.AlertOutput());
    s.port_usage->Run();
  }
  if (s.ga) {
    s.ga->SetAlertOutput(s.AlertOutput());
    s.ga->Run();
  } else {
    WriteStateWithoutPairs(config.state_dir, false);
  }

  std::string notice = fmt::format("[gatewarden] restarting, localIp:{}, hostname:{}", local_ip,
                                   host_name ? *host_name : std::string("unknown"));
  registry.CountAlarmRaised(metrics::AlarmKind::kNotice);
  s.alarm->SendMsg(notice);
  log::Log(log::Level::kInfo, notice);
  log::Default().Flush();  // start-up is done: its entries are written before the daemon waits

  for (;;) {
    const int sig = ::sigwaitinfo(&signals, nullptr);
    if (sig < 0) continue;  // EINTR
    if (sig == SIGHUP) {
      Reload(s);
      log::Default().Flush();  // a reload writes out what the logger gathered
      continue;
    }
    // Stopping: the pairs' state is written after the probes in flight (a few seconds at most);
    // queued alarm texts and a port usage check in progress are not waited for.
    log::Infof("[gatewarden] stopping on {}", sig == SIGTERM ? "SIGTERM" : "SIGINT");
    log::Default().Flush();  // asked to stop: what the logger gathered is written at once
    if (s.ga) {
      s.ga->Stop();
    } else {
      WriteStateWithoutPairs(s.config.state_dir, true);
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
          fmt::format("-unmute: \"{}\" is neither a mute id nor all", EscapeControlBytes(unmute)));
    }
    unmute_id = id;
  }

  if (show_version) return PrintVersion();

  auto config = InitConfig(config_path);
  if (!config) {
    log::Errorf("[InitConfig] failed: {}", config.error());
    return 1;  // a configuration that cannot be used is a failure, not a clean stop
  }
  if (check_only) return CheckConfiguration(config_path, *config);
  if (probe) return ProbeOnce(*config);
  if (send_test) return SendTestAlarm(*config, test_alarm);
  if (status) return ShowStatus(*config, status_json);
  if (add_mute) return AddMute(*config, selector, mute_duration, mute_reason);
  if (list_mutes) return ListMutes(*config);
  if (remove_mute) return RemoveMutes(*config, unmute_id);
  const std::string local_ip =
      config->local_ip.empty() ? GetIpStringFromInterface("eth0") : config->local_ip;
  return RunServices(config_path, *config, local_ip);
}

}  // namespace gw
