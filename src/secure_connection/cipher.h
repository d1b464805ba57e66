// RC4 keystreams for the enciphered link to a GA node.
//
// RC4 exactly as published: the key schedule over the key bytes, then the output generator from
// its first byte; no keystream bytes are dropped. The state is a plain value, so copying it gives
// an independent stream at the same position.
//
// A Cipher holds the two streams of one link: enc for what is written, dec for what is read.
// Right after NewCipher both are equal, so the first byte sent and the first byte received are
// both combined with the first keystream byte of the key. Thread-safety: a Cipher (and each Rc4)
// changes with every use and belongs to one thread at a time; copying a Cipher only reads it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "utils/error.h"

namespace gw {

class Rc4 {
 public:
  // Keys the state. Keys of 0 or more than 256 bytes fail with "crypto/rc4: invalid key size <n>".
  static Result<Rc4> New(std::span<const uint8_t> key);

  // XORs data in place with the next data.size() keystream bytes.
  void XorKeyStream(std::span<uint8_t> data);

  friend bool operator==(const Rc4&, const Rc4&) = default;

 private:
  Rc4() = default;

  // 32-bit entries: byte-sized loads and stores of the permutation are slower on x86-64.
  std::array<uint32_t, 256> s_{};
  uint32_t i_ = 0;
  uint32_t j_ = 0;
};

struct Cipher {
  Rc4 enc;  // enciphers outgoing bytes
  Rc4 dec;  // deciphers incoming bytes

  // XOR in place with the next bytes of enc, of dec.
  void Encode(std::span<uint8_t> data) { enc.XorKeyStream(data); }
  void Decode(std::span<uint8_t> data) { dec.XorKeyStream(data); }

  // An independent Cipher at the current positions of both streams: using either one never
  // advances the other.
  Cipher Copy() const { return *this; }
};

// Keys both streams with the bytes of key, unchanged. Keys of 0 or more than 256 bytes fail with
// "crypto/rc4: invalid key size <n>".
Result<Cipher> NewCipher(std::string_view key);

}  // namespace gw
