// ding-relay: Alertmanager's webhook into the DingTalk robot (see relay.h), installed with the
// daemon. One process, one listener, one sender per configured robot; it sends nothing on its own
// start. SIGTERM or SIGINT stops it: it takes no more requests, then gives the texts it queued
// up to kStopWait to go out and logs how many did not.
#include <fmt/format.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "alarm/paced_sender.h"
#include "alarm/robot_process.h"
#include "build_info.h"
#include "cli/config_checks.h"
#include "cli/flags.h"
#include "cli/program.h"
#include "ding_relay/heartbeat_watch.h"
#include "ding_relay/relay.h"
#include "ding_relay/relay_config.h"
#include "log/init_log.h"
#include "log/log.h"
#include "utils/addr.h"
#include "utils/fd.h"
#include "utils/host_identity.h"
#include "utils/printable.h"
#include "utils/state_files.h"
#include "utils/url.h"

namespace gw {
namespace {

// The address the lost-text notice names: local_ip, else the listener's host, else (listening on
// every address) this host's name.
std::string NoticeAddress(const RelayConfig& config) {
  if (!config.local_ip.empty()) return config.local_ip;
  auto listen = ParseListenAddress(config.listen);
  // A wildcard address names no host a reader could find, so it falls through to the host's own
  // name, as does a listen text that does not parse.
  if (listen && listen->host != "0.0.0.0" && listen->host != "::") return listen->host;
  auto host = GetLocalInfo();
  return host ? *host : std::string("unknown");
}

// -t: the checks start-up makes, then a summary; never a token or secret.
int Check(const std::string& path, const RelayConfig& config,
          const std::vector<std::string>& unknown_keys) {
  // Unknown keys fail the check, while Run only warns of them and starts.
  for (const std::string& k : unknown_keys) log::Errorf("[InitConfig] {}", k);
  std::vector<std::optional<std::string>> problems = {CheckLogLevel(config.log_level),
                                                      CheckLogPath(config.log_path)};
  for (const RelayRobot& r : config.robots)
    problems.push_back(CheckCaFile("ding_ca_file", r.ding_ca_file));
  // The problems are gathered and logged before returning, so one run shows them all rather than
  // the first.
  bool failed = !unknown_keys.empty();
  for (const auto& p : problems) {
    if (p) log::Errorf("[Check] {}", *p);
    failed = failed || p.has_value();
  }
  if (failed) return 1;
  // Built from default settings and dropped at once: only whether a client can be made matters
  // here.
  if (auto client = NewInstalledRobotClient(RobotSettings{}); !client) {
    log::Errorf("[DingAlarm] init dingTalk failed: {}", client.error());
    return 1;
  }
  std::string out = CheckSummaryHead(path, config.log_path, config.log_level);
  out += fmt::format("listen: {}, token {}\n", Printable(config.listen),
                     config.webhook_token.empty() ? "none (every request is let in)" : "set");
  for (const RelayRobot& r : config.robots) {
    out += fmt::format("robot {}: {}{} -> {}, at most {} a minute, mentions {}\n", r.name,
                       kWebhookPrefix, r.name, Printable(BaseUrlHost(r.ding_endpoint)),
                       r.ding_max_per_minute < 0 ? std::string("no limit")
                                                 : fmt::format("{}", r.ding_max_per_minute),
                       r.alarm_member.empty() ? std::string("everyone")
                                              : fmt::format("{}", r.alarm_member.size()));
  }
  // The state directory is used only by the heartbeat watch, so without Alertmanager URLs it is
  // not checked.
  if (!config.alertmanager_urls.empty()) {
    if (auto st = CheckWritableDir(config.state_dir); !st) {
      log::Errorf("[InitRelay] failed: state_dir {}: {}", Printable(config.state_dir), st.error());
      return 1;
    }
    out += fmt::format("heartbeats: {} Alertmanager instance(s) every {} s, hosts kept in {}\n",
                       config.alertmanager_urls.size(), config.watch_interval,
                       Printable(config.state_dir));
  }
  WriteAll(STDOUT_FILENO, out);
  return 0;
}

// How long the texts queued get to go out once the relay is told to stop (the unit gives it more).
constexpr std::chrono::seconds kStopWait{60};

// Builds the senders, then the watch, the relay and the listener, and undoes this in an order that
// matters at the end. A failure on the way returns 1 before the watch thread has started. Texts
// left unsent at the stop do not change the exit code, which is then 0.
int Run(const RelayConfig& config, const std::vector<std::string>& unknown_keys) {
  // The stop signals are taken by sigwait below; every thread started from here keeps them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Must come before the first thread is made, since threads inherit the mask. In a thread that
  // left SIGTERM unblocked, its default action would end the process and the queued texts would be
  // lost.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  log::InitLog(log::LogOptions{config.log_path, config.log_level, config.region, config.local_ip,
                               "ding-relay",
                               /*keep_empty_region=*/false});
  for (const std::string& k : unknown_keys) log::Warnf("[InitConfig] {}", k);
  const std::string notice_address = NoticeAddress(config);
  std::vector<std::pair<std::string, std::unique_ptr<AlarmSender>>> robots;
  for (const RelayRobot& r : config.robots) {
    // One sender that cannot be made ends the start, so the relay does not listen with only some
    // of its robots.
    auto alarm = NewPacedSender(
        NewInstalledRobotClient, r.access_token, r.secret, r.alarm_member, r.ding_endpoint,
        r.ding_ca_file, PacedSenderOptions{r.ding_max_per_minute, true, notice_address, false});
    if (!alarm) {
      log::LogStartupFailure(log::Level::kError,
                             fmt::format("[DingAlarm] init dingTalk failed: {}", alarm.error()));
      return 1;
    }
    robots.emplace_back(r.name, std::move(*alarm));
  }
  std::unique_ptr<HeartbeatWatch> watch;
  HostSilent silent;
  if (!config.alertmanager_urls.empty()) {
    if (auto st = CheckWritableDir(config.state_dir); !st) {
      log::Errorf("[InitRelay] failed: state_dir {}: {}", Printable(config.state_dir), st.error());
      return 1;
    }
    watch = std::make_unique<HeartbeatWatch>(
        HeartbeatWatchOptions{config.alertmanager_urls, std::chrono::seconds(config.watch_interval),
                              std::chrono::seconds(config.watch_grace), config.state_dir});
    // The callback keeps a plain pointer to the watch, so it must not be called once the watch is
    // gone. Without Alertmanager URLs, silent stays as default-constructed.
    silent = [w = watch.get()](std::string_view instance) { return w->Silent(instance); };
  }
  Relay relay(config.webhook_token, std::move(robots), std::move(silent));
  auto server = StartRelayServer(config.listen, relay);
  if (!server) {
    log::LogStartupFailure(log::Level::kError,
                           fmt::format("[InitRelay] failed: {}", server.error()));
    return 1;
  }
  log::Infof("[Relay] listening on {} for {} robot(s)", (*server)->Addr(), config.robots.size());
  // Started only once the listener is up, so a relay that cannot listen neither posts alerts nor
  // touches the state file.
  if (watch) {
    watch->Start();
    log::Infof("[Watch] watching heartbeats on {} Alertmanager instance(s) every {} s",
               config.alertmanager_urls.size(), config.watch_interval);
  }
  int signal = 0;
  // sigwait returns 0 once it has taken one of the two signals; on an error it is called again.
  while (sigwait(&stop_signals, &signal) != 0) {
  }
  log::Infof("[Relay] stopping ({}): no more requests; sending what was queued",
             signal == SIGTERM ? "SIGTERM" : "SIGINT");
  // The server goes first, so no new request can reach the relay or ask the watch about a host.
  // Resetting the watch then waits for its current round, and only after that does kStopWait begin
  // to count for the queued texts.
  server->reset();  // closes the listener and every connection
  watch.reset();
  const size_t unsent = relay.WaitSent(kStopWait);
  log::Infof("[Relay] stopped, {} queued text(s) not sent", unsent);
  return 0;
}

