#include "tlv/tlv_health.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "tlv/memory_stream.h"

namespace gw::tlv {
namespace {

using gw::testing::Cat;
using gw::testing::Header;
using gw::testing::LogCapture;
using gw::testing::MemoryStream;
using gw::testing::Packet;
using gw::testing::Pair;

using V = std::vector<uint8_t>;

std::vector<uint8_t> TimeValue(int64_t t) {
  std::vector<uint8_t> v;
  for (int s = 56; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(static_cast<uint64_t>(t) >> s));
  return v;
}

TEST(HealthCheckReqTest, WritesThe81BytePacket) {
  LogCapture logs;
  HealthCheckReq req{.request_id = "0b9f6a52-3c4e-4d1a-9a5b-7c8d9e0f1a2b",
                     .time = 256,
                     .off_addr = "10.1.2.3:8443"};
  ASSERT_EQ(req.request_id.size(), 36u);
  ASSERT_EQ(req.off_addr.size(), 13u);
  MemoryStream s;
  auto n = req.Write(s);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 81);
  ASSERT_EQ(s.writes.size(), 1u);
  const std::vector<uint8_t> want =
      Cat({{0x00, 0x0C, 0x00, 0x00, 0x00, 0x4B},
           Pair(1, req.request_id),
           {0x00, 0x02, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00},
           Pair(3, "10.1.2.3:8443")});
  EXPECT_EQ(s.writes[0], want);
  EXPECT_TRUE(logs.Records().empty());  // declared lengths match
}

TEST(HealthCheckReqTest, EncodeDeclaresEachValueLength) {
  HealthCheckReq req{.request_id = "id", .time = -1, .off_addr = "h:1"};
  const auto pairs = req.Encode();
  ASSERT_EQ(pairs.size(), 3u);
  const uint16_t keys[] = {1, 2, 3};
  const int64_t lens[] = {2, 8, 3};
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(pairs[k].key, keys[k]);
    EXPECT_EQ(pairs[k].len, lens[k]);
    EXPECT_EQ(pairs[k].value.size(), static_cast<size_t>(lens[k]));
  }
  EXPECT_EQ(std::vector<uint8_t>(pairs[1].value.begin(), pairs[1].value.end()),
            std::vector<uint8_t>(8, 0xff));
}

