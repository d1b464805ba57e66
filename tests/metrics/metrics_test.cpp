// The metrics registry's text.
#include "metrics/metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "support/process.h"
#include "support/temp_dir.h"

namespace gw::metrics {
namespace {

using gw::testing::RunProcess;
using gw::testing::TempDir;

// promtool's verdict on the text: "" when clean, else its output.
std::string PromtoolProblems(const std::string& text) {
  TempDir dir;
  dir.Write("metrics.txt", text);
  auto r =
      RunProcess({"sh", "-c", "promtool check metrics < " + (dir.path() / "metrics.txt").string()});
  if (r.status == 0 && r.out.empty() && r.err.empty()) return "";
  return fmt::format("status {}: {}{}", r.status, r.out, r.err);
}

// A descriptor held open for the length of a test.
struct UniqueFdForTest {
  UniqueFdForTest() : fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}
  ~UniqueFdForTest() { ::close(fd); }
  int fd;
};

bool HasLine(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(MetricsRegistry, PairSeriesNodeHistogramAndEscapedLabels) {
  Registry r;
  r.SetBuildInfo("1.2.3", "abc1234");
  r.AddPortUsageMonitor();
  PairSeries* odd = r.Pair("a\"b\\c\nd", "127.0.0.1:1", "[::1]:2");
  EXPECT_EQ(r.Pair("a\"b\\c\nd", "127.0.0.1:1", "[::1]:2"), odd);  // one series per pair
  PairSeries* plain = r.Pair("plain", "10.0.0.1:1", "10.0.0.2:2");
  // Another pair of the first node: its healthy probes go into the same histogram.
  PairSeries* sibling = r.Pair("sibling", "127.0.0.1:1", "10.0.0.3:3");
  odd->ObserveProbe(0.0005, 0, true, 0);  // first bucket
  odd->ObserveProbe(0.001, 0, true, 0);   // on the bound: still the first bucket
  odd->ObserveProbe(0.3, 7, false, 1);    // failures stay out of the histogram
  odd->ObserveProbe(9, 1, false, 2);
  sibling->ObserveProbe(0.3, 0, true, 0);  // 0.5
  sibling->ObserveProbe(9, 0, true, 0);    // above the last bound: +Inf only
  r.CountAlarmRaised(AlarmKind::kGa);
  r.CountAlarmRaised(AlarmKind::kLostTexts);
  r.CountAlarmRaised(AlarmKind::kSlow);
  r.CountAlarmRaised(AlarmKind::kFlap);
  r.CountAlarmRaised(AlarmKind::kFlap);
  r.CountAlarmSuppressed();
  r.CountAlarmSend(SendResult::kThrottled);
  r.CountAlarmTextDropped();
  r.SetAlarmQueueLength(4);
  r.CountPortUsageCheck(true, 3, 1700000000.5);
  r.CountPortUsageCheck(false, 0, 0);  // keeps the last success's figures
  r.CountLogWriteFailure();
  r.SetGaAlarmTime(3);
  r.ObservePass(0.25, 1700000001);
  r.ObservePass(1.5, 1700000002.5);
  const std::string text = r.Render();

  EXPECT_EQ(PromtoolProblems(text), "") << text;
  const std::string odd_labels = R"(name="a\"b\\c\nd",up="127.0.0.1:1",off="[::1]:2")";
  const std::string node = R"(up="127.0.0.1:1")";
  for (const std::string& line : std::vector<std::string>{
           "gatewarden_build_info{version=\"1.2.3\",revision=\"abc1234\"} 1",
           "gatewarden_probes_total{" + odd_labels + ",result=\"ok\"} 2",
           "gatewarden_probes_total{" + odd_labels + ",result=\"failed\"} 2",
           "gatewarden_probe_duration_seconds_bucket{" + node + ",le=\"0.001\"} 2",
           "gatewarden_probe_duration_seconds_bucket{" + node + ",le=\"0.25\"} 2",
           "gatewarden_probe_duration_seconds_bucket{" + node + ",le=\"0.5\"} 3",
           "gatewarden_probe_duration_seconds_bucket{" + node + ",le=\"5\"} 3",
           "gatewarden_probe_duration_seconds_bucket{" + node + ",le=\"+Inf\"} 4",
           "gatewarden_probe_duration_seconds_count{" + node + "} 4",
           // A node none of whose probes was healthy yet has a histogram of zeros.
           "gatewarden_probe_duration_seconds_count{up=\"10.0.0.1:1\"} 0",
           "gatewarden_pair_up{" + odd_labels + "} 0",
           "gatewarden_pair_consecutive_failures{" + odd_labels + "} 2",
           "gatewarden_probe_last_status{" + odd_labels + "} 1",
           "gatewarden_probes_total{name=\"plain\",up=\"10.0.0.1:1\",off=\"10.0.0.2:2\","
           "result=\"ok\"} 0",
           "gatewarden_passes_total 2",
           "gatewarden_config_ga_alarm_time 3",
           "gatewarden_last_pass_duration_seconds 1.5",
           "gatewarden_last_pass_end_timestamp_seconds 1700000002.5",
           "gatewarden_alarms_raised_total{kind=\"ga\"} 1",
           "gatewarden_alarms_raised_total{kind=\"port_usage\"} 0",
           "gatewarden_alarms_raised_total{kind=\"lost_texts\"} 1",
           "gatewarden_alarms_raised_total{kind=\"slow\"} 1",
           "gatewarden_alarms_raised_total{kind=\"flap\"} 2",
           "gatewarden_alarms_suppressed_total 1",
           "gatewarden_alarm_sends_total{result=\"throttled\"} 1",
           "gatewarden_alarm_sends_total{result=\"ok\"} 0",
           "gatewarden_alarm_texts_dropped_total 1",
           "gatewarden_alarm_queue_length 4",
           "gatewarden_port_usage_checks_total{result=\"ok\"} 1",
           "gatewarden_port_usage_checks_total{result=\"failed\"} 1",
           "gatewarden_port_usage_clusters_over_threshold 3",
           "gatewarden_port_usage_last_success_timestamp_seconds 1700000000.5",
           "gatewarden_log_write_failures_total 1",
       }) {
    EXPECT_TRUE(HasLine(text, line)) << line << "\n---\n" << text;
  }
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(
          "\ngatewarden_probe_duration_seconds_sum\\{up=\"127.0.0.1:1\"\\} 9\\.30(15|14999)")))
      << text;
  // No pair's own histogram by default, and no outcome words of old.
  EXPECT_EQ(text.find("gatewarden_probe_duration_seconds_count{name="), std::string::npos) << text;
  EXPECT_EQ(text.find("result=\"success\""), std::string::npos);
  EXPECT_EQ(text.find("result=\"failure\""), std::string::npos);
  // A pair not probed yet has counters, but no state.
  EXPECT_EQ(text.find("gatewarden_pair_up{name=\"plain\""), std::string::npos);
  (void)plain;
}