// The order of the tests decides when flags are combined: -v answers without reading the
// configuration, and -t wins over --retire, so a check never changes the state file. Every path
// but the last ends without starting the relay.
int RunMain(int argc, char** argv) {
  std::string config_path;
  bool show_version = false;
  bool check_only = false;
  std::string retire;
  FlagSet flags(argc > 0 ? argv[0] : "ding-relay");
  flags.String("f", &config_path, "./relay.json", "config file path");
  flags.Bool("v", &show_version, false, "show version");
  flags.Bool("t", &check_only, false, "check the configuration, print a summary and exit");
  flags.String("retire", &retire, "",
               "forget a host for good: its heartbeat is no longer watched (instance label)");
  // A status here means the command line already settled the outcome, and it becomes the exit
  // code.
  if (auto status = ParseCommandLine(flags, argc, argv)) return *status;
  if (show_version) return PrintVersion();
  std::vector<std::string> unknown_keys;
  auto config = InitRelayConfig(config_path, &unknown_keys);
  if (!config) {
    log::Errorf("[InitConfig] failed: {}", config.error());
    return 1;
  }
  if (check_only) return Check(config_path, *config, unknown_keys);
  // An empty --retire value is the same as no flag, so the relay starts. Otherwise only state_dir
  // is used from the configuration, and a relay running on that directory need not be stopped: it
  // reads the file again at each round.
  if (!retire.empty()) {
    if (auto st = RetireHost(config->state_dir, retire); !st) {
      log::Errorf("[Retire] failed: {}", st.error());
      return 1;
    }
    WriteAll(STDOUT_FILENO, fmt::format("retired {}: no longer watched (run it on every relay)\n",
                                        Printable(retire)));
    return 0;
  }
  return Run(*config, unknown_keys);
}

}  // namespace
}  // namespace gw

int main(int argc, char** argv) {
  ::mallopt(M_ARENA_MAX, 1);  // a few threads that allocate little: one arena
  return gw::RunMain(argc, argv);
}
