// The programs against hostile peers on loopback: clients of the two HTTP servers (the daemon's
// metrics endpoint, the relay's webhook) that hold connections open without finishing their
// requests and keep coming back, and an Alertmanager stand-in whose answer never ends its head.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "alarm/robot_process.h"
#include "net/tcp_listener.h"
#include "support/built_robot.h"
#include "support/daemon_harness.h"
#include "support/http_probe.h"

namespace gw::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

[[maybe_unused]] void SendAll(TcpConn& c, std::string_view bytes) {
  std::string b(bytes);
  (void)c.Write({reinterpret_cast<uint8_t*>(b.data()), b.size()});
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
