// The one path by which a pair's events go out. Deliver does, in the same order for every kind of
// event: the mute, the suppression gate, the metric, the log entry, the alert output, and the
// robot text (or, within a pass with the alarm digest, the item held for the grouped text). What
// differs between the kinds (alert name, severity, metric kind, the log entry's `alarm` value,
// its gate) is one row of a table in ga_delivery.cpp; the texts are ga_alarm_text.h's.
//
// A mute applies to every output: a muted pair's decisions are logged and counted as muted, send
// nothing, leave the gates as they were, and the alerts it had firing are resolved.
//
// Ownership: holds the outputs and the clock, no pair. Thread-safety: for the monitor's thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "alarm/alertmanager.h"
#include "monitor/ga_alarm_text.h"
#include "monitor/ga_pair.h"
#include "monitor/ga_settings.h"
#include "monitor/mutes.h"
#include "monitor/pair_state.h"
#include "utils/clock.h"

namespace gw {

// Where a monitor's alarms go: robot texts, and alerts (none: no alert output).
struct GaOutputs {
  std::function<void(std::string)> texts;
  AlertFunc alerts;
};

// One kind's row of the table (ga_delivery.cpp).
struct DeliveryKind;

class PairDelivery {
 public:
  PairDelivery(GaOutputs outputs, Clock& clock) : out_(std::move(outputs)), clock_(clock) {}

  // Delivers one event of the pair under settings s. mute: the mute in force for the pair, if
  // any. hold: where a text that can be grouped goes instead of the robot (none: sent at once).
  void Deliver(GaPair& pair, PairEvent event, const GaSettings& s, const Mute* mute,
               std::vector<PairAlarmItem>* hold);

  // Hands a text to the robot sender as it is (a grouped text).
  void Text(std::string text) { out_.texts(std::move(text)); }

  // Resolves every alert of the pair that is firing (its mute came into force, or it is no longer
  // monitored).
  void ResolveAll(GaPair& pair);

 private:
  // Reports the kind's alert of the pair as firing (with its annotations) or resolved, when that
  // changes what the output holds.
  void Report(GaPair& pair, const DeliveryKind& kind, bool firing, const GaSettings& s,
              const PairEvent& event);

  GaOutputs out_;
  Clock& clock_;
};

// A failure's reason as the node or the dial gave it: the error text without the request id in
// brackets that opens it, so that the failures of one cause read the same.
std::string_view FailureReason(std::string_view error);

}  // namespace gw
