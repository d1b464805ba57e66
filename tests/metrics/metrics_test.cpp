// The metrics registry's text.
#include "metrics/metrics.h"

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

bool HasLine(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(MetricsRegistry, PairSeriesHistogramAndEscapedLabels) {
  Registry r;
  r.SetBuildInfo("1.2.3", "abc1234");
  PairSeries* odd = r.Pair("a\"b\\c\nd", "127.0.0.1:1", "[::1]:2");
  EXPECT_EQ(r.Pair("a\"b\\c\nd", "127.0.0.1:1", "[::1]:2"), odd);  // one series per pair
  PairSeries* plain = r.Pair("plain", "10.0.0.1:1", "10.0.0.2:2");
  odd->ObserveProbe(0.0005, 0, true, 0);  // first bucket
  odd->ObserveProbe(0.001, 0, true, 0);   // on the bound: still the first bucket
  odd->ObserveProbe(0.3, 7, false, 1);    // 0.5
  odd->ObserveProbe(9, 1, false, 2);      // above the last bound: +Inf only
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
  const std::string text = r.Render();

  EXPECT_EQ(PromtoolProblems(text), "") << text;
  const std::string odd_labels = R"(name="a\"b\\c\nd",up="127.0.0.1:1",off="[::1]:2")";
  for (const std::string& line : std::vector<std::string>{
           "gatewarden_build_info{version=\"1.2.3\",revision=\"abc1234\"} 1",
           "gatewarden_probes_total{" + odd_labels + ",result=\"success\"} 2",
           "gatewarden_probes_total{" + odd_labels + ",result=\"failure\"} 2",
           "gatewarden_probe_duration_seconds_bucket{" + odd_labels + ",le=\"0.001\"} 2",
           "gatewarden_probe_duration_seconds_bucket{" + odd_labels + ",le=\"0.25\"} 2",
           "gatewarden_probe_duration_seconds_bucket{" + odd_labels + ",le=\"0.5\"} 3",
           "gatewarden_probe_duration_seconds_bucket{" + odd_labels + ",le=\"5\"} 3",
           "gatewarden_probe_duration_seconds_bucket{" + odd_labels + ",le=\"+Inf\"} 4",
           "gatewarden_probe_duration_seconds_count{" + odd_labels + "} 4",
           "gatewarden_pair_up{" + odd_labels + "} 0",
           "gatewarden_pair_consecutive_failures{" + odd_labels + "} 2",
           "gatewarden_probe_last_status{" + odd_labels + "} 1",
           "gatewarden_probes_total{name=\"plain\",up=\"10.0.0.1:1\",off=\"10.0.0.2:2\","
           "result=\"success\"} 0",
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
      std::regex("\ngatewarden_probe_duration_seconds_sum\\{name=\"a[^\n]*\\} 9\\.30(15|14999)")))
      << text;
  // A pair not probed yet has counters and a histogram, but no state.
  EXPECT_EQ(text.find("gatewarden_pair_up{name=\"plain\""), std::string::npos);
  (void)plain;
}

TEST(MetricsRegistry, EmptyRegistryIsValid) {
  Registry r;
  const std::string text = r.Render();
  EXPECT_EQ(PromtoolProblems(text), "") << text;
  EXPECT_EQ(text.find("gatewarden_probes_total"), std::string::npos);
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
