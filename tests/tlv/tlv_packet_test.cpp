#include "tlv/tlv_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/log_capture.h"
#include "tlv/memory_stream.h"
#include "tlv/tlv.h"
#include "utils/hexdump.h"

namespace gw::tlv {
namespace {

using gw::testing::Cat;
using gw::testing::Header;
using gw::testing::LogCapture;
using gw::testing::MemoryStream;
using gw::testing::Packet;
using gw::testing::Pair;

using testing::Bytes;

TEST(SendTlvPacketTest, WritesExactBytesInOneWrite) {
  const std::vector<uint8_t> ab = Bytes("ab");
  const std::vector<uint8_t> xyz = Bytes("xyz");
  struct Case {
    std::string name;
    std::vector<KvPair> pairs;
    std::vector<uint8_t> want;
  };
  const std::vector<Case> cases = {
      {"one pair",
       {{1, 2, ab}},
       {0x00, 0x0C, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x61, 0x62}},
      {"no pairs", {}, {0x00, 0x0C, 0x00, 0x00, 0x00, 0x00}},
      {"pairs in list order, empty value",
       {{7, 3, xyz}, {1, 0, {}}, {65535, 2, ab}},
       Cat({Header(12, 23), Pair(7, "xyz"), Pair(1, ""), Pair(65535, "ab")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    MemoryStream s;
    auto n = SendTlvPacket(s, 12, c.pairs);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, static_cast<int64_t>(c.want.size()));
    ASSERT_EQ(s.writes.size(), 1u);
    EXPECT_EQ(s.writes[0], c.want);
    EXPECT_TRUE(logs.Records().empty());
  }
}

TEST(SendTlvPacketTest, DeclaredLengthMismatchLogsOnceAndSendsRealLengths) {
  LogCapture logs;
  const std::vector<uint8_t> abc = Bytes("abc");
  const KvPair pairs[] = {{4, 5, abc}};
  MemoryStream s;
  auto n = SendTlvPacket(s, 12, pairs);
  ASSERT_TRUE(n);
  EXPECT_EQ(s.Written(), Packet(12, Pair(4, "abc")));  // body length 9, value length 3
  const auto records = logs.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::kError);
  EXPECT_EQ(records[0].message, "[vexlo] getTlvPairsLen error:3--5");
  EXPECT_EQ(LogCapture::Str(records[0], "alarm"), "msg");
}

TEST(SendTlvPacketTest, OnlyTheSumsOfDeclaredLengthsAreCompared) {
  LogCapture logs;
  const std::vector<uint8_t> abc = Bytes("abc");
  const KvPair pairs[] = {{1, 4, abc}, {2, 2, abc}};  // +1 and -1 cancel out
  EXPECT_EQ(GetTlvPairsLen(pairs), 18);
  EXPECT_TRUE(logs.Records().empty());
}

TEST(SendTlvPacketTest, WriteFailureComesBackUnchanged) {
  MemoryStream s;
  s.write_error = Error("write tcp a->b: broken pipe");
  auto n = SendTlvPacket(s, 12, {});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "write tcp a->b: broken pipe");
}

TEST(TlvEncodeTest, TotalLengthOutside32BitsIsRefused) {
  BytesBuffer buf;
  EXPECT_TRUE(EncodeTotalLen(buf, 4294967295));
  EXPECT_EQ(buf, (BytesBuffer{0xff, 0xff, 0xff, 0xff}));
  buf.clear();
  auto s = EncodeTotalLen(buf, 4294967296);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "tlv body length 4294967296 exceeds 4294967295");
  EXPECT_FALSE(EncodeTotalLen(buf, -1));
  EXPECT_TRUE(buf.empty());
}

TEST(DecodeHeaderTypeLengthTest, Table) {
  struct Case {
    std::vector<uint8_t> in;
    std::string err;  // empty: success
    uint16_t type = 0;
    uint32_t length = 0;
  };
  const std::vector<Case> cases = {
      {{}, "EOF"},
      {{0x00}, "unexpected EOF"},
      {{0x00, 0x0C}, "EOF"},
      {{0x00, 0x0C, 0x00}, "unexpected EOF"},
      {{0x00, 0x0C, 0x00, 0x00, 0x01}, "unexpected EOF"},
      {{0x00, 0x0C, 0x00, 0x00, 0x01, 0x02}, "", 12, 258},
      {{0xff, 0xfe, 0xff, 0xff, 0xff, 0xff, 0x99}, "", 65534, 4294967295},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.size());
    auto h = DecodeHeaderTypeLength(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(h);
    EXPECT_EQ(h->type, c.type);
    EXPECT_EQ(h->length, c.length);
  }
}

// Every way ReadTlvPacket can end, each over a stream that hands out everything at once and over
// one that hands out a byte at a time.
TEST(ReadTlvPacketTest, FailureRows) {
  const Error timeout("read tcp 1.1.1.1:1->2.2.2.2:2: i/o timeout", Error::Kind::kTimeout);
  struct Case {
    std::string name;
    std::vector<uint8_t> input;
    size_t fail_at = SIZE_MAX;  // the stream ends (or fails) after this many bytes
    std::optional<Error> end_error;
    std::string err;
    size_t remaining;  // bytes left unread in the stream
  };
  const std::vector<uint8_t> body8 = Pair(1, "ab");
  const std::vector<Case> cases = {
      {"end before the header", {}, SIZE_MAX, {}, "EOF", 0},
      {"end inside the header", Header(12, 8), 3, {}, "unexpected EOF", 3},
      {"read fails inside the header", Header(12, 8), 3, timeout, timeout.Text(), 3},
      {"read fails before the header", Header(12, 8), 0, timeout, timeout.Text(), 6},
      {"wrong type",
       Packet(13, body8),
       SIZE_MAX,
       {},
       "ReadTlvPacket unknown tlvType:13 not expected 12",
       8},
      {"body longer than the buffer",
       Cat({Header(12, 8193), body8}),
       SIZE_MAX,
       {},
       "tlv packet len:8193 exceed buffer size: 8192",
       8},
      {"largest announced length is not negative",
       Header(12, 4294967295),
       SIZE_MAX,
       {},
       "tlv packet len:4294967295 exceed buffer size: 8192",
       0},
      {"end before the body", Header(12, 8), SIZE_MAX, {}, "EOF", 0},
      {"end inside the body", Packet(12, body8), 9, {}, "unexpected EOF", 5},
      {"read fails inside the body", Packet(12, body8), 9, timeout, timeout.Text(), 5},
      {"empty body", Header(12, 0), SIZE_MAX, {}, "buf is null or empty error", 0},
      {"body too short", Packet(12, {1, 2, 3}), SIZE_MAX, {}, "buf tlv too short error", 0},
      {"stray bytes after a pair",
       Packet(12, Cat({Pair(1, "x"), {0xAA, 0xBB}})),
       SIZE_MAX,
       {},
       "buf tlv format err, pos:7, bufLen:9",
       0},
      {"value runs past the end",
       Packet(12, Cat({Header(4, 10), {1, 2, 3, 4}})),
       SIZE_MAX,
       {},
       "buf tlv format err, pos:0, tag:4, length:10",
       0},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {SIZE_MAX, size_t{1}}) {
      SCOPED_TRACE(c.name + (chunk == 1 ? " (byte by byte)" : ""));
      MemoryStream s(c.input);
      s.chunk = chunk;
      s.fail_at = c.fail_at;
      if (c.end_error) s.end_error = *c.end_error;
      std::vector<uint8_t> buffer(kReadBufferSize);
      TlvMap m;
      auto st = ReadTlvPacket(s, 12, buffer, m);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.err);
      EXPECT_EQ(s.Remaining(), c.remaining);
      if (c.end_error) {
        EXPECT_TRUE(st.error().IsTimeout());
      }
    }
  }
}

