// The GA node probe against a GA node played by the test on loopback: every status, its error text
// and log entries, the request on the wire, and the connection's close on every way out.
#include "monitor/ga_node_probe.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "monitor/ga_answer.h"
#include "monitor/ga_pass.h"
#include "monitor/ga_proxy_monitor.h"
#include "net/loopback_pair.h"
#include "net/tcp_conn.h"
#include "net/tcp_listener.h"
#include "secure_connection/secure_tcp.h"
#include "support/log_capture.h"
#include "tlv/tlv_health.h"
#include "tlv/tlv_packet.h"

namespace gw {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::HealthAnswer;
using testing::LogCapture;

constexpr std::string_view kKey = "ga-test-key";
constexpr std::string_view kName = "hk-edge";
constexpr std::string_view kOff = "10.9.8.7:443";
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

Cipher KeyCipher() { return *NewCipher(kKey); }

// The plain bytes of a response packet built from raw pairs.
std::vector<uint8_t> Packet(uint16_t type,
                            const std::vector<std::pair<uint16_t, std::string>>& kv) {
  std::vector<tlv::KvPair> pairs;
  for (const auto& [k, v] : kv) {
    pairs.push_back({k, static_cast<int64_t>(v.size()), tlv::AsBytes(v)});
  }
  return *tlv::EncodeTlvPacket(type, pairs);
}

// What the node saw of one connection.
struct Seen {
  std::string request_id;
  std::string off_addr;
  int64_t time = 0;
  std::vector<uint8_t> raw_head;  // the first ciphertext bytes of the request
  // The probe closed its end after the outcome: the node read the end of the stream, or a reset
  // when the probe closed with part of the answer unread.
  bool saw_close = false;
  std::string read_error;
};

bool Closed(const Error& e) {
  return e.IsEof() || e.Text().ends_with(": connection reset by peer");
}

// A GA node on 127.0.0.1 that serves one connection: deciphers and records the request, then
// runs the answer (which may write anything, or nothing), then waits (bounded) for the probe to
// close its end.
class TestNode {
 public:
  using Answer = std::function<void(WrapSecureTcpConn&)>;

  explicit TestNode(Answer answer) : listener_(*TcpListener::Listen("127.0.0.1:0")) {
    thread_ = std::jthread([this, answer = std::move(answer)] { seen_.set_value(Serve(answer)); });
  }
  const std::string& Addr() const { return listener_.Addr(); }
  Seen Wait() {
    auto f = seen_.get_future();
    EXPECT_EQ(f.wait_for(seconds(20)), std::future_status::ready);
    return f.get();
  }

 private:
  Seen Serve(const Answer& answer) {
    Seen seen;
    auto tcp = listener_.Accept(seconds(10));
    if (!tcp) return seen;
    WrapSecureTcpConn conn(std::move(*tcp), KeyCipher());
    (void)conn.SetDeadline(steady_clock::now() + seconds(10));
    // Read the 6-byte header raw first, to see the ciphertext, then decipher it by hand.
    seen.raw_head.resize(6);
    size_t got = 0;
    while (got < 6) {
      auto r = conn.conn().Read(std::span(seen.raw_head).subspan(got));
      if (!r) {
        seen.saw_close = Closed(r.error());
        return seen;
      }
      got += *r;
    }
    std::vector<uint8_t> head = seen.raw_head;
    conn.cipher().Decode(head);
    const uint32_t len = (uint32_t{head[2]} << 24) | (head[3] << 16) | (head[4] << 8) | head[5];
    std::vector<uint8_t> body(len);
    got = 0;
    while (got < len) {
      auto r = conn.Read(std::span(body).subspan(got));
      if (!r) return seen;
      got += *r;
    }
    tlv::TlvMap m;
    if (tlv::ParseTlvMessage(body, m)) {
      seen.request_id.assign(reinterpret_cast<const char*>(m[1].data()), m[1].size());
      seen.off_addr.assign(reinterpret_cast<const char*>(m[3].data()), m[3].size());
      for (uint8_t b : m[2]) seen.time = (seen.time << 8) | b;
    }
    answer(conn);
    uint8_t sink[64];
    for (;;) {
      auto r = conn.conn().Read(sink);
      if (r) continue;
      seen.saw_close = Closed(r.error());
      seen.read_error = r.error().Text();
      break;
    }
    return seen;
  }