// With the opt-in each pair has a histogram of its own, counted from then on; switched back, the
// node's histogram is shown again with what it held.
TEST(MetricsRegistry, PairHistogramsOnRequest) {
  Registry r;
  PairSeries* a = r.Pair("a", "127.0.0.1:1", "10.0.0.2:2");
  PairSeries* b = r.Pair("b", "127.0.0.1:1", "10.0.0.3:3");
  a->ObserveProbe(0.01, 0, true, 0);
  r.SetPairHistograms(true);
  a->ObserveProbe(0.02, 0, true, 0);
  b->ObserveProbe(0.02, 0, true, 0);
  b->ObserveProbe(0.02, 0, true, 0);
  PairSeries* c = r.Pair("c", "127.0.0.1:9", "10.0.0.3:3");  // made while the opt-in holds
  c->ObserveProbe(0.02, 0, true, 0);
  std::string text = r.Render();
  EXPECT_EQ(PromtoolProblems(text), "") << text;
  for (
      const std::string& line : std::vector<std::string>{
          R"(gatewarden_probe_duration_seconds_count{name="a",up="127.0.0.1:1",off="10.0.0.2:2"} 1)",
          R"(gatewarden_probe_duration_seconds_count{name="b",up="127.0.0.1:1",off="10.0.0.3:3"} 2)",
          R"(gatewarden_probe_duration_seconds_count{name="c",up="127.0.0.1:9",off="10.0.0.3:3"} 1)",
      }) {
    EXPECT_TRUE(HasLine(text, line)) << line << "\n---\n" << text;
  }
  EXPECT_EQ(text.find("gatewarden_probe_duration_seconds_count{up="), std::string::npos) << text;
  r.SetPairHistograms(false);
  a->ObserveProbe(0.02, 0, true, 0);
  text = r.Render();
  EXPECT_EQ(PromtoolProblems(text), "") << text;
  EXPECT_TRUE(HasLine(text, R"(gatewarden_probe_duration_seconds_count{up="127.0.0.1:1"} 2)"))
      << text;
  EXPECT_TRUE(HasLine(text, R"(gatewarden_probe_duration_seconds_count{up="127.0.0.1:9"} 0)"))
      << text;
}

