#include "utils/addr.h"

#include <cstdint>

namespace gw {

bool CheckAddr(std::string_view addr) {
  size_t colon = addr.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (port.find(':') != std::string_view::npos) return false;
  return !host.empty() && !port.empty() && CheckPort(port);
}

bool CheckPort(std::string_view port) {
  bool negative = false;
  if (!port.empty() && (port[0] == '+' || port[0] == '-')) {
    negative = port[0] == '-';
    port.remove_prefix(1);
  }
  if (port.empty()) return false;
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return false;  // also stops overflow on long digit runs
  }
  return !negative && value >= 1;
}

}  // namespace gw
