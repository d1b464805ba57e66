// UTF-8 decoding shared by the text writers (JSON strings, quoted option values).
#pragma once

#include <cstddef>
#include <string_view>

namespace gw {

// Length (2 to 4) of the valid multi-byte UTF-8 sequence that starts at s[i], with its code point
// in *rune; 0 when the bytes there are not one (a stray or ASCII byte, a cut, overlong or surrogate
// sequence, or a code point above U+10FFFF).
inline size_t DecodeUtf8Sequence(std::string_view s, size_t i, char32_t* rune) {
  auto b0 = static_cast<unsigned char>(s[i]);
  size_t n;
  char32_t cp, min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *rune = cp;
  return n;
}

}  // namespace gw
