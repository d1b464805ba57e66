// Passes of many probes against GA nodes played by the test on loopback: the same outcomes,
// alarms and suppressions whatever the parallelism, no pair probed twice at once, and a pass that
// lasts as long as its slowest probe.
#include "monitor/ga_pass.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "monitor/ga_answer.h"
#include "monitor/ga_proxy_monitor.h"
#include "net/loopback_pair.h"
#include "net/tcp_conn.h"
#include "net/tcp_listener.h"
#include "secure_connection/secure_tcp.h"
#include "support/alarm_recorder.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "tlv/tlv_health.h"
#include "tlv/tlv_packet.h"
#include "utils/fd.h"

namespace gw {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::HealthAnswer;
using testing::LogCapture;

constexpr std::string_view kPassKey = "ga-pass-key";

Cipher PassCipher() { return *NewCipher(kPassKey); }

enum class Behaviour { kHealthy, kCode, kSilent, kClose, kDelayed };

// A GA node on 127.0.0.1 that serves any number of connections at once, each on its own thread.
// It counts, per off address named in the requests, how many requests it holds unanswered.
class PassNode {
 public:
  explicit PassNode(Behaviour b, milliseconds delay = milliseconds(0))
      : behaviour_(b), delay_(delay), listener_(*TcpListener::Listen("127.0.0.1:0")) {
    acceptor_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto c = listener_.Accept(milliseconds(50));
        if (!c) continue;
        std::lock_guard lock(mu_);
        handlers_.emplace_back([this, conn = std::move(*c)]() mutable { Serve(std::move(conn)); });
      }
    });
  }
  ~PassNode() {
    acceptor_.request_stop();
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& h : handlers_) h.join();
  }
  const std::string& Addr() const { return listener_.Addr(); }
  int MostHeldForOneOff() {
    std::lock_guard lock(mu_);
    return most_one_off_;
  }
  int MostHeld() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  void Serve(TcpConn tcp) {
    WrapSecureTcpConn conn(std::move(tcp), PassCipher());
    (void)conn.SetDeadline(steady_clock::now() + seconds(20));
    std::vector<uint8_t> buf(8192);
    tlv::TlvMap m;
    if (!tlv::ReadTlvPacket(conn, 12, buf, m)) return;
    if (behaviour_ == Behaviour::kClose) return;  // the request read: the probe sees the end
    const std::string off(reinterpret_cast<const char*>(m[3].data()), m[3].size());
    Hold(off, +1);
    if (behaviour_ != Behaviour::kSilent) std::this_thread::sleep_for(delay_);
    // Let go before answering: the probe cannot start again before it has the answer.
    if (behaviour_ != Behaviour::kSilent) Hold(off, -1);
    std::vector<uint8_t> answer;
    if (behaviour_ == Behaviour::kHealthy || behaviour_ == Behaviour::kDelayed) {
      answer = HealthAnswer(0, "");
    } else if (behaviour_ == Behaviour::kCode) {
      answer = HealthAnswer(3, "busy");
    }
    if (!answer.empty()) (void)conn.Write(answer);
    uint8_t sink[64];
    while (conn.Read(sink)) {
    }
    if (behaviour_ == Behaviour::kSilent) Hold(off, -1);
  }

  void Hold(const std::string& off, int d) {
    std::lock_guard lock(mu_);
    held_[off] += d;
    total_ += d;
    most_one_off_ = std::max(most_one_off_, held_[off]);
    most_ = std::max(most_, total_);
  }

  Behaviour behaviour_;
  milliseconds delay_;
  TcpListener listener_;
  std::mutex mu_;  // guards the members below
  std::vector<std::jthread> handlers_;
  std::map<std::string, int> held_;
  int total_ = 0;
  int most_one_off_ = 0;
  int most_ = 0;
  std::jthread acceptor_;
};

// A port on 127.0.0.1 that refuses connections.
std::string RefusedAddr() {
  auto l = TcpListener::Listen("127.0.0.1:0");
  return l->Addr();
}

