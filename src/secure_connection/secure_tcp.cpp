#include "secure_connection/secure_tcp.h"

namespace gw {

Result<size_t> WrapSecureTcpConn::Read(std::span<uint8_t> buf) {
  auto n = conn_.Read(buf);
  // A failed read returns no bytes, so dec advances only over bytes that really arrived.
  if (n) cipher_.Decode(buf.first(*n));
  return n;
}

Result<size_t> WrapSecureTcpConn::Write(std::span<uint8_t> buf) {
  // The whole buffer is enciphered before the write is tried; enc has then advanced by its full
  // length even if the write fails, and the link is not used again after a failure.
  cipher_.Encode(buf);
  return conn_.Write(buf);
}

}  // namespace gw