  TcpListener listener_;
  std::promise<Seen> seen_;
  std::jthread thread_;
};

void Send(WrapSecureTcpConn& c, std::vector<uint8_t> bytes) { ASSERT_TRUE(c.Write(bytes)); }

std::vector<log::Record> Entries(const LogCapture& cap, std::string_view action) {
  std::vector<log::Record> out;
  for (const auto& r : cap.Records()) {
    if (LogCapture::Str(r, "action") == action) out.push_back(r);
  }
  return out;
}

void ExpectEntry(const log::Record& r, log::Level level, std::string_view dst, int64_t code,
                 bool success) {
  EXPECT_EQ(r.level, level);
  EXPECT_EQ(LogCapture::Str(r, "dst"), dst);
  EXPECT_EQ(LogCapture::Str(r, "name"), kName);
  EXPECT_EQ(LogCapture::Int(r, "code"), code);
  if (success) {
    EXPECT_EQ(r.message, "success");
    EXPECT_GE(LogCapture::Int(r, "cost"), 0);
    EXPECT_LT(LogCapture::Int(r, "cost"), 2000);
  } else {
    EXPECT_EQ(LogCapture::Int(r, "cost"), -100000);
  }
}

struct AnswerCase {
  std::string label;
  std::vector<uint8_t> answer;  // plain bytes the node sends (enciphered on the way)
  int status;
  bool has_err;
  std::string err_tail;    // the error text after "[<id>] "
  std::string entry_tail;  // for failures: the end of the CheckHealth entry's message
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.label; }

class ProbeAnswers : public ::testing::TestWithParam<AnswerCase> {};

// Each answer of the node: status, error text, log entries, the request as sent, and the close.
TEST_P(ProbeAnswers, StatusErrorAndEntries) {
  const AnswerCase& c = GetParam();
  LogCapture cap;
  TestNode node([&](WrapSecureTcpConn& conn) {
    if (!c.answer.empty()) Send(conn, c.answer);
    ::shutdown(conn.conn().fd(), SHUT_WR);  // the node is done: the probe sees the end
  });
  GaNodeProbe probe(KeyCipher());
  const auto before = std::chrono::system_clock::now();
  ProbeResult r = probe.CheckNodeStatus(kName, node.Addr(), kOff);
  Seen seen = node.Wait();

  EXPECT_EQ(r.status, c.status);
  ASSERT_EQ(r.err.has_value(), c.has_err);
  EXPECT_TRUE(std::regex_match(seen.request_id, kUuidV4)) << seen.request_id;
  EXPECT_EQ(seen.off_addr, kOff);
  EXPECT_NEAR(seen.time, std::chrono::system_clock::to_time_t(before), 2);
  EXPECT_TRUE(seen.saw_close) << seen.read_error;
  if (c.has_err) {
    EXPECT_EQ(r.err->Text(), fmt::format("[{}] {}", seen.request_id, c.err_tail));
  }

  auto dial = Entries(cap, "CheckDial");
  ASSERT_EQ(dial.size(), 1u);
  ExpectEntry(dial[0], log::Level::kInfo, node.Addr(), 0, true);
  auto health = Entries(cap, "CheckHealth");
  ASSERT_EQ(health.size(), 1u);
  if (c.status == 0 && !c.has_err) {
    ExpectEntry(health[0], log::Level::kInfo, kOff, 0, true);
  } else {
    ExpectEntry(health[0], log::Level::kWarning, kOff, c.status, false);
    EXPECT_TRUE(health[0].message.starts_with("[")) << health[0].message;
    EXPECT_TRUE(health[0].message.ends_with(c.entry_tail)) << health[0].message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ProbeAnswers,
    ::testing::Values(
        AnswerCase{"healthy", HealthAnswer(0, ""), 0, false, "", ""},
        AnswerCase{"code0_with_text", HealthAnswer(0, "x"), 0, true, "resp code: 0, err: x",
                   "resp code: 0, err: x"},
        AnswerCase{"code3_empty_text", HealthAnswer(3, ""), 3, true,
                   "resp code: 3, err: ", "resp code: 3, err: "},
        AnswerCase{"code255", HealthAnswer(255, "no route"), 255, true,
                   "resp code: 255, err: no route", "resp code: 255, err: no route"},
        AnswerCase{"node_reports_one", HealthAnswer(1, "dial off failed"), 1, true,
                   "resp code: 1, err: dial off failed", "err: dial off failed"},
        AnswerCase{"wrong_type", Packet(13, {{4, std::string(1, '\0')}}), 7, true,
                   "read resp failed: ReadTlvPacket unknown tlvType:13 not expected 12",
                   "] ReadTlvPacket unknown tlvType:13 not expected 12"},
        AnswerCase{"missing_errmsg",
                   Packet(12, {{4, std::string(1, '\0')}, {2, std::string(8, '\0')}}), 7, true,
                   "read resp failed: decode no TlvHealthCheckSubTypeErrMsg tlv pair",
                   "] decode no TlvHealthCheckSubTypeErrMsg tlv pair"},
        AnswerCase{"oversize",
                   {0x00, 0x0c, 0xff, 0xff, 0xff, 0xff},
                   7,
                   true,
                   "read resp failed: tlv packet len:4294967295 exceed buffer size: 8192",
                   "] tlv packet len:4294967295 exceed buffer size: 8192"},
        AnswerCase{"half_header_then_close",
                   {0x00, 0x0c, 0x00},
                   7,
                   true,
                   "read resp failed: unexpected EOF",
                   "] unexpected EOF"},
        AnswerCase{"close_without_answer", {}, 7, true, "read resp failed: EOF", "] EOF"}),
    [](const auto& info) { return info.param.label; });

TEST(GaNodeProbe, RefusedPortGivesStatusOneAndSendsNothing) {
  LogCapture cap;
  std::string addr;
  {
    auto l = TcpListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    addr = l->Addr();
  }  // closed: nothing listens there any more
  ProbeResult r = GaNodeProbe(KeyCipher()).CheckNodeStatus(kName, addr, kOff);
  EXPECT_EQ(r.status, 1);
  ASSERT_TRUE(r.err);
  const std::string cause = fmt::format("dial tcp {}: connect: connection refused", addr);
  const std::regex text("\\[[0-9a-f-]{36}\\] dial upAddr failed: (.*)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.err->Text(), m, text)) << r.err->Text();
  EXPECT_EQ(m[1], cause);
  auto dial = Entries(cap, "CheckDial");
  ASSERT_EQ(dial.size(), 1u);
  ExpectEntry(dial[0], log::Level::kWarning, addr, 1, false);
  EXPECT_EQ(dial[0].message, cause);
  EXPECT_TRUE(Entries(cap, "CheckHealth").empty());
}

// A listener whose accept queue is full drops new connection attempts, so the dial waits out its
// 2-second time-out.
TEST(GaNodeProbe, UnansweredDialTimesOutAfterTwoSeconds) {
  testing::Blackhole hole;
  const std::string& addr = hole.Addr();

  LogCapture cap;
  const auto start = steady_clock::now();
  ProbeResult r = GaNodeProbe(KeyCipher()).CheckNodeStatus(kName, addr, kOff);
  const auto took = steady_clock::now() - start;
  EXPECT_EQ(r.status, 1);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Text().ends_with("dial upAddr failed: dial tcp " + addr + ": i/o timeout"))
      << r.err->Text();
  EXPECT_GE(took, milliseconds(1900));  // bounded from below only: a busy host only adds time
}

TEST(GaNodeProbe, SilentNodeGivesStatusSevenAfterThreeSeconds) {
  LogCapture cap;
  TestNode node([](WrapSecureTcpConn&) {});  // reads the request, answers nothing
  // The node waits for the probe's close after the answer it never gives; the probe's own
  // deadline ends the exchange.
  GaNodeProbe probe(KeyCipher());
  auto done = std::async(std::launch::async, [&] {
    const auto start = steady_clock::now();
    ProbeResult r = probe.CheckNodeStatus(kName, node.Addr(), kOff);
    return std::make_pair(r, steady_clock::now() - start);
  });
  ASSERT_EQ(done.wait_for(seconds(10)), std::future_status::ready);
  auto [r, took] = done.get();
  Seen seen = node.Wait();
  EXPECT_EQ(r.status, 7);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Text().starts_with("[" + seen.request_id + "] read resp failed: read tcp "))
      << r.err->Text();
  EXPECT_TRUE(r.err->Text().ends_with(": i/o timeout")) << r.err->Text();
  EXPECT_GE(took, milliseconds(2900));  // bounded from below only; a hang fails the wait above
  EXPECT_TRUE(seen.saw_close);
  auto health = Entries(cap, "CheckHealth");
  ASSERT_EQ(health.size(), 1u);
  ExpectEntry(health[0], log::Level::kWarning, kOff, 7, false);
  EXPECT_TRUE(
      std::regex_match(health[0].message, std::regex("\\[(29|3[0-9])[0-9]{2}\\] read tcp .*")))
      << health[0].message;
}

TEST(GaNodeProbe, TwoProbesUseNewIdsAndFreshKeyStreams) {
  GaNodeProbe probe(KeyCipher());
  std::vector<Seen> seen;
  for (int i = 0; i < 2; ++i) {
    TestNode node([](WrapSecureTcpConn& c) { Send(c, HealthAnswer(0, "")); });
    EXPECT_EQ(probe.CheckNodeStatus(kName, node.Addr(), kOff).status, 0);
    seen.push_back(node.Wait());
  }
  EXPECT_NE(seen[0].request_id, seen[1].request_id);
  // Both headers (type 12, body length 62 + 12) enciphered from the first keystream byte on.
  std::vector<uint8_t> expect = {0x00, 0x0c, 0x00, 0x00, 0x00, 62 + 12};
  KeyCipher().Encode(expect);
  EXPECT_EQ(seen[0].raw_head, expect);
  EXPECT_EQ(seen[1].raw_head, expect);
}

TEST(GaNodeProbe, RequestIdsAreVersionFourUuids) {
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    std::string id = *NewRequestId();
    ASSERT_TRUE(std::regex_match(id, kUuidV4)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);
}

// Holds the probe inside its CheckDial entry (the logger runs hooks on the probe's thread) until
// the node has reset the new connection, so that the request write meets the reset.
class HoldAfterDial : public log::Hook {
 public:
  explicit HoldAfterDial(std::function<void()> hold) : hold_(std::move(hold)) {}
  std::vector<log::Level> Levels() const override { return {log::Level::kInfo}; }
  Status Fire(log::Record& r) override {
    for (const auto& [k, v] : r.fields) {
      if (k == "action" && std::holds_alternative<std::string>(v) &&
          std::get<std::string>(v) == "CheckDial") {
        hold_();
      }
    }
    return {};
  }

