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
#include <string>
#include <thread>
#include <vector>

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

  // Starts the background Loop and returns at once. Call once.
  void Run();

  // One check: asks the repository for the clusters above the threshold and, when there are any,
  // logs their summary at warning level (field alarm="call") and sends the alarm text. Returns
  // the repository's error unchanged.
  Status MonitorPortUsage();

 private:
  void Loop(std::stop_token stop);
  // One guarded check; false when it failed or threw.
  bool GuardedCheck();
  // Sleeps d, or less when stop is requested. Returns false when stop was requested.
  bool Pause(std::stop_token& stop, std::chrono::nanoseconds d);

  std::shared_ptr<PortUsageRepository> db;
  std::function<void(std::string)> ding_alarm_func;
  int64_t alarm_port_usage;
  int64_t monitor_time;  // minutes

  Clock& clock_;
  std::jthread thread_;  // declared last: joined first on destruction
};

// A monitor with alarm_port_usage and monitor_time copied from the (validated) configuration.
std::unique_ptr<PortUsageMonitor> NewPortUsageMonitor(
    std::shared_ptr<PortUsageRepository> db, std::function<void(std::string)> ding_alarm_func,
    const Config& config, Clock& clock = Clock::Real());

}  // namespace gw
