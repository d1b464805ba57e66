/*
 * Keeps the daemon's counters and gauges in memory and renders them as Prometheus text. Callers
 * look up a pair or URL series once under the registry's mutex, then update its atomics through
 * the returned pointer without the lock. Render copies the series' numbers under that mutex and
 * builds the text from the copies, while it loads the registry's own atomics as it reaches them.
 * One rendering is therefore not a snapshot of a single instant.
 */
#include "metrics/metrics.h"

#include <fmt/format.h>

#include <iterator>
#include <type_traits>
#include <vector>

namespace gw::metrics {

namespace {

// Enough for numbers that each stand alone: no update is lost, but no order between different
// numbers is promised. The probed_ flag needs that order and does not use this.
constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

// Matched by position with the counters in alarms_raised_, so the order matters. A kind added to
// kAlarmKinds without a name here still compiles and is rendered with an empty label value.
constexpr std::array<std::string_view, kAlarmKinds> kAlarmKindNames = {
    "ga", "port_usage", "notice", "recovery", "lost_texts", "slow", "flap"};
constexpr std::array<std::string_view, kSendResults> kSendResultNames = {"ok", "failed",
                                                                         "throttled"};
// Position 0 is ok and 1 is failed, as CountPortUsageCheck picks them.
constexpr std::array<std::string_view, 2> kCheckResultNames = {"ok", "failed"};

// Shortest text that reads back as the same double; whole numbers without a fraction.
std::string Number(double v) { return fmt::format("{}", v); }

// Renders one name="value" element. Only the value is escaped, so the name must already be a valid
// label name.
std::string Label(std::string_view name, std::string_view value) {
  return fmt::format("{}=\"{}\"", name, EscapeLabelValue(value));
}

// Appends to a string that it does not own and that must outlive it. It checks no order: the
// caller writes Family first and then all samples of that family together, as the text format
// wants.
class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}

  void Family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(*out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name,
                   type);
  }
  // name{labels} value; labels is already rendered ("" for none).
  template <typename T>
  void Sample(std::string_view name, std::string_view labels, T value) {
    out_->append(name);
    if (!labels.empty()) out_->append("{").append(labels).append("}");
    out_->append(" ");
    if constexpr (std::is_floating_point_v<T>) {
      out_->append(Number(value));
    } else {
      fmt::format_to(std::back_inserter(*out_), "{}", value);
    }
    out_->append("\n");
  }
  // A counter family with one sample per value of one label: label="<values[i]>" counts[i].
  template <size_t N>
  void Counters(std::string_view name, std::string_view help, std::string_view label,
                const std::array<std::string_view, N>& values,
                const std::array<std::atomic<uint64_t>, N>& counts) {
    Family(name, "counter", help);
    for (size_t i = 0; i < N; ++i) Sample(name, Label(label, values[i]), counts[i].load(kRelaxed));
  }

 private:
  std::string* out_;
};

}  // namespace

// Handles each input character once, so a backslash added for a quote is not itself escaped again:
// a"b becomes a\"b. The reserved size is only a starting point, and the string grows when escapes
// are added.
std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void PairSeries::ObserveProbe(double seconds, int status, bool healthy,
                              int64_t consecutive_failures) {
  (healthy ? successes_ : failures_).fetch_add(1, kRelaxed);
  // Finds the first bucket whose upper bound is not below the duration. With bounds 0.1 and 0.5,
  // for example, 0.1 goes to slot 0, 0.3 to slot 1 and 2.0 to the extra last slot. Only that one
  // slot is raised; Render does the adding up.
  size_t bucket = 0;
  while (bucket < kProbeBuckets.size() && seconds > kProbeBuckets[bucket]) ++bucket;
  buckets_[bucket].fetch_add(1, kRelaxed);
  duration_sum_.fetch_add(seconds, kRelaxed);
  up_value_.store(healthy ? 1 : 0, kRelaxed);
  consecutive_failures_.store(consecutive_failures, kRelaxed);
  last_status_.store(status, kRelaxed);
  // Stored last, with release, so that a reader who sees true also sees the values of the first
  // probe. During later probes the flag is already true, and a reader may meet a mix of old and
  // new values.
  probed_.store(true, std::memory_order_release);
}

// Finds the series by all three names or adds it, with a linear search under the lock. The caller
// gets a pointer into pairs_ itself, so the container must not move its elements as it grows.
PairSeries* Registry::Pair(std::string_view name, std::string_view up, std::string_view off) {
  std::lock_guard lock(mu_);
  for (PairSeries& p : pairs_) {
    if (p.name_ == name && p.up_ == up && p.off_ == off) {
      // A pair that comes back takes up its old series, and its counters go on from where they
      // stood instead of starting at 0.
      p.retired_ = false;
      return &p;
    }
  }
  return &pairs_.emplace_back(std::string(name), std::string(up), std::string(off));
}

