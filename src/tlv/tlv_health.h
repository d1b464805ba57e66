// The GA health-check request and response: one TLV packet of type TlvTypeHealthCheck each way.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "net/byte_stream.h"
#include "tlv/tlv.h"
#include "tlv/tlv_packet.h"
#include "utils/error.h"

namespace gw::tlv {

inline constexpr uint16_t TlvTypeHealthCheck = 12;

inline constexpr uint16_t TlvHealthCheckSubTypeRequestId = 1;  // request: id text
inline constexpr uint16_t TlvHealthCheckSubTypeTime = 2;       // both: 8 bytes, Unix seconds, BE
inline constexpr uint16_t TlvHealthCheckSubTypeOffAddr = 3;    // request: "host:port" text
inline constexpr uint16_t TlvHealthCheckSubTypeCode = 4;       // response: first byte, 0 = healthy
inline constexpr uint16_t TlvHealthCheckSubTypeErrMsg = 5;     // response: text, may be empty

struct HealthCheckReq {
  std::string RequestId;
  int64_t Time = 0;  // Unix seconds
  std::string OffAddr;
  // Storage for the wire form of Time; the pair that encode returns for it views these bytes.
  std::array<uint8_t, 8> timeBytes{};

  // The pairs 1 (RequestId), 2 (Time, 8 bytes big-endian), 3 (OffAddr), each with Len set to its
  // value's length. The values view this request: valid while it lives unchanged.
  std::array<KvPair, 3> encode();

  // Sends the encoded pairs as one packet of type 12; returns SendTlvPacket's count or error.
  // Allocates nothing beyond the pooled packet buffer.
  Result<int64_t> Write(ByteStream& stream);
};

struct HealthCheckResp {
  uint8_t Code = 0;  // 0 means healthy
  int64_t Time = 0;  // Unix seconds as the node sent them
  std::string ErrMsg;

  // Reads one packet of type 12 into a buffer from readBufferPool (returned on every way out) and
  // decodes it. Errors: those of ReadTlvPacket unchanged, then those of decode.
  Status Read(ByteStream& stream);

  // Fills the record from a parsed body, copying what it keeps. Checks in order, the first failure
  // ends decoding (fields set before it keep their new values):
  // key 4 with >= 1 byte, else "decode no TlvHealthCheckSubTypeCode tlv pair";
  // key 2 with >= 8 bytes, else "decode no TlvHealthCheckSubTypeTime tlv pair";
  // key 5 present (may be empty), else "decode no TlvHealthCheckSubTypeErrMsg tlv pair".
  Status decode(const TlvMap& m);

  // True exactly when Code is 0 and ErrMsg is empty.
  bool IsSuccessful() const { return Code == 0 && ErrMsg.empty(); }
};

}  // namespace gw::tlv
