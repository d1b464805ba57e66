// The metrics endpoint of the real daemon against hostile clients on loopback: a huge request head,
// hundreds of idle connections under a low descriptor limit, clients that trickle their heads.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "net/tcp_listener.h"
#include "support/daemon_harness.h"
#include "support/http_probe.h"
#include "utils/fd.h"

namespace gw::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kMetricsGaKey = "metrics-endpoint-test-key";

// A port that was free a moment ago on 127.0.0.1.
int UnusedPort() {
  auto l = TcpListener::Listen("127.0.0.1:0");
  if (!l) throw std::runtime_error("no free port");
  return std::stoi(l->Addr().substr(l->Addr().rfind(':') + 1));
}

// A blocking connection to 127.0.0.1:port that sends nothing; invalid when it cannot connect.
UniqueFd IdleConnection(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  return fd;
}

// Whether the server has closed fd (EOF or reset) within wait.
bool PeerClosed(int fd, std::chrono::milliseconds wait) {
  const timeval tv{static_cast<time_t>(wait.count() / 1000),
                   static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b[256];
  for (;;) {
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

long VmRssKb(const Daemon& d) { return std::stol(d.Status("VmRSS")); }

bool Healthy(const std::string& addr) {
  return HttpBody(HttpExchange(addr, "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n", 10s)) == "ok";
}

class MetricsEndpointTest : public ::testing::Test {
 protected:
  void StartDaemon(json extra = json::object(), DaemonOptions options = {}) {
    port_ = UnusedPort();
    addr_ = "127.0.0.1:" + std::to_string(port_);
    json config = {{"metrics_listen", addr_}, {"local_ip", "x"}};
    config.update(extra);
    daemon_ = std::make_unique<Daemon>(dir_.path(), config, options);
    ASSERT_TRUE(Eventually([&] { return Healthy(addr_); }, 30s)) << daemon_->Tail();
  }

  TempDir dir_;
  std::unique_ptr<Daemon> daemon_;
  int port_ = 0;
  std::string addr_;
};

// 40 MB of small header lines: answered 431 once the head passes 8 KiB, and the daemon's memory
// does not grow with what the client sends.
TEST_F(MetricsEndpointTest, AHugeRequestHeadIsRefusedAndMemoryStaysFlat) {
  StartDaemon();
  const long before = VmRssKb(*daemon_);
  UniqueFd fd = IdleConnection(port_);
  ASSERT_TRUE(fd);
  const timeval tv{30, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::atomic<size_t> sent{0};
  std::jthread writer([&] {
    std::string lines;
    for (int i = 0; lines.size() < 64 * 1024; ++i) lines += fmt::format("X-Filler-{}: a\r\n", i);
    std::string chunk = "GET /metrics HTTP/1.1\r\n" + lines;
    while (sent < 40u * 1024 * 1024) {
      const ssize_t n = ::send(fd.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the server closed the connection, as it should
      sent += static_cast<size_t>(n);
      chunk = lines;
    }
  });
  std::string answer;
  char b[4096];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), b, sizeof b, 0);
    if (n <= 0) break;
    answer.append(b, static_cast<size_t>(n));
  }
  writer.join();
  const int status = HttpStatus(answer);
  EXPECT_TRUE(status == 431 || status == 400) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(Healthy(addr_)) << daemon_->Tail();
  const long after = VmRssKb(*daemon_);
  EXPECT_LT(after - before, 8 * 1024) << before << " kB -> " << after << " kB";
}

// 200 connections that never send a byte, with the daemon's descriptor limit at 128: the probes
// and the sender keep their descriptors, nothing fails and nothing is raised; /healthz answers
// again once the idle ones are cut.
TEST_F(MetricsEndpointTest, IdleConnectionsDoNotStarveTheProbes) {
  TestCert cert = MakeSelfSignedCert(dir_.path(), "sink");
  Sink sink(TlsSinkArgs(cert, "SECmetrics-test"));
  NodeSim healthy(kMetricsGaKey);
  DaemonOptions options;
  options.max_files = 128;
  json c = RobotKeys(sink, cert, "SECmetrics-test", "metrics-test-token");
  c.update({{"ga_secret", kMetricsGaKey},
            {"ga_frequency", 1},
            {"ga_alarm_time", 2},
            {"ga_addr", json::array({{{"name", "healthy"},
                                      {"up_addr", {healthy.addr()}},
                                      {"off_addr", {"198.51.100.7:443"}},
                                      {"switch", true}}})}});
  StartDaemon(c, options);
  auto successes = [&] {
    size_t n = 0;
    for (const LogEntry& e : daemon_->Entries()) {
      if (e.value("action", "") == "CheckHealth" && e.value("msg", "") == "success") ++n;
    }
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return successes() >= 1 && sink.MessageCount() >= 1; }, 30s))
      << daemon_->Tail() << sink.Out();

  std::vector<UniqueFd> idle;
  for (int i = 0; i < 200; ++i) {
    UniqueFd fd = IdleConnection(port_);
    ASSERT_TRUE(fd) << i;
    idle.push_back(std::move(fd));
  }
  const size_t during = successes();
  // The idle ones are cut (each giving way to the next, the last ones at their deadline); scrapes
  // work again.
  ASSERT_TRUE(Eventually([&] { return Healthy(addr_); }, 60s)) << daemon_->Tail();
  for (UniqueFd& fd : idle) EXPECT_TRUE(PeerClosed(fd.get(), 30s));
  ASSERT_TRUE(Eventually([&] { return successes() >= during + 3; }, 30s)) << daemon_->Tail();
  EXPECT_TRUE(daemon_->LinesWith("check failed").empty()) << daemon_->Tail();
  EXPECT_TRUE(daemon_->LinesWith("open files").empty()) << daemon_->Tail();
  EXPECT_EQ(sink.MessageCount(), 1) << sink.Out();  // the start-up notice only
}

