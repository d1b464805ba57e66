// The programs against hostile peers on loopback: clients of the two HTTP servers (the daemon's
// metrics endpoint, the relay's webhook) that hold connections open without finishing their
// requests and keep coming back, and an Alertmanager stand-in whose answer never ends its head.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "alarm/robot_process.h"
#include "net/tcp_listener.h"
#include "support/alertmanager.h"
#include "support/built_robot.h"
#include "support/daemon_harness.h"
#include "support/http_probe.h"

namespace gw::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kWebhookToken = "hostile-test-webhook-token";
constexpr std::string_view kRobotSecret = "SEC-hostile-test";

void SendAll(TcpConn& c, std::string_view bytes) {
  std::string b(bytes);
  (void)c.Write({reinterpret_cast<uint8_t*>(b.data()), b.size()});
}

// Clients that connect to addr, send the start of a request and nothing more, wait until the
// server closes, and come again at once, until the object goes away.
class HostileClients {
 public:
  HostileClients(std::string addr, std::vector<std::string> requests) {
    for (std::string& request : requests) {
      threads_.emplace_back([this, addr, request = std::move(request)](std::stop_token stop) {
        while (!stop.stop_requested()) {
          auto c = Dial(addr, 10s);
          if (!c) continue;
          SendAll(*c, request);
          ++connections_;
          // Until the server closes; no longer than a moment when stopping.
          while (!stop.stop_requested() && !ClosedByPeer(*c, 100ms)) {
          }
        }
      });
    }
  }
  size_t connections() const { return connections_; }

 private:
  std::atomic<size_t> connections_{0};
  std::vector<std::jthread> threads_;  // last: stop before the counter goes
};

// Twenty requests that never end: sixteen heads cut short, enough to take every place, and four
// whole heads (without the webhook's token) whose announced body never comes.
std::vector<std::string> StalledRequests(std::string_view path) {
  std::vector<std::string> out;
  for (int i = 0; i < 16; ++i) {
    out.push_back(fmt::format("POST {} HTTP/1.1\r\nHost: h\r\nX-Wait: ", path));
  }
  for (int i = 0; i < 4; ++i) {
    out.push_back(
        fmt::format("POST {} HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n{{", path));
  }
  return out;
}

std::string WebhookPayload(int i) {
  return json{{"version", "4"},
              {"status", "firing"},
              {"receiver", "ops"},
              {"groupLabels",
               {{"alertname", "GatewardenPathDown"}, {"up", fmt::format("10.0.0.{}:443", i)}}},
              {"commonLabels", {{"alertname", "GatewardenPathDown"}}},
              {"alerts", json::array({{{"status", "firing"},
                                       {"labels", {{"alertname", "GatewardenPathDown"}}},
                                       {"annotations", {{"summary", "path down"}}}}})}}
      .dump();
}

// While twenty hostile clients at each server keep coming back, every webhook reaches the relay
// and every scrape the daemon's metrics endpoint.
TEST(HostilePeersTest, StalledClientsDoNotKeepWebhooksOrScrapesOut) {
  TempDir dir;
  TestCert cert = MakeSelfSignedCert(dir.path(), "sink");
  Sink sink(TlsSinkArgs(cert, kRobotSecret));
  const std::string relay_addr = fmt::format("127.0.0.1:{}", FreeLoopbackPort());
  const std::string relay_config =
      dir.Write("relay.json", json{{"listen", relay_addr},
                                   {"webhook_token", kWebhookToken},
                                   {"robots",
                                    {{"ops",
                                      {{"access_token", "AT-hostile-test"},
                                       {"secret", kRobotSecret},
                                       {"ding_endpoint", sink.endpoint()},
                                       {"ding_ca_file", cert.cert_file},
                                       {"ding_max_per_minute", 1000}}}}}}
                                  .dump());
  Child relay({BuiltProgram("ding-relay"), "-f", relay_config});
  ASSERT_TRUE(Eventually(
      [&] { return relay.Err().find("[Relay] listening on") != std::string::npos; }, 30s))
      << relay.Describe() << relay.Err();
  const std::string metrics_addr = fmt::format("127.0.0.1:{}", FreeLoopbackPort());
  TempDir daemon_dir;
  Daemon daemon(daemon_dir.path(), {{"metrics_listen", metrics_addr}, {"local_ip", "x"}});
  auto scrape = [&] {
    const std::string answer =
        HttpExchange(metrics_addr, "GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n", 15s);
    return HttpStatus(answer) == 200 && answer.find("gatewarden_") != std::string::npos;
  };
  ASSERT_TRUE(Eventually(scrape, 30s)) << daemon.Tail();

  std::atomic<int> webhooks{0}, full{0}, scrapes{0};
  const auto start = std::chrono::steady_clock::now();
  {
    HostileClients at_relay(relay_addr, StalledRequests("/alertmanager/ops"));
    HostileClients at_daemon(metrics_addr, StalledRequests("/metrics"));
    // Both servers full of them before the first legitimate request.
    ASSERT_TRUE(Eventually(
        [&] { return at_relay.connections() >= 40 && at_daemon.connections() >= 40; }, 30s));
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&, w] {
        for (int i = 0; i < 6; ++i) {
          const std::string body = WebhookPayload(w * 10 + i);
          const std::string answer = HttpExchange(
              relay_addr,
              fmt::format("POST /alertmanager/ops HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer "
                          "{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                          kWebhookToken, body.size(), body),
              15s);
          // Queued, or refused for a full queue (which Alertmanager retries): answered either way.
          const int status = HttpStatus(answer);
          if (status == 200 || status == 503) ++webhooks;
          if (status == 503) ++full;
          if (i % 2 == 0 && scrape()) ++scrapes;
        }
      });
    }
    workers.clear();
    std::cout << "under " << at_relay.connections() << " hostile connections at the relay and "
              << at_daemon.connections() << " at the daemon: " << webhooks << " of 24 webhooks ("
              << full << " of them 503 for a full queue) and " << scrapes
              << " of 12 scrapes answered in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
              << " s\n";
  }
  EXPECT_EQ(webhooks, 24) << relay.Err().substr(0, 4000);
  EXPECT_EQ(scrapes, 12) << daemon.Tail();
  EXPECT_TRUE(relay.Running()) << relay.Describe();
  EXPECT_TRUE(daemon.Alive()) << daemon.Tail();
  EXPECT_EQ(relay.Err().find(kWebhookToken), std::string::npos);
}

