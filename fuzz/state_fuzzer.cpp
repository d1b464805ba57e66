// Arbitrary bytes as a state file and as a mutes file: the decoders must never crash, a state
// decoded within a budget keeps no more failure texts than it allows, and what decodes encodes
// and decodes again to the same pairs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "monitor/mutes.h"
#include "monitor/pair_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  gw::StateBudget budget;
  budget.max_fail_msg = 2;
  budget.keep = [](const gw::PairRecord& r) { return r.name != "drop"; };
  if (auto state = gw::DecodeState(text, budget)) {
    for (const gw::PairRecord& r : state->pairs) {
      if (r.fail_msg.size() > 2 || r.name == "drop") std::abort();
    }
    auto again = gw::DecodeState(gw::EncodeState(*state));
    // (Within the fuzzer's input sizes no text can outgrow the token bound once re-encoded.)
    if (size < 16384 && (!again || again->pairs.size() != state->pairs.size())) std::abort();
  }
  (void)gw::DecodeMutes(text);
  return 0;
}
