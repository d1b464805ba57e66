/*
 * Collects the daemon's counters and gauges and renders them as Prometheus text exposition.
 * Callers obtain long-lived series pointers from the registry and update them through atomics,
 * without its mutex; the mutex guards the lists of pairs, nodes and URLs, the build strings and
 * the histogram mode. A scrape holds that mutex while it walks the lists, then reads the remaining
 * atomics without it. The result is therefore not one instant's snapshot, but where one value
 * announces others, a release store paired with an acquire load keeps them in order.
 */
#include "metrics/metrics.h"

#include <fmt/format.h>

#include <iterator>
#include <type_traits>
#include <vector>

#include "metrics/process_metrics.h"

namespace gw::metrics {

namespace {

// Enough for figures that stand alone: an update is never lost, though a reader may see two
// figures in either order. Stores that publish other data name release explicitly instead.
constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

// Names are matched to counters by position, so the order must follow the indexes used for
// alarms_raised_. A missing name would still compile and give an empty label, because the rest of
// the array is value-initialised.
constexpr std::array<std::string_view, kAlarmKinds> kAlarmKindNames = {
    "ga", "port_usage", "notice", "recovery", "lost_texts", "slow", "flap"};
constexpr std::array<std::string_view, kSendResults> kSendResultNames = {"ok", "failed",
                                                                         "throttled"};
// Position 0 is ok and 1 is failed, matching the index CountPortUsageCheck picks.
constexpr std::array<std::string_view, 2> kCheckResultNames = {"ok", "failed"};

// Shortest text that reads back as the same double; whole numbers without a fraction.
std::string Number(double v) { return fmt::format("{}", v); }

// Only the value is escaped, so name must already be a valid label name. Pairs and nodes are also
// looked up by this rendered text; changing the format changes their keys.
std::string Label(std::string_view name, std::string_view value) {
  return fmt::format("{}=\"{}\"", name, EscapeLabelValue(value));
}

// Appends to a string it does not own, which must outlive it. Several writers may work on the same
// string in turn, since they hold no position of their own.
class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}

  // Call once per family, before its samples: the text format wants a family's lines together
  // under a single heading. The help text is written unescaped, so it must hold no line break or
  // backslash.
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
    // Zero counts are written too, so a series exists before its first event and a rate over it
    // sees the first increase.
    for (size_t i = 0; i < N; ++i) Sample(name, Label(label, values[i]), counts[i].load(kRelaxed));
  }

 private:
  std::string* out_;
};

}  // namespace

// Works in one pass over the input, so the backslashes it adds are not escaped again: the three
// characters a"b become the four a\"b. The reserve is a lower bound, and the string grows when
// something is escaped.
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

// Finds the first bound not below the value; bounds are inclusive. With bounds 0.1 and 0.5, both
// 0.3 and 0.5 land in slot 1, and 0.7 goes to slot 2, past the last bound. Slots hold separate
// counts, which are summed up only when rendered.
void DurationHistogram::Observe(double seconds) {
  size_t bucket = 0;
  while (bucket < kProbeBuckets.size() && seconds > kProbeBuckets[bucket]) ++bucket;
  buckets_[bucket].fetch_add(1, kRelaxed);
  sum_.fetch_add(seconds, kRelaxed);
}

void PairSeries::ObserveProbe(double seconds, int status, bool healthy,
                              int64_t consecutive_failures) {
  (healthy ? ok_ : failed_).fetch_add(1, kRelaxed);
  // A failure's duration is its time-out or its refusal, not the path's latency: it is counted by
  // status instead.
  if (healthy) histogram_.load(std::memory_order_acquire)->Observe(seconds);
  up_value_.store(healthy ? 1 : 0, kRelaxed);
  consecutive_failures_.store(consecutive_failures, kRelaxed);
  last_status_.store(status, kRelaxed);
  // Stored last, with release: a scrape that sees the flag also sees the three gauges of at least
  // the first probe, not their initial values.
  probed_.store(true, std::memory_order_release);
}

// Asking again for the same three values returns the same series, and revives a retired one with
// its counts intact, so its counters do not restart from zero. The pointer is used without the
// lock, so pairs_ must never move or erase its elements.
PairSeries* Registry::Pair(std::string_view name, std::string_view up, std::string_view off) {
  std::string labels = Label("name", name) + "," + Label("up", up) + "," + Label("off", off);
  std::lock_guard lock(mu_);
  if (auto it = pair_index_.find(labels); it != pair_index_.end()) {
    it->second->retired_ = false;
    return it->second;
  }
  std::string node_labels = Label("up", up);
  size_t index;
  if (auto found = node_index_.find(node_labels); found != node_index_.end()) {
    index = found->second;
  } else {
    index = nodes_.size();
    const NodeHistogram& made = nodes_.emplace_back(std::move(node_labels));
    // Takes the key from the stored node, since node_labels has been moved from.
    node_index_.emplace(made.labels, index);
  }
  PairSeries& p = pairs_.emplace_back(std::move(labels));
  // Set in both histogram modes, because SetPairHistograms needs it to point the pair back at its
  // node.
  p.node_ = index;
  if (per_pair_histograms_) p.own_ = std::make_unique<DurationHistogram>();
  p.histogram_.store(per_pair_histograms_ ? p.own_.get() : &nodes_[index].histogram,
                     std::memory_order_release);
  pair_index_.emplace(p.labels_, &p);
  return &p;
}