TEST(ReadTlvPacketTest, BodyFillingTheBufferExactlyIsAccepted) {
  const std::vector<uint8_t> value(8192 - 6, 0x5A);
  MemoryStream s(Packet(12, Pair(1, value)));
  std::vector<uint8_t> buffer(8192);
  TlvMap m;
  ASSERT_TRUE(ReadTlvPacket(s, 12, buffer, m));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[1].size(), value.size());
  EXPECT_EQ(m[1].data(), buffer.data() + 6);  // a view into the caller's buffer, not a copy
}

TEST(ReadTlvPacketTest, TwoPacketsBackToBackAndTrailingBytesStayUnread) {
  MemoryStream s(Cat(
      {Packet(12, Pair(1, "first")), Packet(12, Cat({Pair(2, "x"), Pair(3, "")})), Bytes("tail")}));
  s.chunk = 5;
  std::vector<uint8_t> buffer(64);
  TlvMap m;
  ASSERT_TRUE(ReadTlvPacket(s, 12, buffer, m));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(std::string(m[1].begin(), m[1].end()), "first");
  ASSERT_TRUE(ReadTlvPacket(s, 12, buffer, m));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(std::string(m[2].begin(), m[2].end()), "x");
  EXPECT_TRUE(m[3].empty());
  EXPECT_EQ(s.Remaining(), 4u);
}

