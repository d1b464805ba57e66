#include "secure_connection/secure_tcp.h"

#include <gtest/gtest.h>

#include "net/loopback_pair.h"
#include "support/bytes.h"

namespace gw {
namespace {

using gw::testing::MakeLoopbackPair;
using gw::testing::ReadExactly;

constexpr std::string_view kLinkKey = "link-key";

using testing::Bytes;

Cipher Fresh() { return *NewCipher(kLinkKey); }

struct WrappedPair {
  std::optional<WrapSecureTcpConn> client;  // enciphering
  std::optional<TcpConn> raw_server;        // sees ciphertext
};

WrappedPair MakeWrapped() {
  auto p = MakeLoopbackPair();
  WrappedPair w;
  if (!p.client || !p.server) return w;
  w.client.emplace(NewWrapSecureTcpConn(std::move(*p.client), Fresh()));
  w.raw_server.emplace(std::move(*p.server));
  return w;
}

TEST(WrapSecureTcpConnTest, WritesInPiecesEncipherLikeOneWrite) {
  auto w = MakeWrapped();
  ASSERT_TRUE(w.client && w.raw_server);
  const auto plain = Bytes(
      "fourteen bytes"
      "six by");
  ASSERT_EQ(plain.size(), 20u);
  std::vector<uint8_t> first(plain.begin(), plain.begin() + 14);
  std::vector<uint8_t> second(plain.begin() + 14, plain.end());
  ASSERT_TRUE(w.client->Write(first));
  ASSERT_TRUE(w.client->Write(second));

  std::vector<uint8_t> at_once = plain;
  Fresh().Encode(at_once);
  EXPECT_EQ(ReadExactly(*w.raw_server, 20), at_once);
  // The caller's bytes hold the ciphertext afterwards.
  EXPECT_EQ(first, std::vector<uint8_t>(at_once.begin(), at_once.begin() + 14));
  EXPECT_EQ(second, std::vector<uint8_t>(at_once.begin() + 14, at_once.end()));
}

TEST(WrapSecureTcpConnTest, ReaderDeciphersChunksOfAnySize) {
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, size_t{64}}) {
    SCOPED_TRACE(chunk);
    auto p = MakeLoopbackPair();
    ASSERT_TRUE(p.client && p.server);
    WrapSecureTcpConn sender = NewWrapSecureTcpConn(std::move(*p.client), Fresh());
    WrapSecureTcpConn receiver = NewWrapSecureTcpConn(std::move(*p.server), Fresh());
    std::vector<uint8_t> plain(200);
    for (size_t k = 0; k < plain.size(); ++k) plain[k] = static_cast<uint8_t>(k);
    std::vector<uint8_t> out = plain;
    ASSERT_TRUE(sender.Write(out));
    EXPECT_EQ(ReadExactly(receiver, plain.size(), chunk), plain);
    // And back: the receiver's enc starts where the sender's dec does.
    auto reply = Bytes("reply");
    ASSERT_TRUE(receiver.Write(reply));
    EXPECT_EQ(ReadExactly(sender, 5), Bytes("reply"));
  }
}

TEST(WrapSecureTcpConnTest, FailedOrEmptyReadsLeaveDecWhereItWas) {
  auto w = MakeWrapped();
  ASSERT_TRUE(w.client && w.raw_server);
  const Rc4 start = w.client->cipher().dec;
  std::vector<uint8_t> none;
  auto r0 = w.client->Read(none);
  ASSERT_TRUE(r0);
  EXPECT_EQ(*r0, 0u);
  EXPECT_EQ(w.client->cipher().dec, start);

  ASSERT_TRUE(w.client->SetReadDeadline(std::chrono::steady_clock::now()));
  uint8_t buf[4];
  auto r = w.client->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsTimeout());
  EXPECT_EQ(w.client->cipher().dec, start);
}

TEST(WrapSecureTcpConnTest, FailedWriteStillAdvancesEncByTheFullLength) {
  auto w = MakeWrapped();
  ASSERT_TRUE(w.client && w.raw_server);
  ASSERT_TRUE(w.raw_server->Close());
  ASSERT_TRUE(w.client->conn().Close());
  std::vector<uint8_t> msg(10, 'm');
  EXPECT_FALSE(w.client->Write(msg));
  Cipher expected = Fresh();
  std::vector<uint8_t> skip(10);
  expected.Encode(skip);
  EXPECT_EQ(w.client->cipher().enc, expected.enc);
}

TEST(WrapSecureTcpConnTest, OtherOperationsPassThrough) {
  auto p = MakeLoopbackPair();
  ASSERT_TRUE(p.client && p.server);
  const std::string local = p.client->LocalAddr();
  const std::string remote = p.client->RemoteAddr();
  WrapSecureTcpConn w = NewWrapSecureTcpConn(std::move(*p.client), Fresh());
  EXPECT_EQ(w.LocalAddr(), local);
  EXPECT_EQ(w.RemoteAddr(), remote);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(w.SetDeadline(start + std::chrono::milliseconds(50)));
  uint8_t buf[1];
  auto r = w.Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "read tcp " + local + "->" + remote + ": i/o timeout");
  ASSERT_TRUE(w.Close());
  auto again = w.Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(),
            "close tcp " + local + "->" + remote + ": use of closed network connection");
  EXPECT_FALSE(w.SetWriteDeadline(start));
}

}  // namespace
}  // namespace gw
