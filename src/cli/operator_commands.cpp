#include "cli/operator_commands.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "alarm/alarm_text.h"
#include "alarm/alertmanager.h"
#include "alarm/paced_sender.h"
#include "alarm/robot_process.h"
#include "cli/config_checks.h"
#include "cli/program.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "monitor/ga_proxy_monitor.h"
#include "monitor/state_dir.h"
#include "repository/db.h"
#include "repository/dsn.h"
#include "utils/fd.h"
#include "utils/printable.h"
#include "utils/url.h"

namespace gw {
namespace {

// Every text these commands print that comes from outside (the configuration, a node, the robot
// endpoint) goes through Printable: one line stays one line, and no byte drives the terminal.

// The GA key's cipher as the GA monitor makes it; the error is the line start-up ends with.
Result<Cipher> GaCipher(const Config& config) {
  Result<Cipher> cipher = GaKeyCipher(config);
  if (!cipher) return Fail(fmt::format("[NewGaProxyMonitor] {}", cipher.error()));
  return cipher;
}

// A node that cannot decipher a request (its GA key differs) resets the connection instead of
// answering, which is what this outcome looks like; other causes are possible.
constexpr std::string_view kWrongKeyHint =
    " (the node reset the connection instead of answering: a GA key that differs from the "
    "node's looks like this)";

bool ResetBeforeAnswer(const ProbeResult& r) {
  return (r.status == 6 || r.status == 7) && r.err &&
         r.err->Text().ends_with("connection reset by peer");
}

}  // namespace

// -t: the checks start-up makes before it opens anything, then a summary. Secrets, the database
// user and its password are never printed.
int CheckConfiguration(const std::string& path, const Config& config,
                       const std::vector<std::string>& unknown_keys) {
  // What start-up only warns about, and what it cannot see before it runs, fail the check; each
  // is said before the checks start-up makes.
  std::vector<std::string> problems = CheckBeyondStartUp(config);
  for (const std::string& k : unknown_keys) log::Errorf("[InitConfig] {}", k);
  for (const std::string& p : problems) log::Errorf("[Check] {}", p);
  const bool failed = !unknown_keys.empty() || !problems.empty();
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
  const size_t pairs = ExpandGaPairs(config.ga_addr).size();
  if (!config.ga_addr.empty()) {
    if (auto cipher = GaCipher(config); !cipher) {
      log::Errorf("{}", cipher.error());
      return 1;
    }
  }
  std::string robot = "none";
  if (!config.access_token.empty() || !config.secret.empty()) {
    robot = fmt::format("{}, credentials {}", BaseUrlHost(config.ding_endpoint),
                        !config.access_token.empty() && !config.secret.empty()
                            ? "set"
                            : (config.access_token.empty() ? "incomplete (no access_token)"
                                                           : "incomplete (no secret)"));
  }
  // The companion the daemon would run: without robot-send every alarm text is lost.
  if (!config.access_token.empty() && !config.secret.empty()) {
    if (auto client = NewInstalledRobotClient(RobotSettings{}); !client) {
      log::Errorf("[DingAlarm] init dingTalk failed: {}", client.error());
      return 1;
    }
  }
  // The Alertmanager posts run in the same companion.
  if (!config.alertmanager_urls.empty()) {
    if (auto poster = NewInstalledAlertPoster(config.alertmanager_ca_file); !poster) {
      log::Errorf("[Alertmanager] init failed: {}", poster.error());
      return 1;
    }
  }
  std::string alertmanagers = "none";
  if (!config.alertmanager_urls.empty()) {
    alertmanagers.clear();
    for (const std::string& u : config.alertmanager_urls) {
      if (!alertmanagers.empty()) alertmanagers += ", ";
      alertmanagers += u;
    }
  }
  if (Status st = CheckStateDir(config, StateDir::Role::kCommand); !st) {
    log::Errorf("[InitState] failed: {}", st.error());
    return 1;
  }
  if (failed) return 1;
  std::string out = CheckSummaryHead(path, config.log_path, config.log_level);
  out += fmt::format("ga pairs: {} monitored (entries switched off: {})\n", pairs, switched_off);
  out += fmt::format(
      "ga schedule: every {} s (ga_frequency), an alarm at every {} failures (ga_alarm_time), "
      "repeats suppressed for {} min (ga_suppress_time)\n",
      config.ga_frequency, config.ga_alarm_time, config.ga_suppress_time);
  out += fmt::format("ga key: {}\n", !config.ga_secret.empty()
                                         ? std::string("ga_secret")
                                         : "the key file " + Printable(DefaultGaKeyPath()));
  out += fmt::format("database: {}\n", Printable(database));
  out += fmt::format("robot: {}\n", Printable(robot));
  out += fmt::format("metrics: {}\n",
                     config.metrics_listen.empty() ? "none" : Printable(config.metrics_listen));
  out += fmt::format("alertmanager: {}\n", Printable(alertmanagers));
  out +=
      fmt::format("state: {}\n", config.state_dir.empty() ? "none" : Printable(config.state_dir));
  if (::geteuid() == 0) {
    out += "checked as root: the service user's view of files and directories may differ\n";
  }
  WriteAll(STDOUT_FILENO, out);
  return 0;
}

// -probe: every monitored pair once with the daemon's own pass (ga_parallel probes at once), one
// line per pair in list order. Only the outcome lines are printed: the probe's own entries are
// errors-only on standard error.
int ProbeOnce(const Config& config) {
  std::vector<GaPair> nodes = ExpandGaPairs(config.ga_addr);
  if (nodes.empty()) {
    WriteAll(STDERR_FILENO, "no GA pair is monitored\n");
    return 0;
  }
  auto cipher = GaCipher(config);
  if (!cipher) {
    log::Errorf("{}", cipher.error());
    return 1;
  }
  // The warning of a parallelism lowered to fit the descriptor limit still shows.
  const int parallel = ProbeParallelismForThisProcess(config.ga_parallel);
  log::Default().SetLevel(log::Level::kError);
  std::vector<ProbeTarget> targets;
  targets.reserve(nodes.size());
  for (const GaPair& n : nodes) targets.push_back({n.name, n.up_addr, n.off_addr});
  const std::vector<ProbeResult> results =
      GaNodeProbe(std::move(*cipher)).RunPass(targets, parallel);
  bool all_healthy = true;
  std::string out;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const GaPair& node = nodes[i];
    const ProbeResult& r = results[i];
    const std::string pair = fmt::format("{} {} -> {}", Printable(node.name),
                                         Printable(node.up_addr), Printable(node.off_addr));
    if (r.status == kProbeHealthy && !r.err) {
      out += fmt::format("{}: ok {}ms\n", pair,
                         std::chrono::duration_cast<std::chrono::milliseconds>(r.duration).count());
    } else {
      all_healthy = false;
      out += fmt::format("{}: FAILED code {}: {}{}\n", pair, r.status,
                         r.err ? Printable(r.err->Text()) : std::string(),
                         ResetBeforeAnswer(r) ? kWrongKeyHint : "");
    }
  }
  WriteAll(STDOUT_FILENO, out);
  return all_healthy ? 0 : 1;
}

// -test-alarm: one send through the configured robot, waited for. Error texts are the robot
// client's, which never hold the token, the secret or the signature.
int SendTestAlarm(const Config& config, const std::string& text) {
  auto fail = [](std::string_view why) {
    WriteAll(STDERR_FILENO, fmt::format("test alarm failed: {}\n", Printable(why)));
    return 1;
  };
  if (config.access_token.empty() || config.secret.empty()) {
    return fail("no robot credentials: access_token and secret must both be set");
  }
  if (text.empty()) return fail("the text is empty");
  auto client = NewInstalledRobotClient(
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

}  // namespace gw