// One table for both readers: from a stream (Read) and from bytes in memory (Parse), which must
// agree on every outcome and text.
TEST(HealthCheckRespTest, ReadAndParseTable) {
  const auto time = TimeValue(1700000000);
  struct Case {
    std::string name;
    std::vector<uint8_t> packet;
    std::string err{};  // empty: success
    uint8_t code = 0;
    int64_t time = 0;
    std::string err_msg{};
    bool successful = false;
  };
  const std::vector<Case> cases = {
      {"healthy", Packet(12, Cat({Pair(4, V{0}), Pair(2, time), Pair(5, "")})), "", 0, 1700000000,
       "", true},
      {"error text", Packet(12, Cat({Pair(4, V{0}), Pair(2, time), Pair(5, "dial off failed")})),
       "", 0, 1700000000, "dial off failed", false},
      {"non-zero code", Packet(12, Cat({Pair(5, ""), Pair(2, time), Pair(4, V{3})})), "", 3,
       1700000000, "", false},
      {"code uses the first byte", Packet(12, Cat({Pair(4, V{2, 7}), Pair(2, time), Pair(5, "")})),
       "", 2, 1700000000, "", false},
      {"time uses the first 8 bytes",
       Packet(12, Cat({Pair(4, V{0}), Pair(2, Cat({TimeValue(-5), {0x99}})), Pair(5, "")})), "", 0,
       -5, "", true},
      {"other keys ignored",
       Packet(12, Cat({Pair(1, "id"), Pair(4, V{0}), Pair(3, "a:1"), Pair(2, time), Pair(99, "z"),
                       Pair(5, "")})),
       "", 0, 1700000000, "", true},
      {"repeated key counts with its last value",
       Packet(12, Cat({Pair(4, V{0}), Pair(2, time), Pair(5, ""), Pair(4, V{9})})), "", 9,
       1700000000, "", false},
      {"no error text pair", Packet(12, Cat({Pair(4, V{0}), Pair(2, time)})),
       "decode no TlvHealthCheckSubTypeErrMsg tlv pair"},
      {"empty code", Packet(12, Cat({Pair(4, ""), Pair(2, time), Pair(5, "")})),
       "decode no TlvHealthCheckSubTypeCode tlv pair"},
      {"no code", Packet(12, Cat({Pair(2, time), Pair(5, "")})),
       "decode no TlvHealthCheckSubTypeCode tlv pair"},
      {"short time", Packet(12, Cat({Pair(4, V{0}), Pair(2, V{0, 0, 1, 0}), Pair(5, "")})),
       "decode no TlvHealthCheckSubTypeTime tlv pair"},
      {"no time", Packet(12, Cat({Pair(4, V{0}), Pair(5, "")})),
       "decode no TlvHealthCheckSubTypeTime tlv pair"},
      {"code checked before time and text", Packet(12, Pair(1, "x")),
       "decode no TlvHealthCheckSubTypeCode tlv pair"},
      {"wrong type", Packet(13, Cat({Pair(4, V{0}), Pair(2, time), Pair(5, "")})),
       "ReadTlvPacket unknown tlvType:13 not expected 12"},
      {"body over 8192 bytes", Header(12, 8193), "tlv packet len:8193 exceed buffer size: 8192"},
      {"stream ends", {}, "EOF"},
      {"stream ends inside the header", {0, 12, 0}, "unexpected EOF"},
      {"stream ends after the header", Header(12, 10), "EOF"},
      {"stream ends inside the body", Cat({Header(12, 10), {0, 4}}), "unexpected EOF"},
      {"empty body", Header(12, 0), "buf is null or empty error"},
      {"a pair runs past the body", Packet(12, Cat({Pair(4, V{0}), {0, 2, 0, 0, 0, 9, 1}})),
       "buf tlv format err, pos:7, tag:2, length:9"},
      {"bytes after the packet ignored",
       Cat({Packet(12, Cat({Pair(4, V{0}), Pair(2, time), Pair(5, "")})), {1, 2, 3}}), "", 0,
       1700000000, "", true},
  };
  for (const Case& c : cases) {
    for (bool from_stream : {true, false}) {
      SCOPED_TRACE(c.name + (from_stream ? " (Read)" : " (Parse)"));
      MemoryStream s(c.packet);
      HealthCheckResp resp;
      auto st = from_stream ? resp.Read(s) : resp.Parse(c.packet);
      if (!c.err.empty()) {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Text(), c.err);
        continue;
      }
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(resp.code, c.code);
      EXPECT_EQ(resp.time, c.time);
      EXPECT_EQ(resp.err_msg, c.err_msg);
      EXPECT_EQ(resp.IsSuccessful(), c.successful);
    }
  }
}

TEST(HealthCheckRespTest, WritesWhatReadDecodes) {
  HealthCheckResp sent{.code = 1, .time = 1700000000, .err_msg = "node says no"};
  MemoryStream out;
  auto n = sent.Write(out);
  ASSERT_TRUE(n) << n.error().Text();
  ASSERT_EQ(out.writes.size(), 1u);
  const std::vector<uint8_t> want =
      Packet(12, Cat({Pair(4, V{1}), Pair(2, TimeValue(1700000000)), Pair(5, "node says no")}));
  EXPECT_EQ(out.writes[0], want);
  EXPECT_EQ(*n, static_cast<int64_t>(want.size()));

  HealthCheckResp got;
  {
    MemoryStream in(out.writes[0]);
    ASSERT_TRUE(got.Read(in));
  }  // the text is a copy: it outlives the bytes it was read from
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.time, 1700000000);
  EXPECT_EQ(got.err_msg, "node says no");
}

TEST(HealthCheckRespTest, IsSuccessfulIgnoresTime) {
  EXPECT_TRUE((HealthCheckResp{.code = 0, .time = 12345, .err_msg = ""}.IsSuccessful()));
  EXPECT_FALSE((HealthCheckResp{.code = 0, .time = 0, .err_msg = "x"}.IsSuccessful()));
  EXPECT_FALSE((HealthCheckResp{.code = 255, .time = 0, .err_msg = ""}.IsSuccessful()));
}

}  // namespace
}  // namespace gw::tlv
