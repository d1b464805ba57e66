#include "cli/startup.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <vector>

#include "alarm/alarm_text.h"
#include "alarm/ding_alarm.h"
#include "alarm/robot_client.h"
#include "build_info.h"
#include "cli/flags.h"
#include "config/config.h"
#include "log/init_log.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "metrics/metrics_server.h"
#include "monitor/ga_proxy_monitor.h"
#include "monitor/port_usage_monitor.h"
#include "repository/db.h"
#include "repository/dsn.h"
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
  std::unique_ptr<metrics::MetricsServer> metrics_server;
  if (!config.metrics_listen.empty()) {
    auto started = metrics::MetricsServer::Start(config.metrics_listen, registry);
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

  std::unique_ptr<Alarm> alarm = NewDingAlarmAndStart(
      config.access_token, config.secret, config.alarm_member, config.ding_endpoint,
      config.ding_ca_file,
      DingAlarmOptions{config.ding_max_per_minute, config.alarm_drop_notice, local_ip});
  Alarm* sender = alarm.get();  // lives until the process ends: this routine never returns below
  // Each monitor gets its own copy of the callable bound to the one sender.
  auto ding_alarm_func = [sender](std::string text) { sender->SendMsg(std::move(text)); };

  std::unique_ptr<PortUsageMonitor> port_usage;
  if (!config.sql_conn.empty()) {
    port_usage = NewPortUsageMonitor(db, ding_alarm_func, config);
    port_usage->Run();
  }

  std::unique_ptr<GaProxyMonitor> ga;
  if (!config.ga_addr.empty()) {
    auto made = NewGaProxyMonitor(ding_alarm_func, config, local_ip);
    if (!made) log::Fatalf("[NewGaProxyMonitor] {}", made.error());  // exits with status 1
    ga = std::move(*made);
    ga->Run();
  }

  auto host_name = GetLocalInfo();
  if (!host_name) log::Errorf("get hostname failed, err:{}", host_name.error());
  std::string notice = fmt::format("[gatewarden] restarting, localIp:{}, hostname:{}", local_ip,
                                   host_name ? *host_name : std::string("unknown"));
  registry.CountAlarmRaised(metrics::AlarmKind::kNotice);
  sender->SendMsg(notice);
  log::Log(log::Level::kInfo, notice);

  for (;;) ::pause();  // no signal is handled: the process runs until it is killed
}

