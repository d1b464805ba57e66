#include "log/json.h"

#include <array>
#include <cstdint>

#include "utils/hex.h"
#include "utils/utf8.h"

namespace gw {
namespace {

// What a byte needs: 0 copied as it is, 1 an ASCII byte to escape, 2 the start of a multi-byte
// sequence (or a stray byte) to check.
constexpr auto kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// The offset of the first byte at or after i that is not copied as it is (n when there is none).
// A plain table loop: a hand-written SSE2 scan saved about 65 ns on a 140-byte ASCII message (2 %
// of a logged line) and cost 120 ns more on a short mixed UTF-8 text, for a daemon that writes a
// few lines per probe.
size_t SkipPlain(const unsigned char* p, size_t i, size_t n) {
  while (i < n && kByteClass[p[i]] == 0) ++i;
  return i;
}

}  // namespace

void AppendJsonString(std::string* out, std::string_view s) {
  out->push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < n) {
    i = SkipPlain(p, i, n);
    if (i == n) break;
    unsigned char c = p[i];
    unsigned char cls = kByteClass[c];
    if (cls == 1) {
      out->append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        default: {
          out->append("\\u00");
          AppendHexByte(out, c);
        }
      }
      start = ++i;
      continue;
    }
    char32_t rune = 0;
    size_t len = DecodeUtf8Sequence(s, i, &rune);
    if (len == 0) {
      // Each byte that starts no valid sequence stands for itself: one replacement character.
      out->append(s.data() + start, i - start);
      out->append("\\ufffd");
      start = ++i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      // Valid JSON, but line terminators to JavaScript.
      out->append(s.data() + start, i - start);
      out->append(rune == 0x2028 ? "\\u2028" : "\\u2029");
      start = i + len;
    }
    i += len;
  }
  out->append(s.data() + start, n - start);
  out->push_back('"');
}

}  // namespace gw