TEST(MetricsRegistry, EmptyRegistryIsValid) {
  Registry r;
  const std::string text = r.Render();
  EXPECT_EQ(PromtoolProblems(text), "") << text;
  EXPECT_EQ(text.find("gatewarden_probes_total"), std::string::npos);
  // No port usage monitor, no port usage series; no pass yet, no figures of the last one.
  EXPECT_EQ(text.find("gatewarden_port_usage"), std::string::npos) << text;
  EXPECT_EQ(text.find("gatewarden_last_pass"), std::string::npos) << text;
  EXPECT_TRUE(HasLine(text, "gatewarden_passes_total 0")) << text;
}

// The process families, from this test's own process.
TEST(MetricsRegistry, ProcessFamilies) {
  const std::string text = Registry().Render();
  auto value = [&](const std::string& name) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("\n" + name + " ([^\n]+)\n"))) return -1.0;
    return std::stod(m[1]);
  };
  EXPECT_GE(value("process_cpu_seconds_total"), 0) << text;
  EXPECT_GT(value("process_resident_memory_bytes"), 1e6) << text;
  EXPECT_GT(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
  EXPECT_GE(value("process_open_fds"), 3) << text;  // at least the standard three
  EXPECT_GE(value("process_max_fds"), value("process_open_fds")) << text;
  // Started within the last day, and not in the future.
  const double now = static_cast<double>(::time(nullptr));
  EXPECT_GT(value("process_start_time_seconds"), now - 86400) << text;
  EXPECT_LE(value("process_start_time_seconds"), now + 1) << text;
  // A descriptor opened here is counted.
  const double before = value("process_open_fds");
  UniqueFdForTest extra;
  std::smatch m;
  const std::string after = Registry().Render();
  ASSERT_TRUE(std::regex_search(after, m, std::regex("\nprocess_open_fds ([^\n]+)\n")));
  EXPECT_EQ(std::stod(m[1]), before + 1);
}

// A pair a reload removed leaves the exposition; configured again, it comes back. The reload and
// mute figures render as gauges and a counter.
TEST(MetricsRegistry, RemovedPairsLeaveAndReloadFigures) {
  Registry r;
  PairSeries* gone = r.Pair("gone", "10.0.0.1:1", "10.0.0.2:2");
  gone->ObserveProbe(0.01, 0, true, 0);
  r.Pair("kept", "10.0.0.3:1", "10.0.0.2:2")->ObserveProbe(0.01, 0, true, 0);
  r.RemovePair(gone);
  r.CountAlarmMuted();
  r.SetReloadResult(true, 1700000000);
  r.SetReloadResult(false, 0);  // a rejected reload keeps the time of the last success
  std::string text = r.Render();
  EXPECT_EQ(PromtoolProblems(text), "") << text;
  EXPECT_EQ(text.find("name=\"gone\""), std::string::npos) << text;
  EXPECT_NE(text.find("name=\"kept\""), std::string::npos);
  EXPECT_NE(text.find("\ngatewarden_alarms_muted_total 1\n"), std::string::npos);
  EXPECT_NE(text.find("\ngatewarden_config_last_reload_successful 0\n"), std::string::npos);
  EXPECT_NE(text.find("\ngatewarden_config_last_reload_success_timestamp_seconds 1700000000\n"),
            std::string::npos);
  EXPECT_EQ(r.Pair("gone", "10.0.0.1:1", "10.0.0.2:2"), gone);
  EXPECT_NE(r.Render().find("name=\"gone\""), std::string::npos);
}

}  // namespace
}  // namespace gw::metrics
