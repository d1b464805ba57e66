#include "monitor/port_usage_monitor.h"

#include <fmt/format.h>

#include <exception>
#include <limits>

#include "alarm/alarm_text.h"
#include "log/log.h"
#include "log/stack_trace.h"
#include "metrics/metrics.h"

namespace gw {
namespace {

constexpr std::chrono::seconds kRetryPause{4};
// Longer pauses are cut to this, so that minutes converted to nanoseconds cannot overflow.
constexpr std::chrono::hours kLongestPause{24 * 365 * 100};

std::chrono::nanoseconds MinutesPause(int64_t minutes) {
  if (minutes <= 0) return std::chrono::nanoseconds::zero();
  if (minutes >= std::chrono::duration_cast<std::chrono::minutes>(kLongestPause).count()) {
    return kLongestPause;
  }
  return std::chrono::minutes(minutes);
}

}  // namespace

PortUsageMonitor::PortUsageMonitor(std::shared_ptr<PortUsageRepository> db,
                                   std::function<void(std::string)> dingAlarmFunc,
                                   int64_t alarmPortUsage, int64_t monitorTime, Clock& clock)
    : db(std::move(db)),
      dingAlarmFunc(std::move(dingAlarmFunc)),
      alarmPortUsage(alarmPortUsage),
      monitorTime(monitorTime),
      clock_(clock) {}

PortUsageMonitor::~PortUsageMonitor() {
  if (thread_.joinable()) {
    thread_.request_stop();  // wakes a pause through the stop callback of the wait
    thread_.join();
  }
}

std::unique_ptr<PortUsageMonitor> NewPortUsageMonitor(
    std::shared_ptr<PortUsageRepository> db, std::function<void(std::string)> dingAlarmFunc,
    const Config& config, Clock& clock) {
  return std::make_unique<PortUsageMonitor>(std::move(db), std::move(dingAlarmFunc),
                                            config.AlarmPortUsage, config.SQLMonitorTime, clock);
}

void PortUsageMonitor::Run() {
  thread_ = std::jthread([this](std::stop_token stop) { loop(std::move(stop)); });
}

bool PortUsageMonitor::pause(std::stop_token& stop, std::chrono::nanoseconds d) {
  return clock_.SleepUnlessStopped(d, stop);
}

void PortUsageMonitor::loop(std::stop_token stop) {
  while (pause(stop, kRetryPause)) {
    if (!guardedCheck()) continue;
    log::Infof("[PortUsageMonitor] check port usage success");
    std::chrono::nanoseconds d = MinutesPause(monitorTime);
    if (d > std::chrono::nanoseconds::zero() && !pause(stop, d)) break;
  }
}

bool PortUsageMonitor::guardedCheck() {
  std::string fault;
  try {
    Status s = monitorPortUsage();
    if (s) return true;
    metrics::Global().CountPortUsageCheck(false, 0, 0);
    log::Errorf("[PortUsageMonitor] [monitorPortUsage] failed: {}", s.error());
    return false;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  metrics::Global().CountPortUsageCheck(false, 0, 0);
  log::Errorf("[PortUsageMonitor] panic recover: {}", fault);
  log::PrintStack();
  return false;
}

Status PortUsageMonitor::monitorPortUsage() {
  Result<std::vector<PortUsage>> rows = db->SelectPortUsage(alarmPortUsage);
  if (!rows) return Fail(rows.error());
  metrics::Global().CountPortUsageCheck(
      true, static_cast<int64_t>(rows->size()),
      std::chrono::duration<double>(clock_.Now().time_since_epoch()).count());
  if (rows->empty()) return {};

  std::string summary;
  std::vector<std::string> details;
  for (const PortUsage& r : *rows) {
    fmt::format_to(std::back_inserter(summary), "{}@{}#{};", r.ClusterName, r.ClusterId,
                   r.PortUsage);
    details.push_back(
        fmt::format("{}端口已经使用:{},集群ID:{}\n", r.ClusterName, r.PortUsage, r.ClusterId));
  }
  log::WithField("alarm", "call").Log(log::Level::kWarning, summary);
  // Clusters beyond the robot's length limit are counted, so that the closing line stays.
  std::string text =
      JoinAlarmLines("[gatewarden]端口使用率超过阈值,详情如下:\n", details,
                     fmt::format("请及时处理,未处理我会在{}分钟后再次告警!", monitorTime),
                     [](size_t k) { return fmt::format("... 另有 {} 个集群\n", k); });
  metrics::Global().CountAlarmRaised(metrics::AlarmKind::kPortUsage);
  if (dingAlarmFunc) dingAlarmFunc(std::move(text));
  return {};
}

}  // namespace gw
