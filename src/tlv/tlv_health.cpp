#include "tlv/tlv_health.h"

namespace gw::tlv {

std::array<KvPair, 3> HealthCheckReq::encode() {
  const auto t = static_cast<uint64_t>(Time);
  for (int k = 0; k < 8; ++k) timeBytes[k] = static_cast<uint8_t>(t >> (56 - 8 * k));
  return {{
      {TlvHealthCheckSubTypeRequestId, static_cast<int64_t>(RequestId.size()), AsBytes(RequestId)},
      {TlvHealthCheckSubTypeTime, static_cast<int64_t>(timeBytes.size()), timeBytes},
      {TlvHealthCheckSubTypeOffAddr, static_cast<int64_t>(OffAddr.size()), AsBytes(OffAddr)},
  }};
}

Result<int64_t> HealthCheckReq::Write(ByteStream& stream) {
  const std::array<KvPair, 3> pairs = encode();
  return SendTlvPacket(stream, TlvTypeHealthCheck, pairs);
}

Status HealthCheckResp::Read(ByteStream& stream) {
  PooledReadBuffer buf;  // back in the pool on every way out
  TlvMap m;
  if (auto s = ReadTlvPacket(stream, TlvTypeHealthCheck, *buf, m); !s) return s;
  return decode(m);
}

Status HealthCheckResp::decode(const TlvMap& m) {
  auto code = m.find(TlvHealthCheckSubTypeCode);
  if (code == m.end() || code->second.empty()) {
    return Fail("decode no TlvHealthCheckSubTypeCode tlv pair");
  }
  Code = code->second[0];

  auto time = m.find(TlvHealthCheckSubTypeTime);
  if (time == m.end() || time->second.size() < 8) {
    return Fail("decode no TlvHealthCheckSubTypeTime tlv pair");
  }
  uint64_t t = 0;
  for (int k = 0; k < 8; ++k) t = t << 8 | time->second[k];
  Time = static_cast<int64_t>(t);

  auto msg = m.find(TlvHealthCheckSubTypeErrMsg);
  if (msg == m.end()) return Fail("decode no TlvHealthCheckSubTypeErrMsg tlv pair");
  // A copy: the map views a pooled buffer that is reused once Read returns.
  ErrMsg.assign(reinterpret_cast<const char*>(msg->second.data()), msg->second.size());
  return {};
}

}  // namespace gw::tlv
