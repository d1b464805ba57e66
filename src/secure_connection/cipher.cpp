#include "secure_connection/cipher.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

namespace gw {

Result<Rc4> Rc4::New(std::span<const uint8_t> key) {
  if (key.empty() || key.size() > 256) {
    return Fail(fmt::format("crypto/rc4: invalid key size {}", key.size()));
  }
  Rc4 c;
  for (uint32_t i = 0; i < 256; ++i) c.s_[i] = i;
  uint8_t j = 0;
  for (size_t i = 0; i < 256; ++i) {
    j = static_cast<uint8_t>(j + c.s_[i] + key[i % key.size()]);
    std::swap(c.s_[i], c.s_[j]);
  }
  return c;
}

void Rc4::XorKeyStream(std::span<uint8_t> data) {
  // Local copies of the indices stay in registers across the loop.
  uint8_t i = static_cast<uint8_t>(i_);
  uint8_t j = static_cast<uint8_t>(j_);
  uint32_t* s = s_.data();
  const auto next = [&]() -> uint8_t {
    i = static_cast<uint8_t>(i + 1);
    const uint32_t x = s[i];
    j = static_cast<uint8_t>(j + x);
    const uint32_t y = s[j];
    s[i] = y;
    s[j] = x;
    return static_cast<uint8_t>(s[static_cast<uint8_t>(x + y)]);
  };
  uint8_t* p = data.data();
  size_t n = data.size();
  // Eight keystream bytes gathered into one word and XORed with eight data bytes at once: the
  // same stream, with an eighth of the loads and stores of the data.
  while (n >= 8) {
    uint64_t ks = 0;
    for (int k = 0; k < 8; ++k) {
      const int shift = std::endian::native == std::endian::little ? 8 * k : 56 - 8 * k;
      ks |= static_cast<uint64_t>(next()) << shift;
    }
    uint64_t word;
    std::memcpy(&word, p, 8);
    word ^= ks;
    std::memcpy(p, &word, 8);
    p += 8;
    n -= 8;
  }
  for (; n > 0; --n) *p++ ^= next();
  i_ = i;
  j_ = j;
}

Result<Cipher> NewCipher(std::string_view key) {
  auto enc = Rc4::New({reinterpret_cast<const uint8_t*>(key.data()), key.size()});
  if (!enc) return Fail(std::move(enc.error()));
  // dec starts as a copy of the keyed enc: an independent state, not a shared one.
  return Cipher{*enc, *enc};
}

}  // namespace gw
