// Hexadecimal digits, both ways: the one table behind hex dumps, JSON \u escapes, request ids and
// percent-encoding.
#pragma once

#include <cstdint>
#include <string>

namespace gw {

inline constexpr char kHexDigitsLower[] = "0123456789abcdef";
inline constexpr char kHexDigitsUpper[] = "0123456789ABCDEF";

// Appends the two digits of b, high first, from the given digit table.
inline void AppendHexByte(std::string* out, uint8_t b, const char* digits = kHexDigitsLower) {
  out->push_back(digits[b >> 4]);
  out->push_back(digits[b & 0xf]);
}

// The value of one hex digit of either case; -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace gw
