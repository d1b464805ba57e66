// The table of the daemon's configuration keys: one row per key with the member of Config it
// fills, its default and what a change of it affects. Decoding, the defaults, the reload's "keys
// changed" and the services a reload rebuilds all loop over it, so a new key is one row here and
// one member of Config. The table is constant; everything here is safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"

namespace gw {

// What a change of a key affects, as bits of an AffectsMask.
enum Affects : unsigned {
  kAffectsRobotSender = 1u << 0,  // the paced robot sender is made anew
  kAffectsAlertOutput = 1u << 1,  // the Alertmanager output is made anew
  kAffectsDatabase = 1u << 2,     // the database connection is opened anew
  kAffectsPortMonitor = 1u << 3,  // the port usage monitor is made anew
  kAffectsGaMonitor = 1u << 4,    // the GA monitor takes new settings
  kAffectsLog = 1u << 5,          // the logger is reconfigured
  kAffectsMetrics = 1u << 6,      // the metrics endpoint is bound anew
  kAffectsState = 1u << 7,        // the state directory is checked and used anew
};
using AffectsMask = unsigned;

// How a key's default comes in.
enum class DefaultRule {
  kNone,             // none: an absent key leaves the zero value
  kBeforeDecoding,   // the member starts with it; the file may set any value, 0 included
  kWhenZero,         // 0 or the empty text (an absent or null key) takes it after decoding
  kWhenNotPositive,  // 0 or less takes it after decoding
};

struct ConfigKey {
  std::string_view name;  // the JSON key, matched ignoring ASCII letter case
  std::variant<std::string Config::*, int64_t Config::*, bool Config::*,
               std::vector<std::string> Config::*, std::vector<GaAddrInfo> Config::*>
      member;
  DefaultRule rule;
  std::variant<std::monostate, int64_t, bool, std::string_view> def;
  AffectsMask affects;
};

// Every key of the configuration file, in the order of Config's members.
std::span<const ConfigKey> ConfigKeys();

// The keys of a GA entry ("name", "switch", "up_addr", "off_addr").
std::span<const std::string_view> GaEntryKeyNames();

// Fills the kWhenZero and kWhenNotPositive defaults of the table into *config: those of the keys
// that affect the GA monitor when ga_monitor_keys, of the others when not (the GA defaults are
// filled only once the GA entries passed their checks).
void ApplyKeyDefaults(Config* config, bool ga_monitor_keys);

// The names of the keys whose values differ between a and b, in table order (never the values:
// some are secrets).
std::vector<std::string> ChangedKeys(const Config& a, const Config& b);

// What a change of the named keys affects; names not in the table add nothing.
AffectsMask AffectedBy(std::span<const std::string> keys);

// `unknown key "<key>"` (the key as Printable shows it), then ` (did you mean "<known>"?)` when a
// name of known is within an edit distance of two ignoring ASCII letter case (the closest, the
// first of equals).
std::string UnknownKeyText(std::string_view key, std::span<const std::string_view> known);

// The names of the top-level keys, for UnknownKeyText.
std::vector<std::string_view> ConfigKeyNames();

}  // namespace gw
