#include "tlv/tlv.h"

#include <limits>

#include "log/log.h"

namespace gw::tlv {

namespace {

void PutU16(BytesBuffer& buf, uint16_t v) {
  const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  buf.insert(buf.end(), b, b + 2);
}

void PutU32(BytesBuffer& buf, uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  buf.insert(buf.end(), b, b + 4);
}

constexpr uint64_t kMaxLen = std::numeric_limits<uint32_t>::max();

}  // namespace

Status EncodeBytes(BytesBuffer& buf, uint16_t key, std::span<const uint8_t> value) {
  // A length that does not fit the 32-bit field would desynchronise the peer's reader.
  if (value.size() > kMaxLen) {
    return Fail(fmt::format("tlv value length {} exceeds {}", value.size(), kMaxLen));
  }
  PutU16(buf, key);
  PutU32(buf, static_cast<uint32_t>(value.size()));
  buf.insert(buf.end(), value.begin(), value.end());
  return {};
}

Status EncodeType(BytesBuffer& buf, uint16_t type) {
  PutU16(buf, type);
  return {};
}

Status EncodeTotalLen(BytesBuffer& buf, int64_t length) {
  if (length < 0 || static_cast<uint64_t>(length) > kMaxLen) {
    return Fail(fmt::format("tlv body length {} exceeds {}", length, kMaxLen));
  }
  PutU32(buf, static_cast<uint32_t>(length));
  return {};
}

Result<TlvHeader> DecodeHeaderTypeLength(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return Fail(EofError());
  if (bytes.size() < 2) return Fail(UnexpectedEofError());
  TlvHeader h;
  h.type = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
  if (bytes.size() == 2) return Fail(EofError());
  if (bytes.size() < 6) return Fail(UnexpectedEofError());
  h.length = static_cast<uint32_t>(bytes[2]) << 24 | static_cast<uint32_t>(bytes[3]) << 16 |
             static_cast<uint32_t>(bytes[4]) << 8 | static_cast<uint32_t>(bytes[5]);
  return h;
}

int64_t GetTlvPairsLen(std::span<const KvPair> pairs) {
  // Unsigned sums: declared lengths come from callers and may be anything; wrapping is harmless.
  uint64_t real_sum = 0;
  uint64_t declared_sum = 0;
  for (const KvPair& p : pairs) {
    real_sum += p.value.size();
    declared_sum += static_cast<uint64_t>(p.len);
  }
  const auto real = static_cast<int64_t>(real_sum);
  const auto declared = static_cast<int64_t>(declared_sum);
  if (real != declared) {
    log::WithField("alarm", std::string("msg"))
        .Errorf("[vexlo] getTlvPairsLen error:{}--{}", real, declared);
  }
  return static_cast<int64_t>(real_sum + 6 * static_cast<uint64_t>(pairs.size()));
}

}  // namespace gw::tlv