// Works like Pair but without a retired mark: a URL once added is rendered from then on, even if
// nothing is posted to it any more.
AlertmanagerSeries* Registry::AlertmanagerUrl(std::string_view url) {
  std::lock_guard lock(mu_);
  for (AlertmanagerSeries& a : alertmanagers_) {
    if (a.url_ == url) return &a;
  }
  return &alertmanagers_.emplace_back(std::string(url));
}

// Only hides the series from Render. The object stays in place, so a probe still running may go on
// writing through its pointer. The series must not be null.
void Registry::RemovePair(PairSeries* series) {
  std::lock_guard lock(mu_);
  series->retired_ = true;
}

// Strings cannot be swapped atomically, so they are guarded by the lock under which Render copies
// them.
void Registry::SetBuildInfo(std::string version, std::string revision) {
  std::lock_guard lock(mu_);
  version_ = std::move(version);
  revision_ = std::move(revision);
}

// A failed check raises only its counter. Both gauges keep the values of the last success, so a
// growing age of the timestamp shows that checks are failing.
void Registry::CountPortUsageCheck(bool ok, int64_t clusters_over, double unix_seconds) {
  port_usage_checks_[ok ? 0 : 1].fetch_add(1, kRelaxed);
  if (!ok) return;
  port_usage_clusters_over_.store(clusters_over, kRelaxed);
  port_usage_last_success_.store(unix_seconds, kRelaxed);
}