// An Alertmanager stand-in that answers every request "200 OK" and then header lines without
// end, as fast as the client takes them.
class EndlessHeadPeer {
 public:
  EndlessHeadPeer() {
    auto l = TcpListener::Listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().Text());
    listener_ = std::make_unique<TcpListener>(std::move(*l));
    thread_ = std::jthread([this](std::stop_token stop) {
      std::string lines = "HTTP/1.1 200 OK\r\n";
      while (lines.size() < 64 * 1024) lines += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
      while (!stop.stop_requested()) {
        auto c = listener_->Accept(std::chrono::milliseconds(100));
        if (!c) continue;
        (void)c->SetWriteDeadline(std::chrono::steady_clock::now() + 30s);
        while (!stop.stop_requested()) {
          if (!c->Write({reinterpret_cast<uint8_t*>(lines.data()), lines.size()})) break;
          ++rounds_;
          if (lines.starts_with("HTTP")) lines.erase(0, lines.find('\n') + 1);
        }
        lines.insert(0, "HTTP/1.1 200 OK\r\n");
      }
    });
  }
  std::string url() const { return "http://" + listener_->Addr(); }
  size_t bytes_sent() const { return rounds_ * 64 * 1024; }

 private:
  std::unique_ptr<TcpListener> listener_;
  std::atomic<size_t> rounds_{0};
  std::jthread thread_;  // last: stops before the listener goes
};

// robot-send posting to a peer whose answer head never ends: it fails the post and its memory
// stays small, whatever the peer sends before the post's deadline.
TEST(HostilePeersTest, AnEndlessAnswerHeadDoesNotGrowRobotSend) {
  // Their shadow memory rules the helper's memory limit out (robot_client.h).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "no memory limit under the address or thread sanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "no memory limit under the address or thread sanitizer";
#endif
#endif
  EndlessHeadPeer peer;
  TempDir dir;
  const std::string job = dir.Write(
      "job",
      EncodeAlertPostJob({.url = peer.url(), .ca_file = "", .body = "[]", .timeout_ms = 8000}));
  Child helper({"/bin/sh", "-c", fmt::format("exec '{}' < '{}'", test::kRobotSendPath, job)});
  long peak_kb = 0;
  while (helper.Running()) {
    const std::string hwm = helper.Status("VmHWM");
    if (!hwm.empty()) peak_kb = std::max(peak_kb, std::stol(hwm));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(helper.Wait(30s), 0) << helper.Describe() << helper.Err();
  const Status outcome = DecodeRobotOutcome(helper.Out());
  EXPECT_FALSE(outcome) << helper.Out();
  std::cout << "robot-send peak VmHWM: " << peak_kb << " kB after the peer sent "
            << peer.bytes_sent() / (1024 * 1024)
            << " MiB; outcome: " << (outcome ? "ok" : outcome.error().Text()) << "\n";
  EXPECT_LT(peak_kb, 128 * 1024);
}

}  // namespace
}  // namespace gw::testing
