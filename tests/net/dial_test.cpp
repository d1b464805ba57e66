#include "net/dial.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/loopback_pair.h"
#include "net/tcp_listener.h"
#include "utils/addr.h"

namespace gw {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A port on 127.0.0.1 that nobody listens on (bound and released; nothing else here takes it).
uint16_t ClosedPort() {
  auto l = TcpListener::Listen("127.0.0.1:0");
  EXPECT_TRUE(l);
  const std::string addr = l->Addr();
  return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

TEST(DialTest, Errors) {
  const uint16_t port = ClosedPort();
  struct Case {
    std::string address;
    std::string err;  // exact text, or a prefix when it ends in "*"
  };
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(port),
       "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused"},
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:70000", "dial tcp: address 127.0.0.1:70000: invalid port"},
      {"[::1]", "dial tcp: address [::1]: missing port in address"},
      {"::1:80", "dial tcp: address ::1:80: too many colons in address"},
      {"no-such-host.invalid:80", "dial tcp: lookup no-such-host.invalid: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto conn = Dial(c.address, std::chrono::seconds(3));
    ASSERT_FALSE(conn);
    if (c.err.ends_with('*')) {
      EXPECT_TRUE(conn.error().Text().starts_with(c.err.substr(0, c.err.size() - 1)))
          << conn.error().Text();
    } else {
      EXPECT_EQ(conn.error().Text(), c.err);
    }
  }
}

// A listener whose accept queue is full drops new SYNs, so a connect to it never completes.
TEST(DialTest, TimeoutWhileConnecting) {
  gw::testing::Blackhole hole;
  const std::string& addr = hole.Addr();
  const auto start = steady_clock::now();
  auto c = Dial(addr, milliseconds(300));
  const auto waited = steady_clock::now() - start;
  ASSERT_FALSE(c) << "the accept queue did not fill";
  EXPECT_TRUE(c.error().IsTimeout());
  EXPECT_EQ(c.error().Text(), "dial tcp " + addr + ": i/o timeout");
  EXPECT_GE(waited, milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST(DialTest, HostNamesAndIpv6) {
  auto l4 = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l4);
  const std::string port = l4->Addr().substr(l4->Addr().rfind(':') + 1);
  auto byname = Dial("localhost:" + port, std::chrono::seconds(3));
  // localhost may resolve to ::1 first; some address of it must reach the IPv4 listener.
  ASSERT_TRUE(byname) << byname.error().Text();
  auto accepted = l4->Accept(std::chrono::seconds(3));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->RemoteAddr(), byname->LocalAddr());

  auto l6 = TcpListener::Listen("[::1]:0");
  if (!l6) GTEST_SKIP() << "no IPv6 loopback: " << l6.error().Text();
  auto c6 = Dial(l6->Addr(), std::chrono::seconds(3));
  ASSERT_TRUE(c6) << c6.error().Text();
  EXPECT_TRUE(c6->RemoteAddr().starts_with("[::1]:"));
  EXPECT_EQ(c6->RemoteAddr(), l6->Addr());
}

// Every spelling of a port that the configuration check accepts reaches that port.
TEST(DialTest, PortSpellingsTheConfigurationCheckAccepts) {
  auto l = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  const std::string port = l->Addr().substr(l->Addr().rfind(':') + 1);
  for (const std::string& spelled : {port, "+" + port, "0" + port, "+00" + port}) {
    const std::string addr = "127.0.0.1:" + spelled;
    SCOPED_TRACE(addr);
    ASSERT_TRUE(CheckAddr(addr));
    auto c = Dial(addr, std::chrono::seconds(3));
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(c->RemoteAddr(), l->Addr());
    ASSERT_TRUE(l->Accept(std::chrono::seconds(3)));
  }
}

// A resolver that does not answer until the test lets it: lookups that name "held.test" wait on
// the gate; every other name is answered at once with "no such name".
struct Gate {
  std::mutex mu;  // guards open
  std::condition_variable cv;
  bool open = false;
};
Gate g_gate;

int HeldLookup(const char* node, const char*, const addrinfo*, addrinfo**) {
  if (std::string_view(node) == "held.test") {
    std::unique_lock lock(g_gate.mu);
    g_gate.cv.wait(lock, [] { return g_gate.open; });
  }
  return EAI_NONAME;
}

// Lookups that the resolver never answers hold their places; beyond kMaxLookups a dial that needs
// a lookup fails at once, and the places come back when the resolver answers.
TEST(DialTest, HostNameLookupsInFlightAreBounded) {
  SetLookupForTesting(HeldLookup);
  for (int i = 0; i < kMaxLookups; ++i) {
    auto c = Dial("held.test:80", milliseconds(50));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "dial tcp: lookup held.test: i/o timeout");
    EXPECT_TRUE(c.error().IsTimeout());
  }
  const auto start = steady_clock::now();
  auto refused = Dial("other.test:80", std::chrono::seconds(30));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "dial tcp: lookup other.test: too many lookups in flight (4)");
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
  // A numeric address needs no lookup and is not held back.
  auto l = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  EXPECT_TRUE(Dial(l->Addr(), std::chrono::seconds(5)));

  {
    std::lock_guard lock(g_gate.mu);
    g_gate.open = true;
  }
  g_gate.cv.notify_all();
  std::string last;
  const auto give_up = steady_clock::now() + std::chrono::seconds(20);
  while (steady_clock::now() < give_up) {
    auto c = Dial("other.test:80", std::chrono::seconds(5));
    last = c ? "connected" : c.error().Text();
    if (last.find("too many") == std::string::npos) break;
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_TRUE(last.starts_with("dial tcp: lookup other.test: ")) << last;
  EXPECT_EQ(last.find("too many"), std::string::npos) << last;
  SetLookupForTesting(nullptr);
}

}  // namespace
}  // namespace gw
