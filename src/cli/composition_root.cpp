#include "cli/composition_root.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "alarm/alertmanager.h"
#include "alarm/ding_alarm.h"
#include "alarm/robot_process.h"
#include "build_info.h"
#include "cli/flags.h"
#include "cli/metrics_endpoint.h"
#include "cli/operator_commands.h"
#include "config/config.h"
#include "log/init_log.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "monitor/ga_proxy_monitor.h"
#include "monitor/port_usage_monitor.h"
#include "repository/db.h"
#include "utils/host_identity.h"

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

void WriteAll(int fd, std::string_view s) { log::FdOutput(fd).Write(s); }

// The second half of start-up: logging, the database, the alarm sender, the monitors the
// configuration asks for, the start-up notice, then blocking for ever. Returns the exit status
// only when start-up cannot go on. local_ip is the chosen local address: local_ip as configured,
// else the first IPv4 address of eth0, else "".
int RunServices(const Config& config, const std::string& local_ip) {
  log::InitLog(log::LogOptions{config.log_path, config.log_level, config.region, config.local_ip});
  metrics::Registry& registry = metrics::Global();
  registry.SetBuildInfo(kSoftwareVersion, kGitRevision);
  registry.SetStartTime(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());

  // Bound before anything else starts, so that a taken address ends start-up at once.
  std::unique_ptr<HttpServer> metrics_server;
  if (!config.metrics_listen.empty()) {
    auto started = StartMetricsEndpoint(config.metrics_listen, registry);
    if (!started) {
      log::Errorf("[InitMetrics] failed: {}", started.error());
      return 1;
    }
    metrics_server = std::move(*started);
  }

  std::shared_ptr<DB> db;  // released on every way out of start-up
  if (!config.sql_conn.empty()) {
    auto opened = InitDb(config.sql_conn);
    if (!opened) {
      log::Errorf("[InitDB] failed: {}", opened.error());
      return 1;  // a database that cannot be reached at start is a failure, not a clean stop
    }
    db = std::move(*opened);
  }

  // Configured alarms that cannot be sent end start-up, as a taken metrics address does.
  auto alarm =
      NewDingAlarmAndStart(NewInstalledRobotClient, config.access_token, config.secret,
                           config.alarm_member, config.ding_endpoint, config.ding_ca_file,
                           DingAlarmOptions{config.ding_max_per_minute, config.alarm_drop_notice,
                                            local_ip, config.alarm_digest});
  if (!alarm) {
    log::Errorf("[DingAlarm] init dingTalk failed: {}", alarm.error());
    return 1;
  }
  Alarm* sender = alarm->get();  // lives until the process ends: this routine never returns below
  // Each monitor gets its own copy of the callable bound to the one sender.
  auto ding_alarm_func = [sender](std::string text) { sender->SendMsg(std::move(text)); };

  // Made before any monitor runs, so that failing here leaves nothing running to stop.
  std::unique_ptr<GaProxyMonitor> ga;
  if (!config.ga_addr.empty()) {
    auto made = NewGaProxyMonitor(ding_alarm_func, config, local_ip);
    if (!made) {
      log::Fatalf("[NewGaProxyMonitor] {}", made.error());
      return 1;
    }
    ga = std::move(*made);
  }

  auto host_name = GetLocalInfo();
  if (!host_name) log::Errorf("get hostname failed, err:{}", host_name.error());

  // The Alertmanager output, when configured: its posts run in the same companion as the robot's
  // sends, so a missing one ends start-up too.
  std::unique_ptr<AlertmanagerOutput> alertmanager;
  AlertFunc alert_func;  // none without Alertmanagers
  if (!config.alertmanager_urls.empty()) {
    auto poster = NewInstalledAlertPoster(config.alertmanager_ca_file);
    if (!poster) {
      log::Errorf("[Alertmanager] init failed: {}", poster.error());
      return 1;
    }
    // Without a local address the host name tells the hosts' heartbeats apart.
    const std::string instance = !local_ip.empty() ? local_ip : host_name ? *host_name : "";
    alertmanager = std::make_unique<AlertmanagerOutput>(
        config.alertmanager_urls,
        AlertLabels{{"job", "gatewarden"}, {"instance", instance}, {"region", config.region}},
        std::move(*poster));
    alertmanager->Update(
        AlertUpdate{true,
                    {{"alertname", "GatewardenHeartbeat"}, {"severity", "none"}},
                    {{"summary", fmt::format("gatewarden on {} is running", instance)}}});
    alertmanager->Start();
    alert_func = alertmanager->Func();
  }

  std::unique_ptr<PortUsageMonitor> port_usage;
  if (!config.sql_conn.empty()) {
    port_usage = NewPortUsageMonitor(db, ding_alarm_func, config);
    port_usage->SetAlertOutput(alert_func);
    port_usage->Run();
  }
  if (ga) {
    ga->SetAlertOutput(alert_func);
    ga->Run();
  }
  std::string notice = fmt::format("[gatewarden] restarting, localIp:{}, hostname:{}", local_ip,
                                   host_name ? *host_name : std::string("unknown"));
  registry.CountAlarmRaised(metrics::AlarmKind::kNotice);
  sender->SendMsg(notice);
  log::Log(log::Level::kInfo, notice);

  for (;;) ::pause();  // no signal is handled: the process runs until it is killed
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
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string err;
  switch (flags.Parse(args, &err)) {
    case FlagSet::Outcome::kOk:
      break;
    case FlagSet::Outcome::kHelp:
      WriteAll(STDERR_FILENO, err);
      return 0;
    case FlagSet::Outcome::kError:
      WriteAll(STDERR_FILENO, err);
      return 2;
  }
  // A text option may be given an empty value, which still asks for the command.
  const bool send_test = flags.WasSet("test-alarm");
  if (int{check_only} + int{probe} + int{send_test} > 1) {
    WriteAll(STDERR_FILENO,
             "only one of -t, -probe and -test-alarm may be given\n" + flags.Usage());
    return 2;
  }

  if (show_version) {
    WriteAll(STDOUT_FILENO,
             fmt::format("Software version: {}\nGit revision: {}\nBuild time: {}({})\n",
                         kSoftwareVersion, kGitRevision, kBuildTime, kApiVersion));
    return 0;
  }

  auto config = InitConfig(config_path);
  if (!config) {
    log::Errorf("[InitConfig] failed: {}", config.error());
    return 1;  // a configuration that cannot be used is a failure, not a clean stop
  }
  if (check_only) return CheckConfiguration(config_path, *config);
  if (probe) return ProbeOnce(*config);
  if (send_test) return SendTestAlarm(*config, test_alarm);
  const std::string local_ip =
      config->local_ip.empty() ? GetIpStringFromInterface("eth0") : config->local_ip;
  return RunServices(*config, local_ip);
}

}  // namespace gw
