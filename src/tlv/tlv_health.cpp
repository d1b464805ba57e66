#include "tlv/tlv_health.h"

#include <optional>

namespace gw::tlv {

namespace {

void PutTime(int64_t time, std::array<uint8_t, 8>& out) {
  const auto t = static_cast<uint64_t>(time);
  for (int k = 0; k < 8; ++k) out[k] = static_cast<uint8_t>(t >> (56 - 8 * k));
}

// A pair whose length is its value's.
KvPair WholePair(uint16_t key, std::span<const uint8_t> value) {
  return {key, static_cast<int64_t>(value.size()), value};
}

// The values of the pairs a response is decoded from, each key's last one.
struct ResponsePairs {
  std::optional<std::span<const uint8_t>> code, time, err_msg;

  void Keep(uint16_t key, std::span<const uint8_t> value) {
    if (key == kTlvHealthCheckSubTypeCode) code = value;
    if (key == kTlvHealthCheckSubTypeTime) time = value;
    if (key == kTlvHealthCheckSubTypeErrMsg) err_msg = value;
  }
};

// HealthCheckResp::Decode's checks, in its order.
Status DecodePairs(const ResponsePairs& pairs, HealthCheckResp& r) {
  if (!pairs.code || pairs.code->empty()) {
    return Fail("decode no TlvHealthCheckSubTypeCode tlv pair");
  }
  r.code = (*pairs.code)[0];

  if (!pairs.time || pairs.time->size() < 8) {
    return Fail("decode no TlvHealthCheckSubTypeTime tlv pair");
  }
  uint64_t t = 0;
  for (int k = 0; k < 8; ++k) t = t << 8 | (*pairs.time)[k];
  r.time = static_cast<int64_t>(t);

  if (!pairs.err_msg) return Fail("decode no TlvHealthCheckSubTypeErrMsg tlv pair");
  // A copy: the pairs view a buffer that outlives neither Read nor, as a rule, Parse.
  r.err_msg.assign(reinterpret_cast<const char*>(pairs.err_msg->data()), pairs.err_msg->size());
  return {};
}

}  // namespace

std::array<KvPair, 3> HealthCheckReq::Encode() {
  PutTime(time, time_bytes);
  return {WholePair(kTlvHealthCheckSubTypeRequestId, AsBytes(request_id)),
          WholePair(kTlvHealthCheckSubTypeTime, time_bytes),
          WholePair(kTlvHealthCheckSubTypeOffAddr, AsBytes(off_addr))};
}

Result<int64_t> HealthCheckReq::Write(ByteStream& stream) {
  return SendTlvPacket(stream, kTlvTypeHealthCheck, Encode());
}

Result<BytesBuffer> HealthCheckReq::Packet() {
  return EncodeTlvPacket(kTlvTypeHealthCheck, Encode());
}

std::array<KvPair, 3> HealthCheckResp::Encode() {
  PutTime(time, time_bytes);
  return {WholePair(kTlvHealthCheckSubTypeCode, std::span<const uint8_t>(&code, 1)),
          WholePair(kTlvHealthCheckSubTypeTime, time_bytes),
          WholePair(kTlvHealthCheckSubTypeErrMsg, AsBytes(err_msg))};
}

Result<int64_t> HealthCheckResp::Write(ByteStream& stream) {
  return SendTlvPacket(stream, kTlvTypeHealthCheck, Encode());
}

Result<BytesBuffer> HealthCheckResp::Packet() {
  return EncodeTlvPacket(kTlvTypeHealthCheck, Encode());
}

Status HealthCheckResp::Read(ByteStream& stream) {
  // On the stack: one probe reads one response, and nothing outlives this call but err_msg's copy.
  std::array<uint8_t, kReadBufferSize> buf;
  TlvMap m;
  if (auto s = ReadTlvPacket(stream, kTlvTypeHealthCheck, buf, m); !s) return s;
  return Decode(m);
}

Status HealthCheckResp::Parse(std::span<const uint8_t> bytes) {
  // The pairs are read straight from the bytes, each key's last one kept, as the body's map would.
  Result<std::span<const uint8_t>> body = TlvPacketBody(bytes, kTlvTypeHealthCheck, kReadBufferSize);
  if (!body) return Fail(std::move(body.error()));
  ResponsePairs pairs;
  if (auto s = ForEachTlvPair(*body, [&pairs](uint16_t key, std::span<const uint8_t> value) {
        pairs.Keep(key, value);
      });
      !s) {
    return s;
  }
  return DecodePairs(pairs, *this);
}

Status HealthCheckResp::Decode(const TlvMap& m) {
  ResponsePairs pairs;
  for (const auto& [key, value] : m) pairs.Keep(key, value);
  return DecodePairs(pairs, *this);
}

}  // namespace gw::tlv