// Ten clients that send their heads a byte at a time hold no thread: /healthz answers while they
// go on, and at most 16 clients are held at once.
TEST_F(MetricsEndpointTest, TricklingClientsDoNotHoldTheEndpoint) {
  StartDaemon();
  std::vector<UniqueFd> slow;
  for (int i = 0; i < 10; ++i) {
    slow.push_back(IdleConnection(port_));
    ASSERT_TRUE(slow.back());
  }
  std::atomic<bool> stop{false};
  std::jthread trickle([&] {
    const std::string head = "GET /metrics HTTP/1.1\r\nX-Slow: ";
    for (size_t i = 0; !stop; ++i) {
      for (UniqueFd& fd : slow) {
        const char b = i < head.size() ? head[i] : 'x';
        (void)::send(fd.get(), &b, 1, MSG_NOSIGNAL);
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Healthy(addr_)) << i << "\n" << daemon_->Tail();
  stop = true;
  trickle.join();
}

// HTTP/1.1 framing as the daemon answers it: Host once, the absolute form and OPTIONS *, and
// Transfer-Encoding refused with 400 where its framing is unsound.
TEST_F(MetricsEndpointTest, RequestFramingCases) {
  StartDaemon();
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n", 200},
      {"GET /metrics HTTP/1.0\r\n\r\n", 200},
      {"GET /metrics HTTP/1.1\r\n\r\n", 400},
      {"GET /metrics HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n", 400},
      {"GET /metrics HTTP/1.1\r\nHost: h h\r\n\r\n", 400},
      {"GET http://h:9/metrics HTTP/1.1\r\nHost: h:9\r\n\r\n", 200},
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", 200},
      {"GET * HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"POST /metrics HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
      {"POST /metrics HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"POST /metrics HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: "
       "5\r\n\r\n0\r\n\r\n",
       400},
      {"POST /metrics HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(HttpStatus(HttpExchange(addr_, c.request, 10s)), c.status);
  }
}

// With all 16 places held by idle clients, a scrape waits in the listen queue until the idlest
// may give way, and is answered; the other 15 are kept.
TEST_F(MetricsEndpointTest, AFullEndpointMakesRoomForAWholeRequest) {
  StartDaemon();
  // Unless their 5-second deadline passed meanwhile on a very busy machine (then tried again).
  for (int round = 0;; ++round) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<UniqueFd> held;
    for (int i = 0; i < 16; ++i) {
      held.push_back(IdleConnection(port_));
      ASSERT_TRUE(held.back());
    }
    EXPECT_TRUE(Healthy(addr_)) << daemon_->Tail();
    size_t open = 0;
    for (UniqueFd& fd : held) open += PeerClosed(fd.get(), 10ms) ? 0 : 1;
    if (open == 15) {
      EXPECT_TRUE(PeerClosed(held.front().get(), 10ms));  // the first, silent longest
      break;
    }
    ASSERT_GE(std::chrono::steady_clock::now() - start, 4s) << open << " of 16 held";
    ASSERT_LT(round, 3) << "the held clients were always cut before the scrape was answered";
  }
}

}  // namespace
}  // namespace gw::testing
