#include "utils/printable.h"

#include "utils/hex.h"
#include "utils/utf8.h"

namespace gw {

namespace {

// Code points that print nothing or change how the text around them is shown.
bool IsInvisibleControl(char32_t r) {
  return (r >= 0x80 && r < 0xA0) || r == 0xAD || r == 0x200E || r == 0x200F ||
         (r >= 0x202A && r <= 0x202E) || r == 0x2028 || r == 0x2029 ||
         (r >= 0x2066 && r <= 0x2069) || r == 0xFEFF;
}

void AppendByteEscape(std::string* out, unsigned char b) {
  out->append("\\x");
  AppendHexByte(out, b);
}

}  // namespace

void AppendPrintable(std::string* out, std::string_view s, char quote) {
  out->reserve(out->size() + s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '\\':
          out->append("\\\\");
          continue;
        case '\a':
          out->append("\\a");
          continue;
        case '\b':
          out->append("\\b");
          continue;
        case '\t':
          out->append("\\t");
          continue;
        case '\n':
          out->append("\\n");
          continue;
        case '\v':
          out->append("\\v");
          continue;
        case '\f':
          out->append("\\f");
          continue;
        case '\r':
          out->append("\\r");
          continue;
        default:
          break;
      }
      if (b < 0x20 || b == 0x7F) {
        AppendByteEscape(out, b);
      } else {
        if (quote != '\0' && b == static_cast<unsigned char>(quote)) out->push_back('\\');
        out->push_back(static_cast<char>(b));
      }
      continue;
    }
    char32_t r = 0;
    const size_t n = DecodeUtf8Sequence(s, i, &r);
    if (n == 0) {
      AppendByteEscape(out, b);
      ++i;
      continue;
    }
    if (IsInvisibleControl(r)) {
      out->append("\\u");
      AppendHexByte(out, static_cast<unsigned char>(r >> 8));
      AppendHexByte(out, static_cast<unsigned char>(r & 0xFF));
    } else {
      out->append(s.substr(i, n));
    }
    i += n;
  }
}

void AppendOneLine(std::string* out, std::string_view s) {
  out->reserve(out->size() + s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '\\' || (b >= 0x20 && b < 0x7F)) {
      out->push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    if (b == '\n' || b == '\r' || b == '\v' || b == '\f') {
      out->push_back(' ');
      ++i;
      continue;
    }
    char32_t r = 0;
    const size_t n = b < 0x80 ? 1 : DecodeUtf8Sequence(s, i, &r);
    if (n > 1 && (r == 0x85 || r == 0x2028 || r == 0x2029)) {
      out->push_back(' ');
      i += n;
      continue;
    }
    const size_t len = n == 0 ? 1 : n;
    AppendPrintable(out, s.substr(i, len));
    i += len;
  }
}

std::string OneLine(std::string_view s) {
  std::string out;
  AppendOneLine(&out, s);
  return out;
}

std::string Printable(std::string_view s) {
  std::string out;
  AppendPrintable(&out, s);
  return out;
}

}  // namespace gw