// What a run of passes left behind for one pair, with the parts that differ from run to run
// (request ids, the probe's own port, milliseconds) masked.
struct PairRecord {
  std::vector<std::string> failures;  // "[GaProxyMonitor] ... check failed" texts, in order
  std::vector<std::string> entries;   // action/level/code of the probe entries, in order
  std::vector<std::string> alarms;
  int64_t suppressed = 0;
  friend bool operator==(const PairRecord&, const PairRecord&) = default;
};

void PrintTo(const PairRecord& r, std::ostream* os) {
  *os << "failures: " << ::testing::PrintToString(r.failures)
      << " entries: " << ::testing::PrintToString(r.entries)
      << " alarms: " << ::testing::PrintToString(r.alarms) << " suppressed: " << r.suppressed;
}

std::string Mask(std::string s, const std::string& off_host) {
  static const std::regex kId(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  static const std::regex kLocal("tcp 127\\.0\\.0\\.1:[0-9]+->");
  s = std::regex_replace(s, kId, "<id>");
  s = std::regex_replace(s, kLocal, "tcp <local>->");
  for (size_t at; (at = s.find(off_host + ":")) != std::string::npos;)
    s.replace(at, off_host.size(), "<off>");
  return s;
}

// Runs `passes` passes over the pairs (name, up) -> off_host:<n> with the given parallelism; the
// names and off hosts differ between runs so that two runs can share one log capture (the records
// come back with the off host masked). Alarm after every failure, suppression
// for 10 minutes on a clock that does not move: the second pass shows suppressions.
std::map<std::string, PairRecord> RunPasses(
    const std::string& prefix, const std::string& off_host,
    const std::vector<std::pair<std::string, std::string>>& pairs, int parallel, int passes,
    const LogCapture& cap) {
  testing::FakeClock clock;
  testing::Alarms alarms;
  std::vector<GaPair> nodes;
  for (const auto& [name, up] : pairs) {
    GaPair n;
    n.name = prefix + name;
    n.up_addr = up;
    n.off_addr = off_host + ":" + name.substr(1);
    nodes.push_back(std::move(n));
  }
  GaSettings s;
  s.frequency = 60;
  s.alarm_time = 1;
  s.suppression_time = 10;
  s.parallel = parallel;
  s.local_ip = "10.9.9.9";
  s.region = "hk";
  GaProxyMonitor mon({PassCipher(), nodes, s}, {alarms.Func(), {}}, clock);
  for (int i = 0; i < passes; ++i) mon.RunPass();

  std::map<std::string, PairRecord> out;
  for (const GaPair& n : mon.pairs()) {
    PairRecord& r = out[n.name.substr(prefix.size())];
    r.suppressed = n.failure.gate.suppression_count;
    const std::string failed =
        fmt::format("hk check failed: {} To {}, err: ", n.up_addr, n.off_addr);
    for (const auto& rec : cap.Records()) {
      if (rec.message.find(failed) != std::string::npos) {
        r.failures.push_back(Mask(rec.message, off_host));
      }
      if (LogCapture::Str(rec, "name") == n.name) {
        r.entries.push_back(fmt::format("{} {} {}", LogCapture::Str(rec, "action"),
                                        static_cast<int>(rec.level), LogCapture::Int(rec, "code")));
      }
    }
    const std::string head = fmt::format("10.9.9.9[{}]", n.name);
    for (const std::string& a : alarms.Get()) {
      if (a.starts_with(head)) r.alarms.push_back(Mask(a.substr(head.size()), off_host));
    }
  }
  return out;
}

// A table of node behaviours, probed one pair after another and many at once (both runs at the
// same time, against the same nodes): every pair ends with the same outcomes, entries, alarms and
// suppressions.
TEST(GaPass, ParallelPassesGiveTheSameOutcomesAsSerialOnes) {
  LogCapture cap(log::Level::kInfo);
  PassNode healthy(Behaviour::kHealthy);
  PassNode code(Behaviour::kCode);
  PassNode silent(Behaviour::kSilent);
  PassNode closer(Behaviour::kClose);
  PassNode slow(Behaviour::kDelayed, milliseconds(300));
  testing::Blackhole hole;
  const std::string refused = RefusedAddr();
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"n1", healthy.Addr()}, {"n2", code.Addr()}, {"n3", silent.Addr()}, {"n4", closer.Addr()},
      {"n5", refused},        {"n6", hole.Addr()}, {"n7", slow.Addr()},   {"n8", healthy.Addr()},
  };
  auto serial =
      std::async(std::launch::async, [&] { return RunPasses("s-", "10.0.0.1", pairs, 1, 2, cap); });
  auto parallel =
      std::async(std::launch::async, [&] { return RunPasses("p-", "10.0.0.2", pairs, 8, 2, cap); });
  const auto s = serial.get();
  const auto p = parallel.get();
  ASSERT_EQ(s.size(), pairs.size());
  for (const auto& [name, want] : s) {
    EXPECT_EQ(p.at(name), want) << name;
  }
  // The table covers what it means to: failures, alarms in the first pass, suppressions in the
  // second, healthy pairs without either.
  EXPECT_TRUE(s.at("n1").failures.empty());
  EXPECT_EQ(s.at("n1").entries.size(), 4u);
  for (const char* failing : {"n2", "n3", "n4", "n5", "n6"}) {
    EXPECT_EQ(s.at(failing).failures.size(), 2u) << failing;
    EXPECT_EQ(s.at(failing).alarms.size(), 1u) << failing;
    EXPECT_EQ(s.at(failing).suppressed, 1) << failing;
  }
  EXPECT_NE(s.at("n3").failures[0].find("read resp failed: read tcp <local>->"), std::string::npos)
      << s.at("n3").failures[0];
  EXPECT_NE(s.at("n6").failures[0].find("i/o timeout"), std::string::npos);
}

