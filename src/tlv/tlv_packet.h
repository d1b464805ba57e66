// Writing, reading and parsing one TLV packet on a ByteStream. The framing neither enciphers nor
// deciphers and keeps no state between calls: every buffer belongs to the caller. A stream must
// not carry two packets at once: the framing does not lock it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "net/byte_stream.h"
#include "tlv/tlv.h"
#include "utils/error.h"

namespace gw::tlv {

// The largest body a health-check reader takes: the size of the buffer it reads into.
inline constexpr size_t kReadBufferSize = 8192;

// A parsed body: key -> value. Values are views into the buffer the body was read into, valid only
// while that buffer is neither reused nor freed. A key that occurs more than once
// keeps its last value.
using TlvMap = std::map<uint16_t, std::span<const uint8_t>>;

// The bytes of one packet of the given type with the pairs in order. Should encoding fail (a body
// over 2^32-1 bytes), the error reads "encode tlv type [<type>] failed: <cause>",
// "encode tlv totalLen failed: <cause>" or
// "encode tlv bytes [<key>:[<byte> <byte> ...]] failed: <cause>".
Result<BytesBuffer> EncodeTlvPacket(uint16_t type, std::span<const KvPair> pairs);

// Writes the packet of EncodeTlvPacket to the stream in a single Write. Returns the stream's count
// or its error unchanged; when encoding fails nothing is written and its error is returned.
Result<int64_t> SendTlvPacket(ByteStream& stream, uint16_t type, std::span<const KvPair> pairs);

// Reads one packet: exactly 6 header bytes, then (when the type equals want_type and the body
// length B fits buffer) exactly B body bytes into the start of buffer, and parses them into *out.
// Nothing after the packet is read. Errors, in the order they can occur: the stream's own error
// (EOF before any byte; "unexpected EOF" when the stream ends inside the header or the body after
// some of its bytes), "ReadTlvPacket unknown tlvType:<got> not expected <want>",
// "tlv packet len:<B> exceed buffer size: <buffer size>", "EOF" when the stream ends before the
// first body byte, then the errors of ParseTlvMessage. *out is cleared first; after a parse error
// it holds the pairs read before the fault. Logs the body as a hex dump at trace level.
Status ReadTlvPacket(ByteStream& stream, uint16_t want_type, std::span<uint8_t> buffer,
                     TlvMap& out);

// ReadTlvPacket over bytes in memory, the packet at their start (what follows it is ignored): the
// same checks and texts, with the end of the bytes as the end of the stream. The pairs view bytes.
Status ParseTlvPacket(std::span<const uint8_t> bytes, uint16_t want_type, size_t max_body,
                      TlvMap& out);

// The body of the packet at the start of bytes, with ParseTlvPacket's checks and texts (the body is
// logged as a hex dump at trace level); a view into bytes.
Result<std::span<const uint8_t>> TlvPacketBody(std::span<const uint8_t> bytes, uint16_t want_type,
                                               size_t max_body);

// Calls on_pair(key, value) for each pair of a body in order, values viewing body; the checks and
// texts of ParseTlvMessage, which is built on it (the pairs before a fault have been seen).
using TlvPairFunc = std::function<void(uint16_t key, std::span<const uint8_t> value)>;
Status ForEachTlvPair(std::span<const uint8_t> body, const TlvPairFunc& on_pair);

// Splits a body into pairs, filling *out (cleared first), which keeps the pairs read before a
// fault. Errors: "buf is null or empty error" (empty body), "buf tlv too short error" (1 to 5
// bytes), "buf tlv format err, pos:<P>, bufLen:<N>" (1 to 5 bytes left at P),
// "buf tlv format err, pos:<P>, tag:<key>, length:<V>" (a value runs past the end).
Status ParseTlvMessage(std::span<const uint8_t> body, TlvMap& out);

}  // namespace gw::tlv
