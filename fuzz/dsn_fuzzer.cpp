// Arbitrary bytes as a data source name: the parser must never crash, and its errors must never
// carry the password of a name that has one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "repository/dsn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto dsn = gw::ParseDsn(text);
  if (!dsn) {
    // With a marker password spliced in, the error must not repeat it.
    size_t at = text.find('@');
    if (at != std::string::npos && text.find(':') < at) {
      std::string marked = text.substr(0, text.find(':') + 1) + "PW-MARKER-91" + text.substr(at);
      auto again = gw::ParseDsn(marked);
      if (!again && again.error().Text().find("PW-MARKER-91") != std::string::npos) std::abort();
    }
  }
  return 0;
}