TEST(ReadTlvPacketTest, TraceLineCarriesTheHexDumpOnlyAtTrace) {
  const std::vector<uint8_t> body = Pair(1, "ab");
  {
    LogCapture logs(log::Level::kTrace);
    MemoryStream s(Packet(12, body));
    std::vector<uint8_t> buffer(64);
    TlvMap m;
    ASSERT_TRUE(ReadTlvPacket(s, 12, buffer, m));
    const auto records = logs.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::kTrace);
    EXPECT_EQ(records[0].message,
              "ReadTlvPacket read value len:8--8, buf:00000000  "
              "00 01 00 00 00 02 61 62                           |......ab|\n");
    EXPECT_FALSE(records[0].fields.contains("alarm"));
  }
  {
    LogCapture logs(log::Level::kDebug);
    MemoryStream s(Packet(12, body));
    std::vector<uint8_t> buffer(64);
    TlvMap m;
    ASSERT_TRUE(ReadTlvPacket(s, 12, buffer, m));
    EXPECT_TRUE(logs.Records().empty());
  }
}

TEST(ReadTlvPacketTest, StreamThatNeverProgressesFails) {
  struct Stuck : gw::testing::MemoryStream {
    Result<size_t> Read(std::span<uint8_t>) override { return size_t{0}; }
  } s;
  std::vector<uint8_t> buffer(64);
  TlvMap m;
  auto st = ReadTlvPacket(s, 12, buffer, m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "multiple Read calls return no data or error");
}

TEST(ParseTlvMessageTest, LastValueOfARepeatedKeyWinsAndPairsBeforeAFaultAreKept) {
  const auto body = Cat({Pair(4, "one"), Pair(5, ""), Pair(4, "two")});
  TlvMap m;
  ASSERT_TRUE(ParseTlvMessage(body, m));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(std::string(m[4].begin(), m[4].end()), "two");

  const auto broken = Cat({Pair(1, "kept"), Header(2, 100)});
  auto st = ParseTlvMessage(broken, m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "buf tlv format err, pos:10, tag:2, length:100");
  ASSERT_EQ(m.size(), 1u);  // cleared first, then the pair before the fault
  EXPECT_EQ(std::string(m[1].begin(), m[1].end()), "kept");
}

TEST(ParseTlvMessageTest, LengthNearTheTopOfTheRangeDoesNotWrap) {
  const auto body = Cat({Pair(1, "a"), Header(9, 0xffffffff), {0}});
  TlvMap m;
  auto st = ParseTlvMessage(body, m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "buf tlv format err, pos:7, tag:9, length:4294967295");
}

}  // namespace
}  // namespace gw::tlv
