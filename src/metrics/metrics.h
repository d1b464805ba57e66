// The daemon's metrics: counters and gauges that the monitors, the alarm sender and the log writer
// update as they work, rendered on demand in the Prometheus text exposition format (0.0.4).
//
// Every update is a relaxed atomic operation on a number that already exists: no lock, no
// allocation. Only creating a pair's series (once per pair, when the GA monitor is built) and
// choosing where the pairs' durations are kept take the registry's lock and allocate. A scrape
// holds that lock while it walks the pairs and writes their lines, reading each number once; the
// probes never take it, so a scrape never holds up a probe. The numbers are always counted; they
// are only exposed when the metrics listener is configured.
//
// Durations of healthy probes go into a histogram of the pair's node (its up address) by default:
// the histogram is 14 of a pair's series, and the pairs of one node share its latency. With
// SetPairHistograms(true) each pair keeps a histogram of its own.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace gw::metrics {

// Upper bounds of the probe duration histogram, in seconds.
inline constexpr std::array<double, 12> kProbeBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                         0.1,   0.25,   0.5,   1,    2.5,   5};

// The kinds of alarm text the daemon raises. kSlow and kFlap: a GA pair that answers too slowly or
// fails too often within its recent probes.
enum class AlarmKind { kGa, kPortUsage, kNotice, kRecovery, kLostTexts, kSlow, kFlap };
inline constexpr size_t kAlarmKinds = 7;

// How one send to the robot ended.
enum class SendResult { kOk, kFailed, kThrottled };
inline constexpr size_t kSendResults = 3;

// The durations of healthy probes: observations per bucket (not cumulative; the last one is above
// the largest bound) and their sum.
class DurationHistogram {
 public:
  void Observe(double seconds);
  const auto& Buckets() const { return buckets_; }
  const std::atomic<double>& Sum() const { return sum_; }

 private:
  std::array<std::atomic<uint64_t>, kProbeBuckets.size() + 1> buckets_{};
  std::atomic<double> sum_{0};
};

// The series of one monitored up/off pair. Updated by the thread that probes the pair.
class PairSeries {
 public:
  // labels: the pair's rendered labels (name="...",up="...",off="...").
  explicit PairSeries(std::string labels) : labels_(std::move(labels)) {}

  // One finished probe: its whole duration, its status (0 healthy) and the pair's consecutive
  // failures after it. Only a healthy probe's duration enters the histogram.
  void ObserveProbe(double seconds, int status, bool healthy, int64_t consecutive_failures);

 private:
  friend class Registry;
  const std::string labels_;
  std::atomic<uint64_t> ok_{0};
  std::atomic<uint64_t> failed_{0};
  // Where the healthy probes' durations go: the node's histogram or own_. Never null once the
  // registry has handed the series out.
  std::atomic<DurationHistogram*> histogram_{nullptr};
  std::atomic<bool> probed_{false};
  std::atomic<int> up_value_{0};
  std::atomic<int64_t> consecutive_failures_{0};
  std::atomic<int> last_status_{0};
  // Guarded by the registry's mutex: the node's index, the pair's own histogram (made when first
  // asked for, kept after) and whether the pair is no longer monitored.
  size_t node_ = 0;
  std::unique_ptr<DurationHistogram> own_;
  bool retired_ = false;
};

// The posts to one Alertmanager URL. Updated by that URL's posting thread.
class AlertmanagerSeries {
 public:
  explicit AlertmanagerSeries(std::string url) : url_(std::move(url)) {}
  void CountPost(bool ok) { (ok ? ok_ : failed_).fetch_add(1, std::memory_order_relaxed); }

 private:
  friend class Registry;
  const std::string url_;
  std::atomic<uint64_t> ok_{0};
  std::atomic<uint64_t> failed_{0};
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The series of the pair, created on first use. The pointer stays valid as long as the registry.
  PairSeries* Pair(std::string_view name, std::string_view up, std::string_view off);
  // Takes the pair's series out of the rendering (the pair is no longer monitored). The pointer
  // stays valid; Pair for the same labels brings the series back.
  void RemovePair(PairSeries* series);
  // true: each pair's healthy durations go into a histogram of its own (labels name, up, off);
  // false (the default): into its node's (label up). Counts kept so far stay where they are.
  void SetPairHistograms(bool per_pair);

  // The series of an Alertmanager URL, created on first use; valid as long as the registry.
  AlertmanagerSeries* AlertmanagerUrl(std::string_view url);

