// The canonical hex-and-characters dump of `hexdump -C`, without its closing offset line: one line
// per 16 bytes, "<8-digit offset>  <16 bytes in hex, extra blank after the 8th>  |<chars>|\n",
// bytes outside 32..126 shown as '.'. Empty input gives "".
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace gw {

std::string HexDump(std::span<const uint8_t> data);
// Appends the dump to *out.
void AppendHexDump(std::string* out, std::span<const uint8_t> data);

}  // namespace gw
