// What a GA node played by a test answers a probe: the plain bytes of its health answer, which the
// node's connection enciphers on the way out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tlv/tlv_health.h"

namespace gw::testing {

// A health answer with the code (0: healthy) and the error text.
inline std::vector<uint8_t> HealthAnswer(int code, const std::string& errmsg) {
  return *tlv::HealthCheckResp{
      .code = static_cast<uint8_t>(code), .time = 0x655f0000, .err_msg = errmsg}
              .Packet();
}

}  // namespace gw::testing
