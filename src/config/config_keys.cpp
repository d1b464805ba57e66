/*
 * Describes the configuration keys in one table and answers questions from it: which defaults to
 * fill in, which keys differ between two records, and which parts of the daemon a set of keys
 * touches. Each row joins a key's name, its Config member, its default rule and its mask of
 * affected parts. ChangedKeys yields names that AffectedBy turns into a mask, so both depend on
 * the same spelling. UnknownKeyText stands apart and suggests the nearest name from a list its
 * caller passes in.
 */
#include "config/config_keys.h"

#include <fmt/format.h>

#include <algorithm>

#include "utils/printable.h"

namespace gw {
namespace {

using R = DefaultRule;
constexpr AffectsMask kRobot = kAffectsRobotSender;
constexpr AffectsMask kAlerts = kAffectsAlertOutput;
constexpr AffectsMask kGa = kAffectsGaMonitor;
constexpr AffectsMask kLog = kAffectsLog;

// One row per member of Config, in its order. local_ip is written in the log's default fields,
// named in robot texts, the GA monitor's log lines and the alerts' instance label; region in the
// log's default fields, the GA failure line and the alerts' labels.
constexpr ConfigKey kKeys[] = {
    {"access_token", &Config::access_token, R::kNone, {}, kRobot},
    {"secret", &Config::secret, R::kNone, {}, kRobot},
    {"alarm_member", &Config::alarm_member, R::kNone, {}, kRobot},
    {"sql_monitor_time", &Config::sql_monitor_time, R::kWhenZero, int64_t{60}, kAffectsPortMonitor},
    {"alarm_port_usage", &Config::alarm_port_usage, R::kWhenZero, int64_t{300},
     kAffectsPortMonitor},
    {"sql_conn", &Config::sql_conn, R::kNone, {}, kAffectsDatabase | kAffectsPortMonitor},
    {"log_level", &Config::log_level, R::kWhenZero, std::string_view("info"), kLog},
    {"log_path", &Config::log_path, R::kNone, {}, kLog},
    {"ga_addr", &Config::ga_addr, R::kNone, {}, kGa},
    {"ga_frequency", &Config::ga_frequency, R::kWhenZero, int64_t{60}, kGa},
    {"ga_alarm_time", &Config::ga_alarm_time, R::kWhenZero, int64_t{3}, kGa},
    {"ga_suppress_time", &Config::ga_suppress_time, R::kWhenZero, int64_t{10}, kGa},
    {"ga_parallel", &Config::ga_parallel, R::kWhenNotPositive, int64_t{1}, kGa},
    {"ga_slow_ms", &Config::ga_slow_ms, R::kNone, {}, kGa},
    {"ga_flap_window", &Config::ga_flap_window, R::kNone, {}, kGa},
    {"ga_flap_percent", &Config::ga_flap_percent, R::kBeforeDecoding, kDefaultGaFlapPercent, kGa},
    {"ga_secret", &Config::ga_secret, R::kNone, {}, kGa},
    {"region", &Config::region, R::kNone, {}, kLog | kGa | kAlerts},
    {"local_ip", &Config::local_ip, R::kNone, {}, kLog | kGa | kAlerts | kRobot},
    {"ding_endpoint", &Config::ding_endpoint, R::kWhenZero, kDefaultDingEndpoint, kRobot},
    {"ding_ca_file", &Config::ding_ca_file, R::kNone, {}, kRobot},
    {"ding_max_per_minute", &Config::ding_max_per_minute, R::kWhenZero, kDefaultDingMaxPerMinute,
     kRobot},
    {"alarm_drop_notice", &Config::alarm_drop_notice, R::kBeforeDecoding, true, kRobot},
    {"ga_recovery_notice", &Config::ga_recovery_notice, R::kNone, {}, kGa},
    {"alarm_digest", &Config::alarm_digest, R::kNone, {}, kRobot | kGa},
    {"metrics_listen", &Config::metrics_listen, R::kNone, {}, kAffectsMetrics},
    {"metrics_pair_histograms", &Config::metrics_pair_histograms, R::kNone, {}, kAffectsMetrics},
    {"alertmanager_urls", &Config::alertmanager_urls, R::kNone, {}, kAlerts},
    {"alertmanager_ca_file", &Config::alertmanager_ca_file, R::kNone, {}, kAlerts},
    {"state_dir", &Config::state_dir, R::kNone, {}, kAffectsState | kGa},
};

// These names must agree with the keys that config.cpp decodes inside a GA entry.
constexpr std::string_view kGaEntryKeys[] = {"name", "switch", "up_addr", "off_addr"};

// Changes ASCII letters only and does not depend on the locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The edit distance (insertions, deletions, substitutions) of a and b ignoring ASCII letter case,
// or more than limit as soon as it must be.
size_t EditDistanceFold(std::string_view a, std::string_view b, size_t limit) {
  // Each edit changes the length by one at most, so the difference in length is a lower bound of
  // the distance. The larger size comes first because unsigned subtraction would wrap.
  const size_t gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (gap > limit) return limit + 1;
  // One row of the distance table is enough: before step i it holds the distances from the first i
  // - 1 characters of a to each prefix of b.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Keeps the value up and to the left, which writing row[0] and later row[j] destroys.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      // Takes the cheapest of deleting from a, inserting from b, and replacing or keeping the
      // character. "regon" against "region" comes to 1, for the missing "i".
      row[j] = std::min(
          {row[j] + 1, row[j - 1] + 1, diagonal + (Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::span<const ConfigKey> ConfigKeys() { return kKeys; }

std::span<const std::string_view> GaEntryKeyNames() { return kGaEntryKeys; }

std::vector<std::string_view> ConfigKeyNames() {
  std::vector<std::string_view> names;
  for (const ConfigKey& k : kKeys) names.push_back(k.name);
  return names;
}

// Fills one of two groups per call: the keys that affect the GA monitor, or the rest. Both calls
// are needed to fill a whole record. With true, the affected keys are ga_frequency, ga_alarm_time,
// ga_suppress_time and ga_parallel.
void ApplyKeyDefaults(Config* c, bool ga_monitor_keys) {
  for (const ConfigKey& k : kKeys) {
    // A kBeforeDecoding default has to be in the record before the file is decoded. Applied here,
    // it could not be told from a false or 0 that the file set on purpose.
    if (k.rule != R::kWhenZero && k.rule != R::kWhenNotPositive) continue;
    if (((k.affects & kAffectsGaMonitor) != 0) != ga_monitor_keys) continue;
    std::visit(
        [&](auto member) {
          auto& value = c->*member;
          using V = std::decay_t<decltype(value)>;
          // The lambda is compiled for each member type, and if constexpr keeps only the branch
          // that fits. Members of other types are left alone.
          if constexpr (std::is_same_v<V, int64_t>) {
            // A negative number is replaced under kWhenNotPositive only: ga_parallel -4 becomes 1,
            // but ding_max_per_minute -1 stays.
            if (value == 0 || (k.rule == R::kWhenNotPositive && value < 0)) {
              // std::get throws when the row holds a default of another type, so an integer member
              // with a rule needs an int64_t default.
              value = std::get<int64_t>(k.def);
            }
          } else if constexpr (std::is_same_v<V, std::string>) {
            if (value.empty()) value = std::string(std::get<std::string_view>(k.def));
          }
        },
        k.member);
  }
}

std::vector<std::string> ChangedKeys(const Config& a, const Config& b) {
  std::vector<std::string> keys;
  for (const ConfigKey& k : kKeys) {
    // Lists are compared element by element, so a mere change of order counts as a change. The
    // result holds names in table order and no values, which keeps secrets out of it.
    const bool same = std::visit([&](auto member) { return a.*member == b.*member; }, k.member);
    if (!same) keys.emplace_back(k.name);
  }
  return keys;
}

AffectsMask AffectedBy(std::span<const std::string> keys) {
  AffectsMask mask = 0;
  for (const ConfigKey& k : kKeys) {
    // Joins the masks of all named keys: sql_conn alone gives the database and the port monitor.
    // The spelling must match exactly; a name without a row adds nothing, and no names give 0.
    if (std::ranges::find(keys, k.name) != keys.end()) mask |= k.affects;
  }
  return mask;
}

std::string UnknownKeyText(std::string_view key, std::span<const std::string_view> known) {
  constexpr size_t kClose = 2;
  std::string_view best;
  // Starts one above the limit, so a name more than two edits away can never be chosen.
  size_t best_distance = kClose + 1;
  for (std::string_view name : known) {
    const size_t d = EditDistanceFold(key, name, kClose);
    // The strict comparison lets the first of equally close names win, so the order of known
    // matters.
    if (d < best_distance) {
      best = name;
      best_distance = d;
    }
  }
  std::string text = "unknown key \"";
  // The key comes from the file, so it is made printable, with the quote passed along because the
  // text stands between quotes.
  AppendPrintable(&text, key, '"');
  text += '"';
  // "ga_freqency" is one edit from "ga_frequency" and gets the hint; with nothing within two edits
  // the text ends after the key.
  if (!best.empty()) text += fmt::format(" (did you mean \"{}\"?)", best);
  return text;
}

}  // namespace gw
