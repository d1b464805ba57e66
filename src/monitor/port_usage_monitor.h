// The port usage monitor: on a schedule, counts the open TCP ports of every connector-server
// cluster in the database and raises one alarm that lists the clusters above the threshold.
//
// Run starts one background thread: it sleeps 4 s, runs MonitorPortUsage, and then sleeps 4 s
// after a failure or monitor_time minutes after a success (no Pause when monitor_time is not
// positive), for as long as the monitor lives. Each check runs under a guard that logs a thrown
// exception with the call stack and lets the Loop go on.
//
// Ownership: the repository is shared with the caller; the monitor keeps it alive. Thread-safety:
// after Run only the background thread touches the monitor; destroying it stops and joins that
// thread, waking it from a Pause (at once with the real clock; with another clock when its Sleep
// returns).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "alarm/alertmanager.h"
#include "config/config.h"
#include "repository/port_usage.h"
#include "utils/clock.h"
#include "utils/error.h"

namespace gw {

class PortUsageMonitor {
 public:
  PortUsageMonitor(std::shared_ptr<PortUsageRepository> db,
                   std::function<void(std::string)> ding_alarm_func, int64_t alarm_port_usage,
                   int64_t monitor_time, Clock& clock = Clock::Real());
  ~PortUsageMonitor();
  PortUsageMonitor(const PortUsageMonitor&) = delete;
  PortUsageMonitor& operator=(const PortUsageMonitor&) = delete;

  // With an alert output, each good check fires GatewardenPortUsageHigh (labels cluster_id,
  // cluster_name, severity "warning"; annotation summary) for every cluster over the threshold
  // and resolves those it fired before that are no longer over. None by default; call before Run.
  void SetAlertOutput(AlertFunc alert) { alert_ = std::move(alert); }

  // Starts the background Loop and returns at once. Call once.
  void Run();

  // One check: asks the repository for the clusters above the threshold and, when there are any,
  // logs their summary at warning level (field alarm="call") and sends the alarm text. Returns
  // the repository's error unchanged.
  Status MonitorPortUsage();

 private:
  void Loop(std::stop_token stop);
  // The alerts of one good check's clusters (see SetAlertOutput).
  void ReportAlerts(const std::vector<PortUsage>& rows);
  // One guarded check; false when it failed or threw.
  bool GuardedCheck();
  // Sleeps d, or less when stop is requested. Returns false when stop was requested.
  bool Pause(std::stop_token& stop, std::chrono::nanoseconds d);

  std::shared_ptr<PortUsageRepository> db_;
  std::function<void(std::string)> ding_alarm_func_;
  int64_t alarm_port_usage_;
  int64_t monitor_time_;  // minutes
  AlertFunc alert_;       // none: no alert output
  // The clusters (id, name) reported firing at the last good check.
  std::set<std::pair<std::string, std::string>> alerting_;

  Clock& clock_;
  std::jthread thread_;  // declared last: joined first on destruction
};

// A monitor with alarm_port_usage and monitor_time copied from the (validated) configuration.
std::unique_ptr<PortUsageMonitor> NewPortUsageMonitor(
    std::shared_ptr<PortUsageRepository> db, std::function<void(std::string)> ding_alarm_func,
    const Config& config, Clock& clock = Clock::Real());

}  // namespace gw
