#include "utils/hexdump.h"

#include "utils/hex.h"

namespace gw {

void AppendHexDump(std::string* out, std::span<const uint8_t> data) {
  // Each line is exactly 8 + 2 + 16 * 3 + 1 + 1 + 1 + 16 + 1 + 1 = 79 bytes at most.
  out->reserve(out->size() + (data.size() + 15) / 16 * 79);
  for (size_t off = 0; off < data.size(); off += 16) {
    const size_t n = std::min<size_t>(16, data.size() - off);
    for (int shift = 28; shift >= 0; shift -= 4)
      out->push_back(kHexDigitsLower[(off >> shift) & 0xf]);
    out->append("  ");
    for (size_t k = 0; k < 16; ++k) {
      if (k < n) {
        const uint8_t b = data[off + k];
        AppendHexByte(out, b);
        out->push_back(' ');
      } else {
        out->append("   ");
      }
      if (k == 7) out->push_back(' ');
    }
    out->append(" |");
    for (size_t k = 0; k < n; ++k) {
      const uint8_t b = data[off + k];
      out->push_back(b >= 32 && b <= 126 ? static_cast<char>(b) : '.');
    }
    out->append("|\n");
  }
}

std::string HexDump(std::span<const uint8_t> data) {
  std::string out;
  AppendHexDump(&out, data);
  return out;
}

}  // namespace gw