// Redirects later probes while others may be running. A pair's own histogram is kept when the mode
// is switched off: a probe that has already loaded the old pointer still writes to a live object,
// and switching back on resumes the earlier counts.
void Registry::SetPairHistograms(bool per_pair) {
  std::lock_guard lock(mu_);
  if (per_pair == per_pair_histograms_) return;
  per_pair_histograms_ = per_pair;
  for (PairSeries& p : pairs_) {
    if (per_pair && !p.own_) p.own_ = std::make_unique<DurationHistogram>();
    p.histogram_.store(per_pair ? p.own_.get() : &nodes_[p.node_].histogram,
                       std::memory_order_release);
  }
}

AlertmanagerSeries* Registry::AlertmanagerUrl(std::string_view url) {
  std::lock_guard lock(mu_);
  for (AlertmanagerSeries& a : alertmanagers_) {
    if (a.url_ == url) return &a;
  }
  return &alertmanagers_.emplace_back(std::string(url));
}

// Only hides the series from the output. A probe still in flight may go on updating it through its
// pointer, and Pair can bring it back. The argument must not be null.
void Registry::RemovePair(PairSeries* series) {
  std::lock_guard lock(mu_);
  series->retired_ = true;
}

void Registry::SetBuildInfo(std::string version, std::string revision) {
  std::lock_guard lock(mu_);
  version_ = std::move(version);
  revision_ = std::move(revision);
}

void Registry::ObservePass(double seconds, double end_unix_seconds) {
  last_pass_seconds_.store(seconds, kRelaxed);
  last_pass_end_.store(end_unix_seconds, kRelaxed);
  // Incremented last so that a scrape that reads a count above zero also finds a duration and end
  // time stored.
  passes_.fetch_add(1, std::memory_order_release);
}

void Registry::CountPortUsageCheck(bool ok, int64_t clusters_over, double unix_seconds) {
  port_usage_checks_[ok ? 0 : 1].fetch_add(1, kRelaxed);
  // A failed check leaves the cluster count and success time as they were, so they keep describing
  // the last check that worked.
  if (!ok) return;
  port_usage_clusters_over_.store(clusters_over, kRelaxed);
  port_usage_last_success_.store(unix_seconds, kRelaxed);
}

namespace {

// One histogram's lines; labels already rendered, never empty.
void HistogramLines(Writer& w, std::string_view labels, const DurationHistogram& h) {
  uint64_t cumulative = 0;
  std::string with_le;
  for (size_t i = 0; i < h.Buckets().size(); ++i) {
    // Turns separate counts into the running totals the format requires: slots of 2, 3 and 1 are
    // written as 2, 5 and 6.
    cumulative += h.Buckets()[i].load(kRelaxed);
    with_le.assign(labels).append(",le=\"");
    with_le.append(i < kProbeBuckets.size() ? Number(kProbeBuckets[i]) : "+Inf").append("\"");
    w.Sample("gatewarden_probe_duration_seconds_bucket", with_le, cumulative);
  }
  w.Sample("gatewarden_probe_duration_seconds_sum", labels, h.Sum().load(kRelaxed));
  // Reuses the running total, so the count equals the +Inf bucket even while probes are being
  // recorded. The sum is a separate load and may be slightly ahead or behind.
  w.Sample("gatewarden_probe_duration_seconds_count", labels, cumulative);
}

}  // namespace

// The caller must hold mu_; locking it again here would deadlock, as Render already has it.
void Registry::RenderPairs(std::string* out) const {
  if (pairs_.empty()) return;
  Writer w(out);
  w.Family("gatewarden_probes_total", "counter", "GA probes of each up/off pair by result.");
  for (const PairSeries& p : pairs_) {
    if (p.retired_) continue;
    w.Sample("gatewarden_probes_total", p.labels_ + ",result=\"ok\"", p.ok_.load(kRelaxed));
    w.Sample("gatewarden_probes_total", p.labels_ + ",result=\"failed\"", p.failed_.load(kRelaxed));
  }
  w.Family("gatewarden_probe_duration_seconds", "histogram",
           per_pair_histograms_ ? "Duration of the healthy GA probes of each up/off pair."
                                : "Duration of the healthy GA probes of each node (up address).");
  if (per_pair_histograms_) {
    for (const PairSeries& p : pairs_) {
      // own_ is set for every pair in this mode, by Pair for new ones and by SetPairHistograms for
      // those that existed before.
      if (!p.retired_) HistogramLines(w, p.labels_, *p.own_);
    }
  } else {
    // A node is shown while at least one of its pairs is active. Its histogram still includes what
    // its retired pairs recorded.
    std::vector<bool> shown(nodes_.size());
    for (const PairSeries& p : pairs_) {
      if (!p.retired_) shown[p.node_] = true;
    }
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (shown[i]) HistogramLines(w, nodes_[i].labels, nodes_[i].histogram);
    }
  }
  // The state after the last probe; pairs not probed yet have none.
  auto state = [&](std::string_view name, std::string_view type, std::string_view help,
                   auto value) {
    w.Family(name, type, help);
    for (const PairSeries& p : pairs_) {
      if (!p.retired_ && p.probed_.load(std::memory_order_acquire)) {
        w.Sample(name, p.labels_, value(p));
      }
    }
  };
  state("gatewarden_pair_up", "gauge", "1 after a healthy probe of the pair, 0 after a failed one.",
        [](const PairSeries& p) { return p.up_value_.load(kRelaxed); });
  state("gatewarden_pair_consecutive_failures", "gauge",
        "Failed probes of the pair since its last healthy one.",
        [](const PairSeries& p) { return p.consecutive_failures_.load(kRelaxed); });
  state("gatewarden_probe_last_status", "gauge",
        "Status of the pair's last probe: 0 healthy, 1 dial, 6 write, 7 read, or the node's code.",
        [](const PairSeries& p) { return p.last_status_.load(kRelaxed); });
}