  void SetBuildInfo(std::string version, std::string revision);
  void SetStartTime(double unix_seconds) { start_time_.store(unix_seconds, kRelaxed); }

  void CountAlarmRaised(AlarmKind kind) {
    alarms_raised_[static_cast<size_t>(kind)].fetch_add(1, kRelaxed);
  }
  void CountAlarmSuppressed() { alarms_suppressed_.fetch_add(1, kRelaxed); }
  void CountAlarmMuted() { alarms_muted_.fetch_add(1, kRelaxed); }
  // The outcome of the last reload of the configuration (start-up counts as a successful one).
  void SetReloadResult(bool ok, double unix_seconds) {
    reload_ok_.store(ok ? 1 : 0, kRelaxed);
    if (ok) reload_success_time_.store(unix_seconds, kRelaxed);
  }
  // ga_alarm_time as configured: the consecutive failed probes of a pair that raise its alarm.
  void SetGaAlarmTime(int64_t failures) { ga_alarm_time_.store(failures, kRelaxed); }
  void CountAlarmSend(SendResult result) {
    alarm_sends_[static_cast<size_t>(result)].fetch_add(1, kRelaxed);
  }
  void CountAlarmTextDropped(int64_t texts = 1) { alarm_texts_dropped_.fetch_add(texts, kRelaxed); }
  void SetAlarmQueueLength(int64_t n) { alarm_queue_length_.store(n, kRelaxed); }

  // One whole GA pass (not one cut short by a stop): how long it took and when it ended.
  void ObservePass(double seconds, double end_unix_seconds);

  // A port usage monitor started or ended: the port usage series are rendered only while one
  // runs (a host without sql_conn has none, rather than zeros).
  void AddPortUsageMonitor() { port_usage_monitors_.fetch_add(1, kRelaxed); }
  void RemovePortUsageMonitor() { port_usage_monitors_.fetch_sub(1, kRelaxed); }
  // One port usage check: whether it succeeded and, when it did, the clusters over the threshold
  // and the time of the check.
  void CountPortUsageCheck(bool ok, int64_t clusters_over, double unix_seconds);

  void CountLogWriteFailure() { log_write_failures_.fetch_add(1, kRelaxed); }

  // Every metric in the text exposition format, the process's own (process_*) last.
  std::string Render() const;

 private:
  static constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

  struct NodeHistogram {
    explicit NodeHistogram(std::string l) : labels(std::move(l)) {}
    const std::string labels;  // up="..."
    DurationHistogram histogram;
  };
  void RenderPairs(std::string* out) const;  // with mu_ held

  // Guards the lists and maps below (not the numbers in them), the histogram choice and the build
  // info.
  mutable std::mutex mu_;
  std::deque<PairSeries> pairs_;  // deques: pointers handed out stay valid as they grow
  std::unordered_map<std::string_view, PairSeries*> pair_index_;  // by labels_
  std::deque<NodeHistogram> nodes_;
  std::unordered_map<std::string_view, size_t> node_index_;  // by the node's labels
  bool per_pair_histograms_ = false;
  std::deque<AlertmanagerSeries> alertmanagers_;
  std::string version_, revision_;

  std::atomic<double> start_time_{0};
  std::array<std::atomic<uint64_t>, kAlarmKinds> alarms_raised_{};
  std::atomic<uint64_t> alarms_suppressed_{0};
  std::atomic<uint64_t> alarms_muted_{0};
  std::atomic<int> reload_ok_{1};
  std::atomic<double> reload_success_time_{0};
  std::atomic<int64_t> ga_alarm_time_{0};
  std::array<std::atomic<uint64_t>, kSendResults> alarm_sends_{};
  std::atomic<uint64_t> alarm_texts_dropped_{0};
  std::atomic<int64_t> alarm_queue_length_{0};
  std::atomic<uint64_t> passes_{0};
  std::atomic<double> last_pass_seconds_{0};
  std::atomic<double> last_pass_end_{0};
  std::atomic<int> port_usage_monitors_{0};
  std::array<std::atomic<uint64_t>, 2> port_usage_checks_{};  // ok, failed
  std::atomic<int64_t> port_usage_clusters_over_{0};
  std::atomic<double> port_usage_last_success_{0};
  std::atomic<uint64_t> log_write_failures_{0};
};

// The process's registry, which the daemon's parts update and the metrics endpoint renders.
Registry& Global();

// A label value escaped as the text format requires: backslash, double quote and line feed.
std::string EscapeLabelValue(std::string_view value);

}  // namespace gw::metrics
