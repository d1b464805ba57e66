// The GA health-check request and response: one TLV packet of type kTlvTypeHealthCheck each way.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "net/byte_stream.h"
#include "tlv/tlv.h"
#include "tlv/tlv_packet.h"
#include "utils/error.h"

namespace gw::tlv {

inline constexpr uint16_t kTlvTypeHealthCheck = 12;

inline constexpr uint16_t kTlvHealthCheckSubTypeRequestId = 1;  // request: id text
inline constexpr uint16_t kTlvHealthCheckSubTypeTime = 2;       // both: 8 bytes, Unix seconds, BE
inline constexpr uint16_t kTlvHealthCheckSubTypeOffAddr = 3;    // request: "host:port" text
inline constexpr uint16_t kTlvHealthCheckSubTypeCode = 4;       // response: first byte, 0 = healthy
inline constexpr uint16_t kTlvHealthCheckSubTypeErrMsg = 5;     // response: text, may be empty

struct HealthCheckReq {
  std::string request_id;
  int64_t time = 0;  // Unix seconds
  std::string off_addr;
  // Storage for the wire form of time; the pair that Encode returns for it views these bytes.
  std::array<uint8_t, 8> time_bytes{};

  // The pairs 1 (request_id), 2 (time, 8 bytes big-endian), 3 (off_addr), each with Len set to its
  // value's length. The values view this request: valid while it lives unchanged.
  std::array<KvPair, 3> Encode();

  // Sends the encoded pairs as one packet of type 12; returns SendTlvPacket's count or error.
  Result<int64_t> Write(ByteStream& stream);
  // The bytes that Write sends.
  Result<BytesBuffer> Packet();
};

struct HealthCheckResp {
  uint8_t code = 0;  // 0 means healthy
  int64_t time = 0;  // Unix seconds as the node sent them
  std::string err_msg;
  // Storage for the wire form of time; the pair that Encode returns for it views these bytes.
  std::array<uint8_t, 8> time_bytes{};

  // What a node answers: the pairs 4 (code, 1 byte), 2 (time, 8 bytes big-endian), 5 (err_msg),
  // each with Len set to its value's length. The values view this response: valid while it lives
  // unchanged.
  std::array<KvPair, 3> Encode();

  // Sends the encoded pairs as one packet of type 12; returns SendTlvPacket's count or error.
  Result<int64_t> Write(ByteStream& stream);
  // The bytes that Write sends.
  Result<BytesBuffer> Packet();

  // Reads one packet of type 12 (a body of at most kReadBufferSize bytes) and decodes it. Errors:
  // those of ReadTlvPacket unchanged, then those of Decode.
  Status Read(ByteStream& stream);

  // Decodes the packet at the start of bytes, as Read does from a stream that ends where the bytes
  // end (a packet cut short fails with "EOF" or "unexpected EOF"). Bytes after it are ignored.
  Status Parse(std::span<const uint8_t> bytes);

  // Fills the record from a parsed body, copying what it keeps. Checks in order, the first failure
  // ends decoding (fields set before it keep their new values):
  // key 4 with >= 1 byte, else "decode no TlvHealthCheckSubTypeCode tlv pair";
  // key 2 with >= 8 bytes, else "decode no TlvHealthCheckSubTypeTime tlv pair";
  // key 5 present (may be empty), else "decode no TlvHealthCheckSubTypeErrMsg tlv pair".
  Status Decode(const TlvMap& m);

  // True exactly when code is 0 and err_msg is empty.
  bool IsSuccessful() const { return code == 0 && err_msg.empty(); }
};

}  // namespace gw::tlv