std::string Registry::Render() const {
  std::string out;
  Writer w(&out);
  {
    // Held only for the lists and strings; everything after this block is read from atomics, so
    // registering a pair does not wait for the rest of the scrape.
    std::lock_guard lock(mu_);
    // About 100 bytes a line: one allocation for the whole text instead of a run of doublings.
    out.reserve(4096 + pairs_.size() * 5 * 110 +
                (per_pair_histograms_ ? pairs_.size() : nodes_.size()) * 14 * 90);
    w.Family("gatewarden_build_info", "gauge", "Version and revision of the running daemon.");
    w.Sample("gatewarden_build_info",
             Label("version", version_) + "," + Label("revision", revision_), 1);
    RenderPairs(&out);
    if (!alertmanagers_.empty()) {
      w.Family("gatewarden_alertmanager_posts_total", "counter",
               "Posts of the current alerts to each Alertmanager URL, by result.");
      for (const AlertmanagerSeries& a : alertmanagers_) {
        const std::string url = Label("url", a.url_);
        w.Sample("gatewarden_alertmanager_posts_total", url + ",result=\"ok\"",
                 a.ok_.load(kRelaxed));
        w.Sample("gatewarden_alertmanager_posts_total", url + ",result=\"failed\"",
                 a.failed_.load(kRelaxed));
      }
    }
  }
  w.Family("gatewarden_start_time_seconds", "gauge", "Start time of the daemon, Unix seconds.");
  w.Sample("gatewarden_start_time_seconds", "", start_time_.load(kRelaxed));
  w.Family("gatewarden_config_last_reload_successful", "gauge",
           "1 when the last reload of the configuration was applied, 0 when it was rejected.");
  w.Sample("gatewarden_config_last_reload_successful", "", reload_ok_.load(kRelaxed));
  w.Family("gatewarden_config_last_reload_success_timestamp_seconds", "gauge",
           "Time the configuration was last loaded (start or reload), Unix seconds.");
  w.Sample("gatewarden_config_last_reload_success_timestamp_seconds", "",
           reload_success_time_.load(kRelaxed));

  w.Family("gatewarden_config_ga_alarm_time", "gauge",
           "ga_alarm_time: the consecutive failed probes of a pair that raise its alarm.");
  w.Sample("gatewarden_config_ga_alarm_time", "", ga_alarm_time_.load(kRelaxed));

  // Loaded once, so the printed count and the test below agree even if a pass ends in between.
  const uint64_t passes = passes_.load(std::memory_order_acquire);
  w.Family("gatewarden_passes_total", "counter", "Whole GA passes over every pair.");
  w.Sample("gatewarden_passes_total", "", passes);
  if (passes > 0) {
    w.Family("gatewarden_last_pass_duration_seconds", "gauge",
             "How long the last whole GA pass took, from its first probe to its last one's end.");
    w.Sample("gatewarden_last_pass_duration_seconds", "", last_pass_seconds_.load(kRelaxed));
    w.Family("gatewarden_last_pass_end_timestamp_seconds", "gauge",
             "When the last whole GA pass ended, Unix seconds.");
    w.Sample("gatewarden_last_pass_end_timestamp_seconds", "", last_pass_end_.load(kRelaxed));
  }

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

  // With no port usage monitor the families are left out altogether, rather than showing zeros
  // that look like results.
  if (port_usage_monitors_.load(kRelaxed) > 0) {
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
  }

  w.Family("gatewarden_log_write_failures_total", "counter",
           "Log lines that could not be written to the log file.");
  w.Sample("gatewarden_log_write_failures_total", "", log_write_failures_.load(kRelaxed));
  AppendProcessMetrics(&out);
  return out;
}

Registry& Global() {
  static Registry* registry = new Registry();  // never destroyed: threads may update it at exit
  return *registry;
}

}  // namespace gw::metrics
