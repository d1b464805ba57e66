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

}  // namespace

PortUsageMonitor::PortUsageMonitor(std::shared_ptr<PortUsageRepository> db,
                                   std::function<void(std::string)> ding_alarm_func,
                                   int64_t alarm_port_usage, int64_t monitor_time, Clock& clock)
    : db_(std::move(db)),
      ding_alarm_func_(std::move(ding_alarm_func)),
      alarm_port_usage_(alarm_port_usage),
      monitor_time_(monitor_time),
      clock_(clock) {}

PortUsageMonitor::~PortUsageMonitor() {
  if (thread_.joinable()) {
    thread_.request_stop();  // wakes a Pause through the stop callback of the wait
    thread_.join();
    metrics::Global().RemovePortUsageMonitor();
  }
}

std::unique_ptr<PortUsageMonitor> NewPortUsageMonitor(
    std::shared_ptr<PortUsageRepository> db, std::function<void(std::string)> ding_alarm_func,
    const Config& config, Clock& clock) {
  return std::make_unique<PortUsageMonitor>(std::move(db), std::move(ding_alarm_func),
                                            config.alarm_port_usage, config.sql_monitor_time,
                                            clock);
}

void PortUsageMonitor::Run() {
  metrics::Global().AddPortUsageMonitor();  // its series are shown while it runs
  thread_ = std::jthread([this](std::stop_token stop) { Loop(std::move(stop)); });
}

bool PortUsageMonitor::Pause(std::stop_token& stop, std::chrono::nanoseconds d) {
  return PauseUnlessStopped(clock_, d, stop);
}

void PortUsageMonitor::Loop(std::stop_token stop) {
  while (Pause(stop, kRetryPause)) {
    if (!GuardedCheck()) continue;
    log::Infof("[PortUsageMonitor] check port usage success");
    log::Default().Flush();  // the end of a pass: what the logger gathered is written now
    if (!Pause(stop, ConfiguredPause<std::chrono::minutes>(monitor_time_))) break;
  }
}

bool PortUsageMonitor::GuardedCheck() {
  std::string fault;
  try {
    Status s = MonitorPortUsage();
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

void PortUsageMonitor::ReportAlerts(const std::vector<PortUsage>& rows) {
  if (!alert_) return;
  auto labels = [](const std::string& id, const std::string& name) {
    return AlertLabels{{"alertname", "GatewardenPortUsageHigh"},
                       {"cluster_id", id},
                       {"cluster_name", name},
                       {"severity", "warning"}};
  };
  std::set<std::pair<std::string, std::string>> now;
  for (const PortUsage& r : rows) {
    now.emplace(r.cluster_id, r.cluster_name);
    alert_(AlertUpdate{true,
                       labels(r.cluster_id, r.cluster_name),
                       {{"summary", fmt::format("{}端口已经使用:{},集群ID:{}", r.cluster_name,
                                                r.port_usage, r.cluster_id)}}});
  }
  for (const auto& [id, name] : alerting_) {
    if (!now.contains({id, name})) alert_(AlertUpdate{false, labels(id, name), {}});
  }
  alerting_ = std::move(now);
}

Status PortUsageMonitor::MonitorPortUsage() {
  Result<std::vector<PortUsage>> rows = db_->SelectPortUsage(alarm_port_usage_);
  if (!rows) return Fail(rows.error());
  metrics::Global().CountPortUsageCheck(
      true, static_cast<int64_t>(rows->size()),
      std::chrono::duration<double>(clock_.Now().time_since_epoch()).count());
  ReportAlerts(*rows);
  if (rows->empty()) return {};

  std::string summary;
  std::vector<std::string> details;
  for (const PortUsage& r : *rows) {
    fmt::format_to(std::back_inserter(summary), "{}@{}#{};", r.cluster_name, r.cluster_id,
                   r.port_usage);
    details.push_back(
        fmt::format("{}端口已经使用:{},集群ID:{}\n", r.cluster_name, r.port_usage, r.cluster_id));
  }
  log::WithField("alarm", "call").Log(log::Level::kWarning, summary);
  // Clusters beyond the robot's length limit are counted, so that the closing line stays.
  std::string text =
      JoinAlarmLines("[gatewarden]端口使用率超过阈值,详情如下:\n", details,
                     fmt::format("请及时处理,未处理我会在{}分钟后再次告警!", monitor_time_),
                     [](size_t k) { return fmt::format("... 另有 {} 个集群\n", k); });
  metrics::Global().CountAlarmRaised(metrics::AlarmKind::kPortUsage);
  if (ding_alarm_func_) ding_alarm_func_(std::move(text));
  return {};
}

}  // namespace gw
