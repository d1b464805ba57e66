// Real TCP peers on 127.0.0.1 for tests: two ends of one connection, and a listener that never
// answers.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "net/dial.h"
#include "net/tcp_conn.h"
#include "net/tcp_listener.h"
#include "utils/fd.h"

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

// A listener whose accept queue is full: new connection attempts get no answer.
class Blackhole {
 public:
  Blackhole() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    EXPECT_EQ(::listen(fd_.get(), 0), 0);
    socklen_t len = sizeof sin;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sin), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
    // Connections that complete until one no longer does.
    for (int i = 0; i < 8; ++i) {
      auto c = Dial(addr_, std::chrono::milliseconds(300));
      if (!c) break;
      fillers_.push_back(std::move(*c));
    }
    EXPECT_FALSE(fillers_.empty());
    EXPECT_LT(fillers_.size(), 8u) << "the accept queue never filled";
  }
  const std::string& Addr() const { return addr_; }

 private:
  UniqueFd fd_;
  std::string addr_;
  std::vector<TcpConn> fillers_;
};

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