// Pairs named more than once are never probed twice at once, while different pairs of the same
// node are.
TEST(GaPass, SamePairNeverOverlapsItself) {
  PassNode node(Behaviour::kDelayed, milliseconds(200));
  GaNodeProbe probe(PassCipher());
  std::vector<ProbeTarget> targets;
  for (int i = 0; i < 3; ++i) {
    targets.push_back({"a", node.Addr(), "10.0.0.1:1"});
    targets.push_back({"b", node.Addr(), "10.0.0.1:2"});
  }
  std::vector<ProbeResult> r = probe.RunPass(targets, 6);
  for (const ProbeResult& one : r) {
    EXPECT_EQ(one.status, 0);
    EXPECT_FALSE(one.err);
  }
  EXPECT_EQ(node.MostHeldForOneOff(), 1);
  EXPECT_EQ(node.MostHeld(), 2);
}

// The pass returns after its slowest probe has ended, and reports the quick ones as they end.
TEST(GaPass, PassEndsOnlyAfterItsSlowestProbe) {
  PassNode quick(Behaviour::kHealthy);
  PassNode slow(Behaviour::kDelayed, milliseconds(1500));
  GaNodeProbe probe(PassCipher());
  const std::vector<ProbeTarget> targets = {{"slow", slow.Addr(), "10.0.0.1:1"},
                                            {"q1", quick.Addr(), "10.0.0.1:2"},
                                            {"q2", quick.Addr(), "10.0.0.1:3"}};
  std::vector<size_t> order;
  const auto start = steady_clock::now();
  probe.RunPass(targets, 4, [&](size_t i, ProbeResult r) {
    EXPECT_EQ(r.status, 0) << i;
    order.push_back(i);
  });
  EXPECT_GE(steady_clock::now() - start, milliseconds(1500));
  // The quick pair's two probes may end in either order; the slow one ends last.
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order.back(), 0u);
}

// The highest descriptor number open in this process.
int HighestOpenFd() {
  int most = -1;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return most;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) most = std::max(most, fd);
  }
  ::closedir(dir);
  return most;
}

// The sanitizer runtimes open descriptors of their own at unforeseen moments (reading
// /proc/self/maps when a thread starts, say), so a process left with exactly a few free
// descriptors fails inside the runtime rather than in the code under test. The daemon's own test
// of a lowered descriptor limit covers these builds.
bool UnderSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

