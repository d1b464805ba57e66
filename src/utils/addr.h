// Address checks of the configuration: "host:port" with exactly one colon.
#pragma once

#include <string_view>

namespace gw {

// True when the text is a non-empty host and a valid port joined by exactly one colon. IPv6
// literals (more than one colon) are refused; nothing else is required of the host.
bool CheckAddr(std::string_view addr);

// True when the text is a decimal integer (optional sign, digits only, leading zeros allowed) in
// 1..65535.
bool CheckPort(std::string_view port);

}  // namespace gw
