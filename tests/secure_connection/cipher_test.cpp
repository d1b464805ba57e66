#include "secure_connection/cipher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/hex.h"

namespace gw {
namespace {

std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  unsigned v = 0;
  int digits = 0;
  for (char c : hex) {
    if (c == ' ') continue;
    v = v * 16 + static_cast<unsigned>(HexDigitValue(c));
    if (++digits == 2) {
      out.push_back(static_cast<uint8_t>(v));
      v = 0;
      digits = 0;
    }
  }
  return out;
}

// The key 01 02 03 ... of the given length.
std::string CountingKey(size_t len) {
  std::string k;
  for (size_t i = 1; i <= len; ++i) k.push_back(static_cast<char>(i));
  return k;
}

// RFC 6229 keystream vectors: 16 keystream bytes at an offset, for the counting keys.
TEST(CipherTest, Rfc6229Vectors) {
  struct Case {
    size_t key_len;
    size_t offset;
    std::string_view keystream;
  };
  const Case cases[] = {
      {5, 0, "b2 39 63 05 f0 3d c0 27 cc c3 52 4a 0a 11 18 a8"},
      {5, 16, "69 82 94 4f 18 fc 82 d5 89 c4 03 a4 7a 0d 09 19"},
      {5, 240, "28 cb 11 32 c9 6c e2 86 42 1d ca ad b8 b6 9e ae"},
      {5, 1520, "32 94 f7 44 d8 f9 79 05 07 e7 0f 62 e5 bb ce ea"},
      {5, 4096, "ff 25 b5 89 95 99 67 07 e5 1f bd f0 8b 34 d8 75"},
      {7, 0, "29 3f 02 d4 7f 37 c9 b6 33 f2 af 52 85 fe b4 6b"},
      {7, 768, "32 82 8f 91 50 2b 62 91 36 8d e8 08 1d e3 6f c2"},
      {8, 256, "d0 a9 90 ff 2c 05 fe f5 b9 03 73 c9 ff 4b 87 0a"},
      {16, 0, "9a c7 cc 9a 60 9d 1e f7 b2 93 28 99 cd e4 1b 97"},
      {16, 496, "b6 d1 e6 c4 a5 e4 77 1c ad 79 53 8d f2 95 fb 11"},
      {16, 4096, "a3 6a 4c 30 1a e8 ac 13 61 0c cb c1 22 56 ca cc"},
      {32, 0, "ea a6 bd 25 88 0b f9 3d 3f 5d 1e 4c a2 61 1d 91"},
      {32, 2048, "18 b6 25 03 bf bc 07 7f ba bb 98 f2 0d 98 ab 34"},
      {32, 4080, "a1 3a 7c 79 c7 e1 19 b5 ab 02 96 ab 28 c3 00 b9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "key " << c.key_len << " offset " << c.offset);
    auto cipher = NewCipher(CountingKey(c.key_len));
    ASSERT_TRUE(cipher);
    // Skip to the offset in uneven steps, so that calls of any size continue the stream.
    std::vector<uint8_t> skip(c.offset);
    const size_t third = c.offset / 3;
    cipher->Encode(std::span(skip).first(third));
    cipher->Encode(std::span(skip).subspan(third));
    std::vector<uint8_t> got(16, 0);
    cipher->Encode(got);
    EXPECT_EQ(got, Hex(c.keystream));
    // dec runs the same keystream from the start.
    std::vector<uint8_t> dec(c.offset + 16, 0);
    cipher->Decode(dec);
    EXPECT_EQ(std::vector<uint8_t>(dec.end() - 16, dec.end()), Hex(c.keystream));
  }
}

TEST(CipherTest, CallsOfAnySizeContinueOneStream) {
  std::vector<uint8_t> whole(1000, 0);
  Cipher a = *NewCipher("chunks");
  a.Encode(whole);
  Cipher b = *NewCipher("chunks");
  std::vector<uint8_t> pieces(1000, 0);
  size_t at = 0;
  for (size_t len = 1; at < pieces.size(); len = len % 19 + 1) {
    const size_t n = std::min(len, pieces.size() - at);
    b.Encode(std::span(pieces).subspan(at, n));
    at += n;
  }
  EXPECT_EQ(pieces, whole);
}

TEST(CipherTest, KeySizes) {
  struct Case {
    size_t len;
    std::string err;
  };
  const Case cases[] = {{0, "crypto/rc4: invalid key size 0"},
                        {1, ""},
                        {256, ""},
                        {257, "crypto/rc4: invalid key size 257"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    auto cipher = NewCipher(std::string(c.len, 'k'));
    if (c.err.empty()) {
      EXPECT_TRUE(cipher);
    } else {
      ASSERT_FALSE(cipher);
      EXPECT_EQ(cipher.error().Text(), c.err);
    }
  }
}

TEST(CipherTest, TwoCiphersFromOneKeyRestoreEachOthersBytes) {
  auto a = NewCipher("ga-shared-key");
  auto b = NewCipher("ga-shared-key");
  ASSERT_TRUE(a && b);
  const std::vector<uint8_t> plain = {'h', 'e', 'l', 'l', 'o', 0, 1, 2, 255};
  for (int round = 0; round < 3; ++round) {
    std::vector<uint8_t> msg = plain;
    a->Encode(msg);
    EXPECT_NE(msg, plain);
    b->Decode(msg);
    EXPECT_EQ(msg, plain);
    b->Encode(msg);
    a->Decode(msg);
    EXPECT_EQ(msg, plain);
  }
}

TEST(CipherTest, CopiesAreIndependent) {
  auto tmpl = NewCipher("template");
  ASSERT_TRUE(tmpl);
  const Cipher pristine = *tmpl;
  Cipher one = tmpl->Copy();
  Cipher two = tmpl->Copy();
  std::vector<uint8_t> x(20, 'x'), y(20, 'x');
  one.Encode(x);
  EXPECT_EQ(tmpl->enc, pristine.enc);  // the template did not move
  EXPECT_EQ(two.enc, pristine.enc);    // nor did the other copy
  two.Encode(y);
  EXPECT_EQ(x, y);  // both started at the beginning of the keystream
  one.Decode(y);
  EXPECT_EQ(y, std::vector<uint8_t>(20, 'x'));
  EXPECT_EQ(one.enc, two.enc);
  EXPECT_NE(one.dec, two.dec);
  EXPECT_EQ(tmpl->dec, pristine.dec);
}

}  // namespace
}  // namespace gw
