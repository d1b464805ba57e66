// Two ends of one real TCP connection on 127.0.0.1, for tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "net/tcp_conn.h"

namespace gw::testing {

struct LoopbackPair {
  std::optional<TcpConn> client;
  std::optional<TcpConn> server;
};

inline LoopbackPair MakeLoopbackPair() {
  LoopbackPair p;
  auto listener = TcpListener::Listen("127.0.0.1:0");
  EXPECT_TRUE(listener) << listener.error().Text();
  if (!listener) return p;
  auto client = Dial(listener->Addr(), std::chrono::seconds(5));
  EXPECT_TRUE(client) << client.error().Text();
  if (!client) return p;
  auto server = listener->Accept(std::chrono::seconds(5));
  EXPECT_TRUE(server) << server.error().Text();
  if (!server) return p;
  p.client.emplace(std::move(*client));
  p.server.emplace(std::move(*server));
  return p;
}

// Reads exactly n bytes (in as many reads as it takes) or fails the test.
inline std::vector<uint8_t> ReadExactly(ByteStream& s, size_t n, size_t chunk = SIZE_MAX) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  while (got < n) {
    auto r = s.Read(std::span(out).subspan(got, std::min(chunk, n - got)));
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

}  // namespace gw::testing
