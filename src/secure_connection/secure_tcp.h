// A TCP connection that enciphers everything written to it and deciphers everything read from it
// with the RC4 streams of one Cipher. There is no handshake: both ends start their streams from
// the same key at the first byte of the connection.
//
// The wrapper owns the connection and uses the Cipher given to it (moved in, never copied again).
// Close, LocalAddr, RemoteAddr and the deadline setters pass straight through. Read deciphers only
// what a successful read returned; Write enciphers the whole buffer in place first (so enc has
// advanced by its full length even when the write then fails) and the caller's bytes hold
// ciphertext afterwards. After any failure the keystreams may no longer match the peer's: the
// link must not be used again. Thread-safety: one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "net/byte_stream.h"
#include "net/tcp_conn.h"
#include "secure_connection/cipher.h"

namespace gw {

class WrapSecureTcpConn final : public ByteStream {
 public:
  WrapSecureTcpConn(TcpConn conn, Cipher cipher)
      : conn_(std::move(conn)), cipher_(std::move(cipher)) {}

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<uint8_t> buf) override;
  Status Close() override { return conn_.Close(); }

  const std::string& LocalAddr() const { return conn_.LocalAddr(); }
  const std::string& RemoteAddr() const { return conn_.RemoteAddr(); }
  Status SetDeadline(Deadline t) { return conn_.SetDeadline(t); }
  Status SetReadDeadline(Deadline t) { return conn_.SetReadDeadline(t); }
  Status SetWriteDeadline(Deadline t) { return conn_.SetWriteDeadline(t); }

  TcpConn& conn() { return conn_; }
  Cipher& cipher() { return cipher_; }

 private:
  TcpConn conn_;
  Cipher cipher_;
};

// Wraps conn with cipher (normally a Copy of a template, so that each link starts its streams
// from the beginning of the key's keystream).
inline WrapSecureTcpConn NewWrapSecureTcpConn(TcpConn conn, Cipher cipher) {
  return WrapSecureTcpConn(std::move(conn), std::move(cipher));
}

}  // namespace gw
