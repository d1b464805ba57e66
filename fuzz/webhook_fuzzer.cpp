// Arbitrary bytes as a webhook body: parsing must never crash, and every payload it accepts gives
// a text within the robot's limit that starts with its status line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "alarm/alarm_text.h"
#include "ding_relay/notification_texts.h"
#include "ding_relay/relay_config.h"
#include "ding_relay/webhook_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto n = gw::ParseWebhookPayload(text)) {
    for (const std::string& out : gw::NotificationTexts(*n)) {
      if (out.size() > gw::kMaxAlarmBytes) std::abort();
      if (!out.starts_with(n->firing ? "[FIRING:" : "[RESOLVED:")) std::abort();
    }
  }
  // The relay's configuration is outside input of the same kind.
  if (auto config = gw::DecodeRelayConfig(text)) (void)gw::CheckRelayConfig(&*config);
  return 0;
}
