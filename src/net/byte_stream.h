// The byte stream that TLV packets are written to and read from. A TCP connection (TcpConn) and
// the enciphering wrapper (WrapSecureTcpConn) both provide it; tests use in-memory streams.
// A stream is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "utils/error.h"

namespace gw {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Places up to buf.size() bytes at the start of buf and returns how many, or an error. Bytes are
  // never returned together with an error. At the end of the stream: EofError() ("EOF"). An empty
  // buf returns 0 at once.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;

  // Writes all of buf and returns buf.size(), or an error whenever fewer than all bytes were
  // written (how many went out before the failure is not reported). The bytes are mutable because
  // a stream may transform them in place (the enciphering wrapper leaves ciphertext in them).
  virtual Result<size_t> Write(std::span<uint8_t> buf) = 0;

  // Releases the stream; later reads and writes fail. Closing twice is an error.
  virtual Status Close() = 0;
};

}  // namespace gw