std::string Registry::Render() const {
  // The numbers of each pair, copied under the lock so that the text is built without it.
  struct PairCopy {
    std::string labels;
    uint64_t successes, failures;
    std::array<uint64_t, kProbeBuckets.size() + 1> buckets;
    double sum;
    bool probed;
    int up;
    int64_t consecutive;
    int status;
  };
  std::vector<PairCopy> pairs;
  std::string version, revision;
  struct UrlCopy {
    std::string url;
    uint64_t ok, failed;
  };
  std::vector<UrlCopy> urls;
  {
    std::lock_guard lock(mu_);
    version = version_;
    revision = revision_;
    for (const AlertmanagerSeries& a : alertmanagers_) {
      urls.push_back({a.url_, a.ok_.load(kRelaxed), a.failed_.load(kRelaxed)});
    }
    pairs.reserve(pairs_.size());
    for (const PairSeries& p : pairs_) {
      if (p.retired_) continue;
      PairCopy c;
      // Rendered once here and reused as the common prefix of each sample of the pair, such as
      // name="a",up="b",off="c", to which result or le is appended.
      c.labels = Label("name", p.name_) + "," + Label("up", p.up_) + "," + Label("off", p.off_);
      // Loaded before the other numbers: the acquire pairs with the release in ObserveProbe and
      // covers only the loads that follow it.
      c.probed = p.probed_.load(std::memory_order_acquire);
      c.successes = p.successes_.load(kRelaxed);
      c.failures = p.failures_.load(kRelaxed);
      for (size_t i = 0; i < c.buckets.size(); ++i) c.buckets[i] = p.buckets_[i].load(kRelaxed);
      c.sum = p.duration_sum_.load(kRelaxed);
      c.up = p.up_value_.load(kRelaxed);
      c.consecutive = p.consecutive_failures_.load(kRelaxed);
      c.status = p.last_status_.load(kRelaxed);
      pairs.push_back(std::move(c));
    }
  }

  std::string out;
  Writer w(&out);
  w.Family("gatewarden_build_info", "gauge", "Version and revision of the running daemon.");
  // The information is in the labels; the value is a constant 1.
  w.Sample("gatewarden_build_info", Label("version", version) + "," + Label("revision", revision),
           1);
  w.Family("gatewarden_start_time_seconds", "gauge", "Start time of the daemon, Unix seconds.");
  w.Sample("gatewarden_start_time_seconds", "", start_time_.load(kRelaxed));
  w.Family("gatewarden_config_last_reload_successful", "gauge",
           "1 when the last reload of the configuration was applied, 0 when it was rejected.");
  w.Sample("gatewarden_config_last_reload_successful", "", reload_ok_.load(kRelaxed));
  w.Family("gatewarden_config_last_reload_success_timestamp_seconds", "gauge",
           "Time the configuration was last loaded (start or reload), Unix seconds.");
  w.Sample("gatewarden_config_last_reload_success_timestamp_seconds", "",
           reload_success_time_.load(kRelaxed));

  // Without pairs the families are left out whole, so that no header stands without samples.
  if (!pairs.empty()) {
    w.Family("gatewarden_probes_total", "counter", "GA probes of each up/off pair by result.");
    for (const PairCopy& p : pairs) {
      w.Sample("gatewarden_probes_total", p.labels + ",result=\"success\"", p.successes);
      w.Sample("gatewarden_probes_total", p.labels + ",result=\"failure\"", p.failures);
    }
    w.Family("gatewarden_probe_duration_seconds", "histogram",
             "Duration of whole GA probes of each up/off pair.");
    for (const PairCopy& p : pairs) {
      // Prometheus buckets are cumulative, while the stored ones are not: stored counts 2, 1, 0
      // are written as 2, 3, 3.
      uint64_t cumulative = 0;
      for (size_t i = 0; i < p.buckets.size(); ++i) {
        cumulative += p.buckets[i];
        std::string le = i < kProbeBuckets.size() ? Number(kProbeBuckets[i]) : "+Inf";
        w.Sample("gatewarden_probe_duration_seconds_bucket", p.labels + ",le=\"" + le + "\"",
                 cumulative);
      }
      w.Sample("gatewarden_probe_duration_seconds_sum", p.labels, p.sum);
      // Taken from the buckets and not from successes plus failures, so it equals the +Inf bucket
      // even when the copy was made in the middle of an ObserveProbe.
      w.Sample("gatewarden_probe_duration_seconds_count", p.labels, cumulative);
    }
    // The state after the last probe; pairs not probed yet have none.
    w.Family("gatewarden_pair_up", "gauge",
             "1 after a healthy probe of the pair, 0 after a failed one.");
    for (const PairCopy& p : pairs) {
      if (p.probed) w.Sample("gatewarden_pair_up", p.labels, p.up);
    }
    w.Family("gatewarden_pair_consecutive_failures", "gauge",
             "Failed probes of the pair since its last healthy one.");
    for (const PairCopy& p : pairs) {
      if (p.probed) w.Sample("gatewarden_pair_consecutive_failures", p.labels, p.consecutive);
    }
    w.Family("gatewarden_probe_last_status", "gauge",
             "Status of the pair's last probe: 0 healthy, 1 dial, 6 write, 7 read, "
             "or the node's code.");
    for (const PairCopy& p : pairs) {
      if (p.probed) w.Sample("gatewarden_probe_last_status", p.labels, p.status);
    }
  }

  // Written even when the counts are 0, with one sample per kind, so that each series exists
  // before its first alarm.
  w.Counters("gatewarden_alarms_raised_total", "Alarm texts raised, by kind.", "kind",
             kAlarmKindNames, alarms_raised_);
  w.Family("gatewarden_alarms_suppressed_total", "counter",
           "GA alarms not raised because the pair's previous alarm was too recent.");
  w.Sample("gatewarden_alarms_suppressed_total", "", alarms_suppressed_.load(kRelaxed));
  w.Family("gatewarden_alarms_muted_total", "counter",
           "GA alarms not raised because a maintenance mute covered the pair.");
  w.Sample("gatewarden_alarms_muted_total", "", alarms_muted_.load(kRelaxed));
  w.Counters("gatewarden_alarm_sends_total", "Sends to the robot, by result.", "result",
             kSendResultNames, alarm_sends_);
  w.Family("gatewarden_alarm_texts_dropped_total", "counter",
           "Alarm texts lost: the queue was full or the robot refused them for good.");
  w.Sample("gatewarden_alarm_texts_dropped_total", "", alarm_texts_dropped_.load(kRelaxed));
  w.Family("gatewarden_alarm_queue_length", "gauge", "Alarm texts waiting to be sent.");
  w.Sample("gatewarden_alarm_queue_length", "", alarm_queue_length_.load(kRelaxed));

  if (!urls.empty()) {
    w.Family("gatewarden_alertmanager_posts_total", "counter",
             "Posts of the current alerts to each Alertmanager URL, by result.");
    for (const UrlCopy& u : urls) {
      w.Sample("gatewarden_alertmanager_posts_total", Label("url", u.url) + ",result=\"ok\"", u.ok);
      w.Sample("gatewarden_alertmanager_posts_total", Label("url", u.url) + ",result=\"failed\"",
               u.failed);
    }
  }

  w.Counters("gatewarden_port_usage_checks_total", "Port usage checks, by result.", "result",
             kCheckResultNames, port_usage_checks_);
  w.Family("gatewarden_port_usage_clusters_over_threshold", "gauge",
           "Clusters over the port usage threshold at the last successful check.");
  w.Sample("gatewarden_port_usage_clusters_over_threshold", "",
           port_usage_clusters_over_.load(kRelaxed));
  w.Family("gatewarden_port_usage_last_success_timestamp_seconds", "gauge",
           "Time of the last successful port usage check, Unix seconds; 0: none yet.");
  w.Sample("gatewarden_port_usage_last_success_timestamp_seconds", "",
           port_usage_last_success_.load(kRelaxed));

  w.Family("gatewarden_log_write_failures_total", "counter",
           "Log lines that could not be written to the log file.");
  // The rotating writer counts lines and not failed calls: a lost write of three lines is counted
  // three times, and one without a newline once.
  w.Sample("gatewarden_log_write_failures_total", "", log_write_failures_.load(kRelaxed));
  return out;
}

// The first call builds the registry, and the language makes that happen once even when threads
// race to it.
Registry& Global() {
  static Registry* registry = new Registry();  // never destroyed: threads may update it at exit
  return *registry;
}

}  // namespace gw::metrics
