#include "tlv/tlv_packet.h"

#include <fmt/ranges.h>

#include "log/log.h"
#include "utils/hexdump.h"

namespace gw::tlv {

namespace {

// Reads until buf is full. A stream that ends before the first byte gives its own "EOF"; one that
// ends after some bytes gives "unexpected EOF"; any other error comes back unchanged. A stream
// that keeps returning nothing without an error fails instead of spinning for ever.
Status ReadFull(ByteStream& stream, std::span<uint8_t> buf) {
  constexpr int kMaxEmptyReads = 100;
  size_t got = 0;
  int empty_reads = 0;
  while (got < buf.size()) {
    auto n = stream.Read(buf.subspan(got));
    if (!n) {
      if (n.error().IsEof() && got > 0) return Fail(UnexpectedEofError());
      return Fail(std::move(n.error()));
    }
    if (*n == 0) {
      if (++empty_reads >= kMaxEmptyReads) {
        return Fail("multiple Read calls return no data or error");
      }
      continue;
    }
    empty_reads = 0;
    got += *n;
  }
  return {};
}

uint32_t BigEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

// The value of a pair in an encoding error: its byte values in decimal, "[1 2 3]". Long values are
// cut short so that the error text stays readable.
std::string ValueList(std::span<const uint8_t> value) {
  constexpr size_t kMaxShown = 64;
  if (value.size() <= kMaxShown) return fmt::format("[{}]", fmt::join(value, " "));
  return fmt::format("[{} ...]", fmt::join(value.first(kMaxShown), " "));
}

}  // namespace

Result<BytesBuffer> EncodeTlvPacket(uint16_t type, std::span<const KvPair> pairs) {
  const int64_t body_len = GetTlvPairsLen(pairs);
  BytesBuffer buf;
  // One allocation for the usual packet; a length that cannot be encoded is refused below.
  if (body_len >= 0 && body_len <= int64_t{kReadBufferSize}) buf.reserve(6 + body_len);
  if (auto s = EncodeType(buf, type); !s) {
    return Fail(Error(fmt::format("encode tlv type [{}] failed: {}", type, s.error())));
  }
  if (auto s = EncodeTotalLen(buf, body_len); !s) {
    return Fail(Error(fmt::format("encode tlv totalLen failed: {}", s.error())));
  }
  for (const KvPair& p : pairs) {
    if (auto s = EncodeBytes(buf, p.key, p.value); !s) {
      return Fail(Error(fmt::format("encode tlv bytes [{}:{}] failed: {}", p.key,
                                    ValueList(p.value), s.error())));
    }
  }
  return buf;
}

Result<int64_t> SendTlvPacket(ByteStream& stream, uint16_t type, std::span<const KvPair> pairs) {
  Result<BytesBuffer> packet = EncodeTlvPacket(type, pairs);
  if (!packet) return Fail(std::move(packet.error()));
  auto n = stream.Write(*packet);
  if (!n) return Fail(std::move(n.error()));
  return static_cast<int64_t>(*n);
}

namespace {

// The checks of a header that ReadTlvPacket and ParseTlvPacket share: its type, then its length.
Result<size_t> BodyLength(std::span<const uint8_t> header, uint16_t want_type, size_t max_body) {
  auto h = DecodeHeaderTypeLength(header);
  if (!h) return Fail(std::move(h.error()));
  if (h->type != want_type) {
    return Fail(
        fmt::format("ReadTlvPacket unknown tlvType:{} not expected {}", h->type, want_type));
  }
  // B is unsigned 32-bit; compared widened, so no announced length counts as negative.
  const uint64_t body_len = h->length;
  if (body_len > max_body) {
    return Fail(fmt::format("tlv packet len:{} exceed buffer size: {}", body_len, max_body));
  }
  return static_cast<size_t>(body_len);
}

void TraceBody(std::span<const uint8_t> body) {
  if (log::Enabled(log::Level::kTrace)) {
    log::Tracef("ReadTlvPacket read value len:{}--{}, buf:{}", body.size(), body.size(),
                HexDump(body));
  }
}

}  // namespace

Status ReadTlvPacket(ByteStream& stream, uint16_t want_type, std::span<uint8_t> buffer,
                     TlvMap& out) {
  out.clear();
  uint8_t header[6];
  if (auto s = ReadFull(stream, header); !s) return s;
  Result<size_t> body_len = BodyLength(header, want_type, buffer.size());
  if (!body_len) return Fail(std::move(body_len.error()));
  std::span<uint8_t> body = buffer.first(*body_len);
  if (auto s = ReadFull(stream, body); !s) return s;
  TraceBody(body);
  return ParseTlvMessage(body, out);
}

Result<std::span<const uint8_t>> TlvPacketBody(std::span<const uint8_t> bytes, uint16_t want_type,
                                               size_t max_body) {
  if (bytes.empty()) return Fail(EofError());
  if (bytes.size() < 6) return Fail(UnexpectedEofError());
  Result<size_t> body_len = BodyLength(bytes.first(6), want_type, max_body);
  if (!body_len) return Fail(std::move(body_len.error()));
  std::span<const uint8_t> body = bytes.subspan(6);
  if (body.size() < *body_len) return Fail(body.empty() ? EofError() : UnexpectedEofError());
  body = body.first(*body_len);
  TraceBody(body);
  return body;
}

Status ParseTlvPacket(std::span<const uint8_t> bytes, uint16_t want_type, size_t max_body,
                      TlvMap& out) {
  out.clear();
  Result<std::span<const uint8_t>> body = TlvPacketBody(bytes, want_type, max_body);
  if (!body) return Fail(std::move(body.error()));
  return ParseTlvMessage(*body, out);
}

Status ParseTlvMessage(std::span<const uint8_t> body, TlvMap& out) {
  out.clear();
  return ForEachTlvPair(body, [&out](uint16_t key, std::span<const uint8_t> value) {
    out.insert_or_assign(key, value);
  });
}

Status ForEachTlvPair(std::span<const uint8_t> body, const TlvPairFunc& on_pair) {
  const size_t n = body.size();
  if (n == 0) return Fail("buf is null or empty error");
  if (n < 6) return Fail("buf tlv too short error");
  size_t pos = 0;
  while (pos != n) {
    if (n - pos < 6) return Fail(fmt::format("buf tlv format err, pos:{}, bufLen:{}", pos, n));
    const uint16_t key = static_cast<uint16_t>(body[pos] << 8 | body[pos + 1]);
    const uint64_t len = BigEndian32(&body[pos + 2]);
    // Compared without overflow: 6 + len never wraps in 64 bits.
    if (pos + 6 + len > n) {
      return Fail(fmt::format("buf tlv format err, pos:{}, tag:{}, length:{}", pos, key, len));
    }
    on_pair(key, body.subspan(pos + 6, len));
    pos += 6 + len;
  }
  return {};
}

}  // namespace gw::tlv