// The host of a URL: the scheme, user information, port and path left out.
std::string UrlHost(std::string_view url) {
  if (size_t sep = url.find("://"); sep != std::string_view::npos) url.remove_prefix(sep + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[')) return std::string(url.substr(0, url.find(']') + 1));
  return std::string(url.substr(0, url.find(':')));
}

// The GA key's cipher as the GA monitor makes it; the error is the text start-up ends with.
Result<Cipher> GaCipher(const Config& config) {
  Result<Cipher> cipher =
      config.ga_secret_status ? NewCipher(config.ga_secret) : Fail(config.ga_secret_status.error());
  if (!cipher) {
    return Fail(Wrap("[NewGaProxyMonitor] set up the cipher from the configured ga_secret failed",
                     cipher.error()));
  }
  return cipher;
}

// -t: the checks start-up makes before it opens anything, then a summary. Secrets, the database
// user and its password are never printed.
int CheckConfiguration(const std::string& path, const Config& config) {
  std::string database = "none";
  if (!config.sql_conn.empty()) {
    auto dsn = ParseDsn(config.sql_conn);
    if (!dsn) {
      log::Errorf("[InitDB] failed: {}", dsn.error());
      return 1;
    }
    const bool v6 = dsn->host.find(':') != std::string::npos;
    database = fmt::format("{}{}{}:{}, database {}", v6 ? "[" : "", dsn->host, v6 ? "]" : "",
                           dsn->port, dsn->dbname.empty() ? "(none)" : dsn->dbname);
  }
  size_t switched_off = 0;
  for (const GaAddrInfo& e : config.ga_addr) switched_off += e.enabled ? 0 : 1;
  const size_t pairs = ExpandGaNodes(config.ga_addr).size();
  if (!config.ga_addr.empty()) {
    if (auto cipher = GaCipher(config); !cipher) {
      log::Errorf("{}", cipher.error());
      return 1;
    }
  }
  std::string robot = "none";
  if (!config.access_token.empty() || !config.secret.empty()) {
    robot = fmt::format("{}, credentials {}", UrlHost(config.ding_endpoint),
                        !config.access_token.empty() && !config.secret.empty()
                            ? "set"
                            : (config.access_token.empty() ? "incomplete (no access_token)"
                                                           : "incomplete (no secret)"));
  }
  std::string out;
  out += fmt::format("configuration: {}\n", path);
  out +=
      fmt::format("log: {}, level {}\n",
                  config.log_path.empty() ? "standard error" : config.log_path, config.log_level);
  out += fmt::format("ga pairs: {} monitored (entries switched off: {})\n", pairs, switched_off);
  out += fmt::format("database: {}\n", database);
  out += fmt::format("robot: {}\n", robot);
  out +=
      fmt::format("metrics: {}\n", config.metrics_listen.empty() ? "none" : config.metrics_listen);
  WriteAll(STDOUT_FILENO, out);
  return 0;
}

// -probe: every monitored pair once with the daemon's own pass (ga_parallel probes at once), one
// line per pair in list order. Only the outcome lines are printed: the probe's own entries are
// errors-only on standard error.
int ProbeOnce(const Config& config) {
  std::vector<GaNode> nodes = ExpandGaNodes(config.ga_addr);
  if (nodes.empty()) {
    WriteAll(STDERR_FILENO, "no GA pair is monitored\n");
    return 0;
  }
  auto cipher = GaCipher(config);
  if (!cipher) {
    log::Errorf("{}", cipher.error());
    return 1;
  }
  log::Default().SetLevel(log::Level::kError);
  std::vector<ProbeTarget> targets;
  targets.reserve(nodes.size());
  for (const GaNode& n : nodes) targets.push_back({n.name, n.up_addr, n.off_addr});
  const std::vector<ProbeResult> results =
      GaNodeProbe(std::move(*cipher))
          .RunPass(targets, static_cast<int>(std::clamp<int64_t>(config.ga_parallel, 1,
                                                                 GaNodeProbe::kMaxParallel)));
  bool all_healthy = true;
  std::string out;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const GaNode& node = nodes[i];
    const ProbeResult& r = results[i];
    if (r.status == 0 && !r.err) {
      out += fmt::format("{} {} -> {}: ok {}ms\n", node.name, node.up_addr, node.off_addr,
                         std::chrono::duration_cast<std::chrono::milliseconds>(r.duration).count());
    } else {
      all_healthy = false;
      out += fmt::format("{} {} -> {}: FAILED code {}: {}\n", node.name, node.up_addr,
                         node.off_addr, r.status, r.err ? r.err->Text() : std::string());
    }
  }
  WriteAll(STDOUT_FILENO, out);
  return all_healthy ? 0 : 1;
}

// -test-alarm: one send through the configured robot, waited for. Error texts are the robot
// client's, which never hold the token, the secret or the signature.
int SendTestAlarm(const Config& config, const std::string& text) {
  auto fail = [](std::string_view why) {
    WriteAll(STDERR_FILENO, fmt::format("test alarm failed: {}\n", why));
    return 1;
  };
  if (config.access_token.empty() || config.secret.empty()) {
    return fail("no robot credentials: access_token and secret must both be set");
  }
  if (text.empty()) return fail("the text is empty");
  auto client = NewRobotClient(
      RobotSettings{config.access_token, config.secret, config.ding_endpoint, config.ding_ca_file});
  if (!client) return fail(client.error().Text());
  Mention mention =
      config.alarm_member.empty() ? Mention::Everyone() : Mention::Mobiles(config.alarm_member);
  if (Status st = (*client)->SendText(CapAlarmText(text), mention); !st) {
    return fail(st.error().Text());
  }
  WriteAll(STDOUT_FILENO, "sent\n");
  return 0;
}

// Whether the option was given among the parsed arguments (the parser does not say): a text
// option may be given an empty value, which must still count.
bool OptionGiven(std::span<const std::string> parsed, std::string_view name) {
  for (size_t i = 0; i < parsed.size(); ++i) {
    std::string_view a = parsed[i];
    if (a == "--") break;
    if (!a.starts_with('-')) continue;
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    const bool has_value = a.find('=') != std::string_view::npos;
    std::string_view n = a.substr(0, a.find('='));
    if (n == name) return true;
    if (!has_value && (n == "f" || n == "test-alarm")) ++i;  // the next argument is the value
  }
  return false;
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
  const bool send_test = OptionGiven(
      std::span<const std::string>(args).first(args.size() - flags.Args().size()), "test-alarm");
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
