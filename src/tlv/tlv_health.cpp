#include "tlv/tlv_health.h"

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
  TlvMap m;
  if (auto s = ParseTlvPacket(bytes, kTlvTypeHealthCheck, kReadBufferSize, m); !s) return s;
  return Decode(m);
}

Status HealthCheckResp::Decode(const TlvMap& m) {
  auto code = m.find(kTlvHealthCheckSubTypeCode);
  if (code == m.end() || code->second.empty()) {
    return Fail("decode no TlvHealthCheckSubTypeCode tlv pair");
  }
  this->code = code->second[0];

  auto time = m.find(kTlvHealthCheckSubTypeTime);
  if (time == m.end() || time->second.size() < 8) {
    return Fail("decode no TlvHealthCheckSubTypeTime tlv pair");
  }
  uint64_t t = 0;
  for (int k = 0; k < 8; ++k) t = t << 8 | time->second[k];
  this->time = static_cast<int64_t>(t);

  auto msg = m.find(kTlvHealthCheckSubTypeErrMsg);
  if (msg == m.end()) return Fail("decode no TlvHealthCheckSubTypeErrMsg tlv pair");
  // A copy: the map views a buffer that outlives neither Read nor, as a rule, Parse.
  err_msg.assign(reinterpret_cast<const char*>(msg->second.data()), msg->second.size());
  return {};
}

}  // namespace gw::tlv
