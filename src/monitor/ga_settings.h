// What the GA monitor takes from the configuration besides its key and its pairs, as one value.
// The defaults are the configuration's (config/config.h); a value made by hand (tests) sets what
// it needs.
#pragma once

#include <cstdint>
#include <string>

#include "config/config.h"
#include "monitor/ga_pair.h"

namespace gw {

struct GaSettings {
  int64_t frequency = 0;         // seconds between passes; 0 or less: no pause
  int64_t alarm_time = 0;        // failures in a row (see RuleSettings)
  int64_t suppression_time = 0;  // minutes (see AlarmGate)
  int parallel = 1;              // probes of a pass in flight at once
  std::string local_ip;          // the chosen local address: every text's prefix
  std::string region;            // in the probe log lines
  bool recovery_notice = false;
  int64_t slow_ms = 0;
  int64_t flap_window = 0;
  int64_t flap_percent = kDefaultGaFlapPercent;
  bool alarm_digest = false;
  std::string state_dir;  // empty: no state file and no mutes

  RuleSettings rules() const { return {alarm_time, slow_ms, flap_window, flap_percent}; }
};

}  // namespace gw