// Leaves this process (a forked copy of the test) exactly `free` descriptor numbers: the holes
// below the highest open one are filled, and the limit is set just above it.
void LeaveFreeDescriptors(int free) {
  const int highest = HighestOpenFd();
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fd > highest) {
      if (fd >= 0) ::close(fd);
      break;
    }
  }
  const rlim_t n = static_cast<rlim_t>(highest + 1 + free);
  const rlimit lim{n, n};
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    std::fputs("setrlimit failed\n", stderr);
    ::_exit(3);
  }
}

// Descriptors run out during a pass of many probes (a forked copy of the test with a few free
// descriptors probes the node that this process plays): the probes that meet the shortage wait
// for others to end and start again, none is reported failed, and the pass says once that it ran
// short.
TEST(GaPass, ProbesThatMeetADescriptorShortageWaitForOthersAndNoneFails) {
  if (UnderSanitizer()) GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
  PassNode node(Behaviour::kDelayed, milliseconds(10));
  std::vector<std::string> offs;
  for (int i = 0; i < 200; ++i) offs.push_back(fmt::format("10.0.{}.{}:443", i / 100, i % 100));
  std::vector<ProbeTarget> targets;
  for (const std::string& off : offs) targets.push_back({"n", node.Addr(), off});
  testing::Child child([&] {
    LogCapture cap;
    LeaveFreeDescriptors(6);  // six probes
    const std::vector<ProbeResult> results = GaNodeProbe(PassCipher()).RunPass(targets, 64);
    int failed = 0;
    for (const ProbeResult& r : results) {
      if (r.status != 0 || r.err) {
        ++failed;
        std::fprintf(stderr, "failed: %d %s\n", r.status, r.err ? r.err->Text().c_str() : "");
      }
    }
    const auto told =
        cap.WithMessage("[GaNodeProbe] out of file descriptors during a probe pass: at most ");
    std::printf("probes %zu, failed %d, warnings %zu\n", results.size(), failed, told.size());
    std::fflush(stdout);
  });
  ASSERT_EQ(child.Wait(std::chrono::seconds(120)), 0) << child.Describe() << child.Err();
  EXPECT_EQ(child.Out(), "probes 200, failed 0, warnings 1\n") << child.Err();
}

// With no descriptor free at all and no probe of the pass in flight to free one, the pass waits a
// bounded while, then each probe fails as the host's shortage (kind kNoDescriptors), naming
// neither the node nor a protocol failure.
TEST(GaPass, NoDescriptorAtAllFailsAsTheHostsShortageAfterABoundedWait) {
  if (UnderSanitizer()) GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
  PassNode node(Behaviour::kHealthy);
  const std::vector<ProbeTarget> targets = {{"a", node.Addr(), "10.0.0.1:1"},
                                            {"b", node.Addr(), "10.0.0.1:2"},
                                            {"c", node.Addr(), "10.0.0.1:3"}};
  testing::Child child([&] {
    LeaveFreeDescriptors(0);
    const std::vector<ProbeResult> results = GaNodeProbe(PassCipher()).RunPass(targets, 8);
    for (const ProbeResult& r : results) {
      const bool host = r.err && r.err->IsNoDescriptors();
      std::printf(
          "%d %s %s\n", r.status, host ? "host" : "other",
          r.err ? std::regex_replace(r.err->Text(), std::regex("^\\[[0-9a-f-]{36}\\] "), "[<id>] ")
                      .c_str()
                : "");
    }
    std::fflush(stdout);
  });
  ASSERT_EQ(child.Wait(std::chrono::seconds(60)), 0) << child.Describe() << child.Err();
  const std::string want_line = fmt::format(
      "1 host [<id>] dial upAddr failed: this host is out of file descriptors, the node was not "
      "asked: dial tcp {}: socket: too many open files\n",
      node.Addr());
  EXPECT_EQ(child.Out(), want_line + want_line + want_line);
}

}  // namespace
}  // namespace gw