 private:
  std::function<void()> hold_;
};

TEST(GaNodeProbe, WriteFailureGivesStatusSix) {
  LogCapture cap;
  auto listener = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  log::Default().AddHook(std::make_shared<HoldAfterDial>([&] {
    auto server = listener->Accept(seconds(5));
    ASSERT_TRUE(server);
    const linger l{1, 0};
    ::setsockopt(server->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    (void)server->Close();
    // Wait until the reset has reached the probe's socket: the one socket of this process that
    // reports a hang-up.
    const auto give_up = steady_clock::now() + seconds(10);
    for (bool seen = false; !seen && steady_clock::now() < give_up;) {
      for (int fd = 3; fd < 1024 && !seen; ++fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        pollfd p{fd, POLLIN, 0};
        seen = ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
      }
      if (!seen) std::this_thread::sleep_for(milliseconds(1));
    }
  }));
  ProbeResult r = GaNodeProbe(KeyCipher()).CheckNodeStatus(kName, listener->Addr(), kOff);
  EXPECT_EQ(r.status, 6);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(std::regex_match(
      r.err->Text(),
      std::regex("\\[[0-9a-f-]{36}\\] write req failed: write tcp .*: (connection reset by "
                 "peer|broken pipe)",
                 std::regex::icase)))
      << r.err->Text();
  auto health = Entries(cap, "CheckHealth");
  ASSERT_EQ(health.size(), 1u);
  ExpectEntry(health[0], log::Level::kWarning, kOff, 6, false);
  EXPECT_TRUE(std::regex_match(health[0].message, std::regex("\\[[0-9]+\\] write tcp .*")))
      << health[0].message;
}

// The monitor probes with its configured key: a healthy node leaves no failure behind.
TEST(GaNodeProbe, MonitorProbesWithItsConfiguredKey) {
  Config cfg;
  cfg.ga_secret = std::string(kKey);
  cfg.ga_alarm_time = 3;
  TestNode node([](WrapSecureTcpConn& c) { Send(c, HealthAnswer(0, "")); });
  cfg.ga_addr = {{std::string(kName), true, {node.Addr()}, {std::string(kOff)}}};
  auto mon = *NewGaProxyMonitor({[](std::string) {}, {}}, cfg, "");
  LogCapture cap;
  mon->RunPass();
  EXPECT_TRUE(mon->pairs()[0].failure.fail_msg.empty());
  EXPECT_TRUE(cap.WithMessage("check failed").empty());
  EXPECT_EQ(Entries(cap, "CheckHealth").size(), 1u);
  EXPECT_TRUE(node.Wait().saw_close);
}

}  // namespace
}  // namespace gw
