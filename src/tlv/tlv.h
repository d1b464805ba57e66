// TLV pair encoding and packet header decoding.
//
// A packet is a 6-byte header (type: 16-bit, body length B: 32-bit) followed by B bytes of pairs;
// a pair is a 6-byte header (key: 16-bit, value length V: 32-bit) followed by V value bytes. All
// integers are unsigned big-endian; there is no magic, version, checksum or padding.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "utils/error.h"

namespace gw::tlv {

// A packet being built; the caller owns it.
using BytesBuffer = std::vector<uint8_t>;

// One pair as a sender holds it. Value views bytes owned by the caller (the writer copies them).
// Len is the declared length, filled in by whoever builds the pair; it never reaches the wire (the
// real length of Value does) and serves only the consistency check of GetTlvPairsLen.
struct KvPair {
  uint16_t key = 0;
  int64_t len = 0;
  std::span<const uint8_t> value;
};

// The bytes of a text, as a pair value.
inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Appends one pair: key (2 bytes), value length (4 bytes), value. Fails, appending nothing, when
// the value length does not fit 32 bits.
Status EncodeBytes(BytesBuffer& buf, uint16_t key, std::span<const uint8_t> value);
// Appends the 2-byte packet type; always returns success (the status keeps the encoders alike).
Status EncodeType(BytesBuffer& buf, uint16_t type);
// Appends the 4-byte body length. Fails, appending nothing, for a length outside 0..2^32-1.
Status EncodeTotalLen(BytesBuffer& buf, int64_t length);

struct TlvHeader {
  uint16_t type = 0;
  uint32_t length = 0;
};
// Reads the type from the first 2 bytes and the body length from the next 4; further bytes are
// ignored. Fewer than 6 bytes fail with "EOF" when no byte is left for a field and with
// "unexpected EOF" when a field is cut short.
Result<TlvHeader> DecodeHeaderTypeLength(std::span<const uint8_t> bytes);

// The body length of pairs: the real lengths of all values plus 6 per pair. When the sum of the
// real lengths differs from the sum of the declared Len fields, logs at error level, with the field
// alarm = "msg", "[vexlo] getTlvPairsLen error:<real>--<declared>"; the real length is returned
// either way. The codec logs here, not its caller, because only it sees both sums; the field alarm
// = "msg" is the mark that operators' log alerting watches for malformed TLV data, and "[vexlo]" is
// the tag those alert rules match, kept as it is.
int64_t GetTlvPairsLen(std::span<const KvPair> pairs);

}  // namespace gw::tlv
