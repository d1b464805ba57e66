#include "monitor/port_usage_monitor.h"

#include <fmt/format.h>

#include <exception>
#include <limits>

#include "alarm/alarm_text.h"
#include "log/log.h"
#include "utils/panic.h"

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

const char* const PortUsageMonitor::kPortUsageSQL =
    "SELECT c.cluster_id AS cluster_id, c.cluster_name AS cluster_name, COUNT(tcp_port) AS "
    "port_usage\n"
    "FROM spa_connector_server_cluster_port_usage AS u\n"
    "INNER JOIN spa_connector_server_cluster AS c ON u.cluster_id = c.cluster_id\n"
    "WHERE u.is_deleted = 0 AND use_status = 'open'\n"
    "GROUP BY cluster_id, cluster_name\n"
    "HAVING port_usage > ?\n"
    "ORDER BY port_usage DESC";

PortUsageMonitor::PortUsageMonitor(std::shared_ptr<Querier> db,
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
    std::shared_ptr<Querier> db, std::function<void(std::string)> dingAlarmFunc,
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
    log::Errorf("[PortUsageMonitor] [monitorPortUsage] failed: {}", s.error());
    return false;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  log::Errorf("[PortUsageMonitor] panic recover: {}", fault);
  PrintStack();
  return false;
}

Status PortUsageMonitor::monitorPortUsage() {
  Result<std::vector<PortUsage>> rows = selectPortUsage();
  if (!rows) return Fail(rows.error());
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
  if (dingAlarmFunc) dingAlarmFunc(std::move(text));
  return {};
}

Result<std::vector<PortUsage>> PortUsageMonitor::selectPortUsage() {
  Result<std::unique_ptr<Rows>> rows = db->Query(kPortUsageSQL, alarmPortUsage);
  if (!rows) return Fail("[selectPortUsage] DB.Query failed: " + rows.error().Text());
  std::vector<PortUsage> list;
  for (;;) {
    Result<bool> next = (*rows)->Next();
    // Reading that stops early is a failure: the rows read so far are not the whole list.
    if (!next) return Fail("[selectPortUsage] rows.Next failed: " + next.error().Text());
    if (!*next) break;
    PortUsage row;
    if (Status s = (*rows)->Scan(&row.ClusterId, &row.ClusterName, &row.PortUsage); !s) {
      return Fail("[selectPortUsage] rows.Scan failed: " + s.error().Text());
    }
    list.push_back(std::move(row));
  }
  return list;
}

}  // namespace gw
