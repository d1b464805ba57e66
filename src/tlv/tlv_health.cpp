#include "tlv/tlv_health.h"

namespace gw::tlv {

std::array<KvPair, 3> HealthCheckReq::Encode() {
  const auto t = static_cast<uint64_t>(time);
  for (int k = 0; k < 8; ++k) time_bytes[k] = static_cast<uint8_t>(t >> (56 - 8 * k));
  return {{
      {kTlvHealthCheckSubTypeRequestId, static_cast<int64_t>(request_id.size()),
       AsBytes(request_id)},
      {kTlvHealthCheckSubTypeTime, static_cast<int64_t>(time_bytes.size()), time_bytes},
      {kTlvHealthCheckSubTypeOffAddr, static_cast<int64_t>(off_addr.size()), AsBytes(off_addr)},
  }};
}

Result<int64_t> HealthCheckReq::Write(ByteStream& stream) {
  const std::array<KvPair, 3> pairs = Encode();
  return SendTlvPacket(stream, kTlvTypeHealthCheck, pairs);
}

Status HealthCheckResp::Read(ByteStream& stream) {
  PooledReadBuffer buf;  // back in the pool on every way out
  TlvMap m;
  if (auto s = ReadTlvPacket(stream, kTlvTypeHealthCheck, *buf, m); !s) return s;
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
  // A copy: the map views a pooled buffer that is reused once Read returns.
  err_msg.assign(reinterpret_cast<const char*>(msg->second.data()), msg->second.size());
  return {};
}

}  // namespace gw::tlv
