// Arbitrary bytes as a configuration file: decoding and the checks must never crash, and a
// decoded record must pass the checks without faults.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> unknown_keys;  // their texts, suggestions included, are made too
  auto config = gw::DecodeConfig(text, &unknown_keys);
  if (config) (void)gw::CheckConfigAndInit(&*config);
  return 0;
}
