#include "alarm/paced_sender.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "alarm/alarm_text.h"
#include "alarm/https_peer.h"
#include "log/local_zone.h"
#include "robot_send/robot_client.h"
#include "support/built_robot.h"
#include "support/connect_proxy.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"

namespace gw {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using ::testing::HasSubstr;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpsPeer;
using testing::LogCapture;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TempDir;

// Credentials with characters that need escaping, distinctive enough to be found in any text.
constexpr std::string_view kToken = "tok3n-Q7 x/+=";
constexpr std::string_view kTokenEscaped = "tok3n-Q7+x%2F%2B%3D";
constexpr std::string_view kSecret = "SECzz9fd81b2c7e0";
// For the tests of one failure: no lost-text notice follows it.
PacedSenderOptions Options(int64_t max_per_minute, bool drop_notice) {
  PacedSenderOptions o;
  o.max_per_minute = max_per_minute;
  o.drop_notice = drop_notice;
  return o;
}
const PacedSenderOptions kNoNotice = Options(20, false);

int64_t UnixMillis(Clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::vector<std::string> Messages(const LogCapture& logs, log::Level level) {
  std::vector<std::string> out;
  for (const auto& r : logs.Records()) {
    if (r.level == level) out.push_back(r.message);
  }
  return out;
}

// The contents of the requests, in order.
std::vector<std::string> Contents(const HttpsPeer& peer) {
  std::vector<std::string> out;
  for (const auto& r : peer.Requests()) {
    out.push_back(nlohmann::json::parse(r.body)["text"]["content"].get<std::string>());
  }
  return out;
}

// The robot timestamps of the requests, in milliseconds: the sender's clock at each send.
std::vector<int64_t> Stamps(const HttpsPeer& peer) {
  std::vector<int64_t> out;
  for (const auto& r : peer.Requests()) out.push_back(std::stoll(r.QueryParam("timestamp")));
  return out;
}

TEST(RobotRequestTest, QueryEscapeKeepsUnreservedAndEncodesTheRest) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"+/=", "%2B%2F%3D"},
      {"%&?#", "%25%26%3F%23"},
      {"\xe4\xb8\xad\n", "%E4%B8%AD%0A"},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(QueryEscape(in), want) << in;
}

TEST(RobotRequestTest, SignatureMatchesThePublishedScheme) {
  // printf '1700000000000\nSEC0123456789abcdef' | openssl dgst -sha256 -hmac SEC0123456789abcdef
  // -binary | base64
  EXPECT_EQ(RobotSign("SEC0123456789abcdef", 1700000000000),
            "TSZbRFUuvaSQaRKUpF970OPCb2/LcQAP3wOvwZIzBZk=");
  EXPECT_EQ(RobotRequestTarget("a b", "TSZbRFUuvaSQaRKUpF970OPCb2/LcQAP3wOvwZIzBZk=", 17),
            "/robot/send?access_token=a+b&sign=TSZbRFUuvaSQaRKUpF970OPCb2%2FLcQAP3wOvwZIzBZk%3D"
            "&timestamp=17");
}

TEST(RobotRequestTest, BodyLeavesOutEmptyMembers) {
  EXPECT_EQ(RobotRequestBody("", Mention{}), R"({"msgtype":"text","text":{},"at":{}})");
  EXPECT_EQ(RobotRequestBody("x", Mention{{"1"}, true}),
            R"({"msgtype":"text","text":{"content":"x"},"at":{"atMobiles":["1"],"isAtAll":true}})");
}

// A sender talking TLS to a real peer on loopback, with the peer's certificate as its CA file,
// through the robot-send helper as the daemon runs it.
class PacedSenderTlsTest : public ::testing::Test {
 protected:
  PacedSenderTlsTest() : cert_(testing::MakeSelfSignedCert(dir_.path())) {}

  // helper_deadline: the helper's whole bound (0: the daemon's own).
  std::unique_ptr<AlarmSender> NewSender(const HttpsPeer& peer,
                                         std::vector<std::string> members = {},
                                         Clock& clock = Clock::Real(),
                                         PacedSenderOptions options = {},
                                         std::chrono::milliseconds helper_deadline = 0ms) {
    if (options.local_address.empty()) options.local_address = "192.0.2.10";
    RobotClientFactory factory = test::NewBuiltRobotClient;
    if (helper_deadline > 0ms) {
      factory = [helper_deadline](RobotSettings settings, Clock& c) {
        return NewRobotProcessClient(std::move(settings),
                                     RobotProcessOptions{test::kRobotSendPath, helper_deadline}, c);
      };
    }
    return NewPacedSender(factory, std::string(kToken), std::string(kSecret), members,
                          peer.Endpoint(), cert_.cert_file, std::move(options), clock)
        .value();
  }

  // No log line, error text or request outside the query may hold a credential or a signature.
  void TearDown() override {
    std::vector<std::string> secrets = {std::string(kToken), std::string(kTokenEscaped),
                                        std::string(kSecret)};
    for (const auto& s : signs_) {
      secrets.push_back(s);
      secrets.push_back(QueryEscape(s));
    }
    for (const auto& line : logs_.Lines()) {
      for (const auto& s : secrets) EXPECT_THAT(line, Not(HasSubstr(s))) << "a secret was logged";
    }
  }
  // Remembers the signatures the peer saw, for the check above.
  void NoteSigns(const HttpsPeer& peer) {
    for (const auto& r : peer.Requests()) {
      std::string sign = r.QueryParam("sign");
      signs_.push_back(sign);
      EXPECT_EQ(sign.size(), 44u + 2 * std::count(sign.begin(), sign.end(), '%'));
    }
  }

  LogCapture logs_;
  TempDir dir_;
  testing::TestCert cert_;
  std::vector<std::string> signs_;
};

TEST_F(PacedSenderTlsTest, RequestBytesForMembersAndForEveryone) {
  struct Case {
    std::vector<std::string> members;
    std::string at;
  };
  const Case cases[] = {
      {{"13800000000", "13900000001"}, R"({"atMobiles":["13800000000","13900000001"]})"},
      {{}, R"({"isAtAll":true})"},
  };
  for (const auto& c : cases) {
    HttpsPeer peer(cert_.cert_file, cert_.key_file);
    FakeClock clock(Clock::Real().Now());
    int64_t ts = UnixMillis(clock.Now());
    {
      auto sender = NewSender(peer, c.members, clock);
      sender->SendMsg("disk full on node-7");
      ASSERT_TRUE(peer.WaitForRequests(1));
    }
    NoteSigns(peer);
    auto req = peer.Requests().at(0);
    std::string sign = RobotSign(kSecret, ts);
    EXPECT_EQ(req.head,
              fmt::format("POST /robot/send?access_token={}&sign={}&timestamp={} HTTP/1.1\r\n"
                          "Accept: */*\r\n"
                          "Content-Length: {}\r\n"
                          "Content-Type: application/json\r\n"
                          "Host: 127.0.0.1:{}\r\n"
                          "User-Agent: gatewarden\r\n\r\n",
                          kTokenEscaped, QueryEscape(sign), ts, req.body.size(), peer.port()));
    EXPECT_EQ(req.body,
              R"({"msgtype":"text","text":{"content":"disk full on node-7"},"at":)" + c.at + "}");
  }
  EXPECT_TRUE(logs_.Records().empty());
}

TEST_F(PacedSenderTlsTest, TextArrivesUnchangedAfterDecoding) {
  const std::string text = "10.0.0.1\n[GA]跨境最近 3 次失败: <a&b> \"q\" \\ \t末行\n";
  HttpsPeer peer(cert_.cert_file, cert_.key_file);
  {
    auto sender = NewSender(peer, {"13800000000"});
    sender->SendMsg(text);
    ASSERT_TRUE(peer.WaitForRequests(1));
  }
  NoteSigns(peer);
  const std::string body = peer.Requests().at(0).body;
  EXPECT_THAT(body, HasSubstr(R"(\u003ca\u0026b\u003e)"));
  EXPECT_THAT(body, HasSubstr("\\n[GA]跨境最近"));
  auto j = nlohmann::json::parse(body);
  EXPECT_EQ(j["text"]["content"], text);
  EXPECT_EQ(j["at"]["atMobiles"], nlohmann::json::array({"13800000000"}));
}

// A reply that says the request itself is wrong loses the message at once: one try, one error
// entry, and the next text follows after the 1-second pause.
TEST_F(PacedSenderTlsTest, RefusedRequestIsLostAtOnceAndTheNextTextFollowsAfterThePause) {
  struct Case {
    const char* name;
    int status;
    std::string reply_body;
    std::string want;  // the error message
  };
  const std::string sent_body =
      R"({"msgtype":"text","text":{"content":"first"},"at":{"isAtAll":true}})";
  const Case cases[] = {
      {"bad token", 200, R"({"errcode":300001,"errmsg":"token is not exist"})",
       "[DingAlarm] send message failed: send msg err. err msg: token is not exist"},
      {"security check", 200, R"({"errcode":310000,"errmsg":"sign not match, more: [sign]"})",
       "[DingAlarm] send message failed: send msg err. err msg: sign not match, more: [sign]"},
      {"too long", 200, R"({"errcode":460101,"errmsg":"message too long"})",
       "[DingAlarm] send message failed: send msg err. err msg: message too long"},
      {"status 400", 400, R"({"errcode":0})",
       "[DingAlarm] send message failed: http status code: 400, request body: " + sent_body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    HttpsPeer peer(cert_.cert_file, cert_.key_file, [&](const HttpRequest&, size_t i) {
      HttpReply r;
      if (i == 0) {
        r.status = c.status;
        r.body = c.reply_body;
      }
      return r;
    });
    FakeClock clock(Clock::Real().Now());
    {
      auto sender = NewSender(peer, {}, clock, kNoNotice);
      sender->SendMsg("first");
      sender->SendMsg("second");
      ASSERT_TRUE(peer.WaitForRequests(2));
    }
    NoteSigns(peer);
    auto reqs = peer.Requests();
    EXPECT_EQ(Messages(logs_, log::Level::kError), std::vector<std::string>{c.want});
    EXPECT_TRUE(Messages(logs_, log::Level::kWarning).empty());
    EXPECT_THAT(reqs[1].body, HasSubstr("second"));
    int64_t t0 = std::stoll(reqs[0].QueryParam("timestamp"));
    int64_t t1 = std::stoll(reqs[1].QueryParam("timestamp"));
    EXPECT_EQ(t1 - t0, 1000);
    EXPECT_EQ(clock.Sleeps().at(0), std::chrono::seconds(1));
  }
}

// A failure of the moment keeps the message at the head: it is tried again 2, 4, 8 s after the
// failed tries (the texts behind it wait), delivered once the robot takes it, and nothing is
// counted lost.
TEST_F(PacedSenderTlsTest, TransientFailureIsRetriedWithAGrowingPause) {
  struct Case {
    const char* name;
    HttpReply failing;
    std::string error;  // after "send message failed: "
  };
  HttpReply s502, s503, garbage, busy;
  s502.status = 502;
  s502.body = "<html>Bad Gateway</html>";
  s503.status = 503;
  garbage.body = "<html>busy</html>";
  busy.body = R"({"errcode":-1,"errmsg":"system busy"})";
  const Case cases[] = {
      {"502", s502, "http status code: 502, request body: "},
      {"503", s503, "http status code: 503, request body: "},
      {"not JSON", garbage, "[json.exception.parse_error.101] parse error"},
      {"busy", busy, "send msg err. err msg: system busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    HttpsPeer peer(cert_.cert_file, cert_.key_file,
                   [&](const HttpRequest&, size_t i) { return i < 3 ? c.failing : HttpReply{}; });
    FakeClock clock;
    auto sender = NewSender(peer, {}, clock, Options(20, true));
    sender->SendMsg("first");
    sender->SendMsg("second");
    ASSERT_TRUE(peer.WaitForRequests(5));
    EXPECT_EQ(sender->DrainFor(10s), 0);
    sender.reset();
    NoteSigns(peer);
    EXPECT_EQ(Contents(peer),
              (std::vector<std::string>{"first", "first", "first", "first", "second"}));
    auto stamps = Stamps(peer);
    EXPECT_EQ(stamps[1] - stamps[0], 2000);
    EXPECT_EQ(stamps[2] - stamps[1], 4000);
    EXPECT_EQ(stamps[3] - stamps[2], 8000);
    EXPECT_EQ(stamps[4] - stamps[3], 1000);
    auto warnings = Messages(logs_, log::Level::kWarning);
    ASSERT_EQ(warnings.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_THAT(warnings[i], StartsWith("[DingAlarm] send message failed: " + c.error));
      EXPECT_THAT(warnings[i], ::testing::EndsWith(fmt::format(", retrying in {}s", 2 << i)));
    }
    EXPECT_TRUE(Messages(logs_, log::Level::kError).empty());
  }
}

// A robot that keeps failing for now: the pauses grow to a minute, and the message is lost once
// its next try would come 15 minutes after its first; the notice tells of it.
TEST_F(PacedSenderTlsTest, TransientFailuresGiveUpAfterFifteenMinutes) {
  HttpsPeer peer(cert_.cert_file, cert_.key_file, [](const HttpRequest& r, size_t) {
    HttpReply reply;
    if (r.body.find("条告警未能发送") == std::string::npos) reply.status = 502;
    return reply;
  });
  FakeClock clock;
  auto sender = NewSender(peer, {}, clock, Options(20, true));
  sender->SendMsg("doomed");
  // Tries at 0, 2, 6, 14, 30, 62 s, then every 60 s up to 842 s: 19 tries, then the notice.
  ASSERT_TRUE(peer.WaitForRequests(20));
  sender.reset();
  NoteSigns(peer);
  auto contents = Contents(peer);
  ASSERT_EQ(contents.size(), 20u);
  for (size_t i = 0; i < 19; ++i) EXPECT_EQ(contents[i], "doomed") << i;
  EXPECT_THAT(contents[19], StartsWith("[gatewarden] 1 条告警未能发送 ("));
  auto stamps = Stamps(peer);
  EXPECT_EQ(stamps[5] - stamps[0], 62000);
  EXPECT_EQ(stamps[6] - stamps[5], 60000);
  EXPECT_LT(stamps[18] - stamps[0], 15 * 60000);
  EXPECT_EQ(Messages(logs_, log::Level::kWarning).size(), 18u);
  auto errors = Messages(logs_, log::Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], StartsWith("[DingAlarm] send message failed: http status code: 502"));
}

// The HTTP failure text quotes the request body; credentials quoted in an alarm text are masked
// there like anywhere else in error texts.
TEST_F(PacedSenderTlsTest, ErrorTextMasksCredentials) {
  HttpsPeer peer(cert_.cert_file, cert_.key_file, [](const HttpRequest&, size_t) {
    HttpReply r;
    r.status = 400;
    return r;
  });
  {
    auto sender = NewSender(peer, {}, Clock::Real(), kNoNotice);
    sender->SendMsg(fmt::format("leaked {} and {}", kToken, kSecret));
    ASSERT_TRUE(logs_.WaitFor([](const auto& rs) { return !rs.empty(); }));
  }
  NoteSigns(peer);
  EXPECT_EQ(logs_.Records().at(0).message,
            "[DingAlarm] send message failed: http status code: 400, request body: "
            R"({"msgtype":"text","text":{"content":"leaked *** and ***"},"at":{"isAtAll":true}})");
}

// A robot that takes 2.5 s to answer is given its time: delivered, nothing logged. One that
// outlasts the helper's deadline fails the try as a time-out, and the text is tried again: it
// may then arrive twice (the robot took the first try too).
TEST_F(PacedSenderTlsTest, SlowRobotIsWaitedForAndATimeOutIsRetried) {
  {
    HttpsPeer peer(cert_.cert_file, cert_.key_file, [](const HttpRequest&, size_t) {
      HttpReply r;
      r.delay = 2500ms;
      return r;
    });
    FakeClock clock;
    auto sender = NewSender(peer, {}, clock, Options(20, true));
    sender->SendMsg("slow");
    ASSERT_TRUE(peer.WaitForRequests(1));
    EXPECT_EQ(sender->DrainFor(30s), 0);
    sender.reset();
    NoteSigns(peer);
    EXPECT_EQ(Contents(peer), std::vector<std::string>{"slow"});
    EXPECT_TRUE(logs_.Records().empty());
  }
  HttpsPeer peer(cert_.cert_file, cert_.key_file, [](const HttpRequest&, size_t i) {
    HttpReply r;
    if (i == 0) r.delay = 2500ms;
    return r;
  });
  FakeClock clock;
  auto sender = NewSender(peer, {}, clock, Options(20, true), 1s);
  sender->SendMsg("first");
  ASSERT_TRUE(peer.WaitForRequests(2));
  EXPECT_EQ(sender->DrainFor(30s), 0);
  sender.reset();
  NoteSigns(peer);
  // The peer answers one connection at a time: a try may wait out the first one's answer too.
  auto contents = Contents(peer);
  EXPECT_GE(contents.size(), 2u);
  for (const auto& c : contents) EXPECT_EQ(c, "first");
  auto warnings = Messages(logs_, log::Level::kWarning);
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0],
            "[DingAlarm] send message failed: robot sender gave no answer within 1 s, stopped, "
            "retrying in 2s");
  EXPECT_TRUE(Messages(logs_, log::Level::kError).empty());
}

TEST_F(PacedSenderTlsTest, TransportFailuresAreLoggedWithoutSecretsAndDeliverNothing) {
  testing::TestCert wrong_ip = testing::MakeSelfSignedCert(dir_.path(), "other", "DNS:other");
  // The endpoint's name only in the common name: a certificate with alternative names must not
  // be matched by its common name.
  testing::TestCert cn_only{(dir_.path() / "cn.pem").string(), (dir_.path() / "cn.key").string()};
  auto made = testing::RunProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                                   "/CN=localhost", "-addext", "subjectAltName=DNS:other.example",
                                   "-keyout", cn_only.key_file, "-out", cn_only.cert_file});
  ASSERT_EQ(made.status, 0) << made.err;
  // A port with nothing listening: bound, never listened on.
  const testing::LoopbackSocket closed = testing::BindLoopbackPort();
  const std::string refused = closed.addr();

  struct Case {
    const char* name;
    const testing::TestCert* server_cert;  // null: nothing listens
    std::string ca_file;
    std::string host;  // of the endpoint
    int max_tls_version;
    std::string want;  // the error after "send message failed: "; {} stands for host:port
    bool retried;      // logged as a warning and tried again, rather than lost at once
  };
  const Case cases[] = {
      {"self-signed, system store", &cert_, "", "127.0.0.1", 0,
       "certificate of {} not trusted: self-signed certificate", false},
      {"address not in the certificate", &wrong_ip, wrong_ip.cert_file, "127.0.0.1", 0,
       "certificate of {} not trusted: IP address mismatch", false},
      {"name only in the common name", &cn_only, cn_only.cert_file, "localhost", 0,
       "certificate of {} not trusted: hostname mismatch", false},
      {"TLS 1.1 only", &cert_, cert_.cert_file, "127.0.0.1", TLS1_1_VERSION,
       "TLS handshake with {} failed", true},
      {"CA file missing", &cert_, "/nonexistent/ca.pem", "127.0.0.1", 0,
       "cannot load the CA file /nonexistent/ca.pem", false},
      {"refused", nullptr, cert_.cert_file, "127.0.0.1", 0, "cannot connect to {}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    std::optional<HttpsPeer> peer;
    std::string where = refused;
    if (c.server_cert) {
      peer.emplace(c.server_cert->cert_file, c.server_cert->key_file, nullptr, c.max_tls_version);
      where = fmt::format("{}:{}", c.host, peer->port());
    }
    auto sender = NewPacedSender(test::NewBuiltRobotClient, std::string(kToken),
                                 std::string(kSecret), {}, "https://" + where, c.ca_file, kNoNotice)
                      .value();
    sender->SendMsg("never delivered");
    ASSERT_TRUE(logs_.WaitFor([](const auto& rs) { return !rs.empty(); }));
    const std::string want =
        "[DingAlarm] send message failed: " + fmt::format(fmt::runtime(c.want), where);
    EXPECT_EQ(Messages(logs_, c.retried ? log::Level::kWarning : log::Level::kError),
              std::vector<std::string>{c.retried ? want + ", retrying in 2s" : want});
    if (peer) {
      EXPECT_TRUE(peer->Requests().empty());
    }
  }
}

// What a robot endpoint may do to a sender: each row fails the try within its bound with its
// error, and the text is tried again (a reply that is not the robot's) or lost (a redirect).
TEST_F(PacedSenderTlsTest, HostilePeerRepliesFailWithinTheirBounds) {
  const std::string ok = R"({"errcode":0,"errmsg":"ok"})";
  struct Case {
    const char* name;
    HttpReply first;
    std::string error;  // empty: the first send succeeds
    bool retried;
  };
  HttpsPeer elsewhere(cert_.cert_file, cert_.key_file);
  HttpReply huge, endless, trickle, redirect, at_cap, over_cap;
  huge.filler = 100u << 20;
  endless.endless = true;
  trickle.trickle = 400ms;
  redirect.status = 302;
  redirect.headers = fmt::format("Location: {}/robot/send\r\n", elsewhere.Endpoint());
  // The body of a good reply padded with blanks to exactly the cap, then one byte over it.
  at_cap.body = ok + std::string(kMaxRobotReplyBytes - ok.size(), ' ');
  over_cap.body = at_cap.body + " ";
  const std::string too_large = "reply too large: more than 65536 bytes";
  const Case cases[] = {
      {"100 MB reply", huge, too_large, true},
      {"endless reply", endless, too_large, true},
      // Stopped by the helper's deadline, here 3 s.
      {"one byte at a time", trickle, "robot sender gave no answer within 3 s, stopped", true},
      {"redirect", redirect,
       "http status code: 302, request body: "
       R"({"msgtype":"text","text":{"content":"first"},"at":{"isAtAll":true}})",
       false},
      {"reply at the cap", at_cap, "", false},
      {"reply over the cap", over_cap, too_large, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    HttpsPeer peer(cert_.cert_file, cert_.key_file,
                   [&](const HttpRequest&, size_t i) { return i == 0 ? c.first : HttpReply{}; });
    FakeClock clock;
    auto sender = NewSender(peer, {}, clock, kNoNotice, 3s);
    sender->SendMsg("first");
    sender->SendMsg("second");
    ASSERT_TRUE(peer.WaitForRequests(c.retried ? 3 : 2));
    sender.reset();
    NoteSigns(peer);
    auto contents = Contents(peer);
    EXPECT_EQ(contents.back(), "second");
    if (c.retried) {
      EXPECT_EQ(contents[1], "first");
    }
    auto errors = Messages(logs_, log::Level::kError);
    auto warnings = Messages(logs_, log::Level::kWarning);
    if (c.error.empty()) {
      EXPECT_TRUE(logs_.Records().empty());
    } else if (c.retried) {
      EXPECT_TRUE(errors.empty());
      EXPECT_EQ(warnings, std::vector<std::string>{"[DingAlarm] send message failed: " + c.error +
                                                   ", retrying in 2s"});
    } else {
      EXPECT_EQ(errors, std::vector<std::string>{"[DingAlarm] send message failed: " + c.error});
    }
  }
  EXPECT_EQ(elsewhere.Connections(), 0);
}

TEST(NoProxyTest, MatchesNamesAndTheirSubdomains) {
  const struct {
    const char* no_proxy;
    const char* host;
    bool want;
  } cases[] = {
      {"*", "oapi.dingtalk.com", true},
      {"dingtalk.com", "oapi.dingtalk.com", true},
      {".dingtalk.com", "oapi.dingtalk.com", true},
      {"DingTalk.COM", "oapi.dingtalk.com", true},
      {"example.org, dingtalk.com", "oapi.dingtalk.com", true},
      {"example.org dingtalk.com", "dingtalk.com", true},
      {"talk.com", "oapi.dingtalk.com", false},  // a suffix of the name, not of its labels
      {"oapi.dingtalk.com", "dingtalk.com", false},
      {"*.dingtalk.com", "oapi.dingtalk.com", false},  // only a lone "*" is a wildcard
      {"127.0.0.1", "127.0.0.1", true},
      {"[::1]", "::1", true},
      {"", "oapi.dingtalk.com", false},
      {",, ,", "oapi.dingtalk.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NoProxyMatches(c.no_proxy, c.host), c.want) << c.no_proxy;
}

// The proxy variables are honoured: the request is tunnelled through a real CONNECT proxy, which
// sees only the host and port, never the query; no_proxy exempts hosts; a refusal names the proxy.
TEST_F(PacedSenderTlsTest, ProxyFromTheEnvironmentIsUsed) {
  struct Case {
    const char* name;
    const char* proxy_var;
    const char* no_proxy;  // null: unset
    int refuse_status;
    bool via_proxy;
  };
  const Case cases[] = {
      {"https_proxy", "https_proxy", nullptr, 0, true},
      {"HTTPS_PROXY", "HTTPS_PROXY", nullptr, 0, true},
      {"no_proxy names another host", "https_proxy", "example.com,localhost", 0, true},
      {"no_proxy names the host", "https_proxy", "example.com, 127.0.0.1", 0, false},
      {"no_proxy is *", "HTTPS_PROXY", "*", 0, false},
      {"refused", "https_proxy", nullptr, 403, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    testing::ConnectProxy proxy(c.refuse_status);
    HttpsPeer peer(cert_.cert_file, cert_.key_file);
    ::setenv(c.proxy_var, proxy.Url().c_str(), 1);
    if (c.no_proxy) ::setenv("no_proxy", c.no_proxy, 1);
    // The helper inherits the variables when it is started for the send.
    auto sender = NewSender(peer, {}, Clock::Real(), kNoNotice);
    sender->SendMsg("via proxy");
    if (c.refuse_status != 0) {
      ASSERT_TRUE(logs_.WaitFor([](const auto& rs) { return !rs.empty(); }));
    } else {
      ASSERT_TRUE(peer.WaitForRequests(1));
    }
    sender.reset();
    ::unsetenv(c.proxy_var);
    ::unsetenv("no_proxy");
    NoteSigns(peer);
    auto seen = proxy.Requests();
    if (!c.via_proxy) {
      EXPECT_TRUE(seen.empty());
    } else {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_THAT(seen[0],
                  StartsWith(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n", peer.port())));
      EXPECT_THAT(seen[0], Not(HasSubstr("tok3n")));
    }
    if (c.refuse_status != 0) {
      EXPECT_EQ(peer.Connections(), 0);
      EXPECT_EQ(Messages(logs_, log::Level::kError),
                std::vector<std::string>{fmt::format("[DingAlarm] send message failed: proxy "
                                                     "127.0.0.1:{} refused the tunnel: HTTP {}",
                                                     proxy.port(), c.refuse_status)});
    } else {
      EXPECT_EQ(peer.Requests().size(), 1u);
      EXPECT_TRUE(logs_.Records().empty());
    }
  }
}

// Without both credentials nothing is ever sent or logged; an empty text is dropped silently.
TEST_F(PacedSenderTlsTest, MissingCredentialOrEmptyTextSendsAndLogsNothing) {
  HttpsPeer peer(cert_.cert_file, cert_.key_file);
  auto no_secret = NewPacedSender(test::NewBuiltRobotClient, std::string(kToken), "", {},
                                  peer.Endpoint(), cert_.cert_file)
                       .value();
  auto no_token = NewPacedSender(test::NewBuiltRobotClient, "", std::string(kSecret), {},
                                 peer.Endpoint(), cert_.cert_file)
                      .value();
  auto sender = NewSender(peer);
  no_secret->SendMsg("must not arrive");
  no_token->SendMsg("must not arrive");
  sender->SendMsg("");
  // Senders without a client have no thread at all; the marker, queued last, comes first.
  sender->SendMsg("marker");
  ASSERT_TRUE(peer.WaitForRequests(1));
  sender.reset();
  NoteSigns(peer);
  ASSERT_EQ(peer.Requests().size(), 1u);
  EXPECT_THAT(peer.Requests()[0].body, HasSubstr("marker"));
  EXPECT_TRUE(logs_.Records().empty());
}

// With both credentials, a client that cannot be made is an error for the caller (the daemon does
// not start), not a sender that drops every text.
TEST_F(PacedSenderTlsTest, AClientThatCannotBeMadeFailsTheSender) {
  auto no_client = [](RobotSettings, Clock&) -> Result<std::unique_ptr<RobotClient>> {
    return Fail("cannot find robot-send (looked in /a and /b)");
  };
  auto sender = NewPacedSender(no_client, std::string(kToken), std::string(kSecret), {},
                               "https://127.0.0.1:9");
  ASSERT_FALSE(sender);
  EXPECT_EQ(sender.error().Text(), "cannot find robot-send (looked in /a and /b)");
  EXPECT_TRUE(NewPacedSender(no_client, "", "", {}, "https://127.0.0.1:9"));
  EXPECT_TRUE(logs_.Records().empty());
}

// The queue is bounded by bytes: at 1 message a minute it holds 54,000 (3 minutes of full
// messages), each text counting 64 bytes more than its own. A burst of 1,000-byte texts behind a
// held send keeps 50 and drops the rest with one warning each; the kept ones go out in order,
// and the notice of the lost ones follows them. TrySendMsg takes what SendMsg would and says so;
// a text it refuses stays the caller's: no warning, no loss.
TEST_F(PacedSenderTlsTest, QueueIsBoundedByBytesAndWarnsPerDroppedText) {
  testing::LocalZone zone("CST-8");
  for (bool try_send : {false, true}) {
    SCOPED_TRACE(try_send ? "TrySendMsg" : "SendMsg");
    logs_.Clear();
    HttpsPeer peer(cert_.cert_file, cert_.key_file, [&](const HttpRequest&, size_t i) {
      HttpReply r;
      r.hold = i == 0;
      return r;
    });
    FakeClock clock;
    PacedSenderOptions options = Options(1, true);
    options.local_address = "192.0.2.10";
    // The client in this process, on one connection: the sends take moments.
    auto sender = NewPacedSender(NewRobotClient, std::string(kToken), std::string(kSecret), {},
                                 peer.Endpoint(), cert_.cert_file, options, clock)
                      .value();
    EXPECT_EQ(dynamic_cast<PacedSender&>(*sender).QueueCapacityBytes(), 54000u);
    EXPECT_FALSE(sender->TrySendMsg(""));
    sender->SendMsg("before");
    ASSERT_TRUE(peer.WaitForRequests(1));
    std::vector<std::string> want = {"before"};
    for (int i = 0; i < 52; ++i) {
      std::string t = fmt::format("burst {}:", i);
      t.resize(1000, 'x');
      const bool taken = try_send ? sender->TrySendMsg(t) : (sender->SendMsg(t), i < 50);
      EXPECT_EQ(taken, i < 50) << i;
      if (i < 50) want.push_back(t);
    }
    EXPECT_EQ(sender->DrainFor(0ms), 51);
    EXPECT_EQ(Messages(logs_, log::Level::kWarning),
              std::vector<std::string>(try_send ? 0 : 2, "[DingAlarm] msgChan is full"));
    if (!try_send) {
      want.push_back(
          "[gatewarden] 2 条告警未能发送 (2023-11-15 06:13:20~2023-11-15 06:13:20), 详见 "
          "192.0.2.10 日志");
    }
    peer.Release();
    ASSERT_TRUE(peer.WaitForRequests(want.size()));
    EXPECT_EQ(sender->DrainFor(10s), 0);
    sender.reset();
    NoteSigns(peer);
    EXPECT_EQ(Contents(peer), want);
    auto stamps = Stamps(peer);
    for (size_t i = 1; i < stamps.size(); ++i) EXPECT_EQ(stamps[i] - stamps[i - 1], 60000) << i;
    EXPECT_TRUE(Messages(logs_, log::Level::kError).empty());
  }
}

// A burst of many small texts is kept whole at the robot's default rate: 300 alarm texts of an
// incident, without the digest, all go out one a message in order within the robot's 20 a minute.
// (The client in this process: the same requests as the helper's, on one connection, so that 300
// sends take moments.)
TEST_F(PacedSenderTlsTest, ThreeHundredTextsAreKeptAndSentWithinTheRate) {
  HttpsPeer peer(cert_.cert_file, cert_.key_file, [&](const HttpRequest&, size_t i) {
    HttpReply r;
    r.hold = i == 0;
    return r;
  });
  FakeClock clock;
  auto sender =
      NewPacedSender(NewRobotClient, std::string(kToken), std::string(kSecret), {}, peer.Endpoint(),
                     cert_.cert_file, PacedSenderOptions{0, true, "192.0.2.10"}, clock)
          .value();
  sender->SendMsg("before");
  ASSERT_TRUE(peer.WaitForRequests(1));
  std::vector<std::string> want = {"before"};
  for (int i = 0; i < 300; ++i) {
    want.push_back(fmt::format(
        "10.0.0.9[edge]跨境最近 1 次失败: [10.1.{}.1:7001]->[10.20.0.{}:443]\n1. "
        "[0b4a7e1c-8f0e-4d2a-9c1b-2f3e4d5c6b7a] resp code: 3, err: off address unreachable\n"
        "请及时处理",
        i / 5, i % 5 + 1));
    sender->SendMsg(want.back());
  }
  peer.Release();
  ASSERT_TRUE(peer.WaitForRequests(want.size()));
  sender.reset();
  NoteSigns(peer);
  EXPECT_EQ(Contents(peer), want);
  auto stamps = Stamps(peer);
  for (size_t i = 20; i < stamps.size(); ++i) EXPECT_GE(stamps[i] - stamps[i - 20], 60000) << i;
  EXPECT_TRUE(logs_.Records().empty());
}

// Texts fed as fast as the queue takes them: no 60-second window holds more sends than the limit,
// and the first send past the limit goes out as soon as the window allows.
TEST_F(PacedSenderTlsTest, SendsStayWithinTheRatePerMinute) {
  struct Case {
    int64_t max_per_minute;
    int64_t limit;  // 0: no limit
  };
  for (const Case c : {Case{0, 20}, Case{20, 20}, Case{3, 3}, Case{-1, 0}}) {
    SCOPED_TRACE(c.max_per_minute);
    logs_.Clear();
    HttpsPeer peer(cert_.cert_file, cert_.key_file);
    FakeClock clock;
    auto sender = NewSender(peer, {}, clock, Options(c.max_per_minute, true));
    constexpr int kTexts = 30;
    for (int i = 0; i < kTexts; ++i) {
      // Never more than 8 waiting, so that nothing is dropped.
      if (i >= 8) {
        ASSERT_TRUE(peer.WaitForRequests(static_cast<size_t>(i - 8)));
      }
      sender->SendMsg(fmt::format("alarm {}", i));
    }
    ASSERT_TRUE(peer.WaitForRequests(kTexts));
    sender.reset();
    NoteSigns(peer);
    auto contents = Contents(peer);
    ASSERT_EQ(contents.size(), size_t{kTexts});
    for (int i = 0; i < kTexts; ++i) EXPECT_EQ(contents[i], fmt::format("alarm {}", i));
    auto stamps = Stamps(peer);
    for (size_t i = 1; i < stamps.size(); ++i) {
      bool window_starts = c.limit > 0 && i % c.limit == 0;
      // Within a window one send a second; the next window opens 60 s after its first send.
      EXPECT_EQ(stamps[i] - stamps[i - 1], window_starts ? 60000 - (c.limit - 1) * 1000 : 1000)
          << i;
      if (c.limit > 0 && i >= static_cast<size_t>(c.limit)) {
        EXPECT_GE(stamps[i] - stamps[i - c.limit], 60000) << i;
      }
    }
    EXPECT_TRUE(logs_.Records().empty());
  }
}

// A throttled robot's refusal keeps the text at the head: it is tried every 60 s, the texts
// behind it wait, and it is delivered once the robot takes it again; after 15 minutes of refusals
// it is lost like any failed send, and the notice tells of it.
TEST_F(PacedSenderTlsTest, ThrottledTextIsRetriedEveryMinuteForFifteenMinutes) {
  testing::LocalZone zone("CST-8");
  struct Case {
    size_t refusals;
    size_t tries;  // of the first text
    bool lost;
  };
  for (const Case c : {Case{3, 4, false}, Case{15, 15, true}}) {
    SCOPED_TRACE(c.refusals);
    logs_.Clear();
    HttpsPeer peer(cert_.cert_file, cert_.key_file, HttpsPeer::ThrottleFirst(c.refusals));
    FakeClock clock;
    const int64_t t0 = UnixMillis(clock.Now());
    auto sender = NewSender(peer, {}, clock);
    sender->SendMsg("first");
    sender->SendMsg("second");
    std::vector<std::string> want(c.tries, "first");
    want.push_back("second");
    // 14 minutes after the first try, 1 second before "second".
    if (c.lost) {
      want.push_back(
          "[gatewarden] 1 条告警未能发送 (2023-11-15 06:27:20~2023-11-15 06:27:20), 详见 "
          "192.0.2.10 日志");
    }
    ASSERT_TRUE(peer.WaitForRequests(want.size()));
    sender.reset();
    NoteSigns(peer);
    EXPECT_EQ(Contents(peer), want);
    auto stamps = Stamps(peer);
    for (size_t i = 0; i < c.tries; ++i) EXPECT_EQ(stamps[i] - t0, 60000 * int64_t(i)) << i;
    EXPECT_EQ(stamps[c.tries] - stamps[c.tries - 1], 1000);
    auto warnings = Messages(logs_, log::Level::kWarning);
    EXPECT_EQ(warnings, std::vector<std::string>(c.tries - 1,
                                                 "[DingAlarm] robot throttled, retrying in 60s"));
    auto errors = Messages(logs_, log::Level::kError);
    if (c.lost) {
      EXPECT_EQ(errors, std::vector<std::string>{"[DingAlarm] send message failed: send msg err. "
                                                 "err msg: send too fast, exceed 20 times per "
                                                 "minute"});
    } else {
      EXPECT_TRUE(errors.empty());
    }
  }
}

// A failed send is counted; the notice goes out when the queue is empty, a failed notice is tried
// again 60 s later and does not count itself, and the count starts again once one is delivered.
TEST_F(PacedSenderTlsTest, LostTextNoticeCountsFailuresAndIsRetriedAMinuteLater) {
  testing::LocalZone zone("CST-8");
  // Requests: "a" (fails), notice (fails), notice again, "b" (fails), notice for "b".
  HttpsPeer peer(cert_.cert_file, cert_.key_file, [](const HttpRequest&, size_t i) {
    HttpReply r;
    if (i == 0 || i == 1 || i == 3) r.status = 400;
    return r;
  });
  FakeClock clock;
  auto sender = NewSender(peer, {}, clock);
  sender->SendMsg("a");
  ASSERT_TRUE(peer.WaitForRequests(3));
  sender->SendMsg("b");
  ASSERT_TRUE(peer.WaitForRequests(5));
  sender.reset();
  NoteSigns(peer);
  const std::string notice_a =
      "[gatewarden] 1 条告警未能发送 (2023-11-15 06:13:20~2023-11-15 06:13:20), 详见 192.0.2.10 "
      "日志";
  auto contents = Contents(peer);
  ASSERT_EQ(contents.size(), 5u);
  EXPECT_EQ(contents[0], "a");
  EXPECT_EQ(contents[1], notice_a);
  EXPECT_EQ(contents[2], notice_a);
  EXPECT_EQ(contents[3], "b");
  // "b" failed at the time it was sent: the count started again from it.
  auto stamps = Stamps(peer);
  std::time_t b_secs = stamps[3] / 1000;
  std::tm tm{};
  localtime_r(&b_secs, &tm);
  char b_time[32];
  std::strftime(b_time, sizeof b_time, "%Y-%m-%d %H:%M:%S", &tm);
  EXPECT_EQ(contents[4],
            fmt::format("[gatewarden] 1 条告警未能发送 ({0}~{0}), 详见 192.0.2.10 日志", b_time));
  EXPECT_EQ(stamps[1] - stamps[0], 1000);
  EXPECT_EQ(stamps[2] - stamps[1], 60000);
  EXPECT_EQ(Messages(logs_, log::Level::kError).size(), 3u);
}

TEST_F(PacedSenderTlsTest, LostTextNoticeCanBeTurnedOff) {
  HttpsPeer peer(cert_.cert_file, cert_.key_file, [](const HttpRequest&, size_t i) {
    HttpReply r;
    if (i == 0) r.status = 400;
    return r;
  });
  FakeClock clock;
  auto sender = NewSender(peer, {}, clock, kNoNotice);
  sender->SendMsg("a");
  ASSERT_TRUE(logs_.WaitFor([](const auto& rs) { return !rs.empty(); }));
  sender->SendMsg("marker");
  ASSERT_TRUE(peer.WaitForRequests(2));
  sender.reset();
  NoteSigns(peer);
  EXPECT_EQ(Contents(peer), (std::vector<std::string>{"a", "marker"}));
}

// A text over the robot's limit is cut on a character boundary, with the tail that says so; the
// robot's whole message stays under its own limit.
TEST_F(PacedSenderTlsTest, LongTextIsCutBeforeItIsQueued) {
  HttpsPeer peer(cert_.cert_file, cert_.key_file);
  std::string text = "head\n";
  while (text.size() < 30000) text += "告警内容";
  {
    auto sender = NewSender(peer);
    sender->SendMsg(text);
    ASSERT_TRUE(peer.WaitForRequests(1));
  }
  NoteSigns(peer);
  const std::string tail = "\n...(已截断, 完整内容见日志)";
  std::string got = Contents(peer).at(0);
  EXPECT_LE(got.size(), 18000u);
  EXPECT_GT(got.size(), 18000u - 3);  // no more cut than the last character needs
  ASSERT_TRUE(got.ends_with(tail));
  std::string head = got.substr(0, got.size() - tail.size());
  EXPECT_TRUE(text.starts_with(head));
  EXPECT_EQ((head.size() - 5) % 3, 0u);  // whole 3-byte characters after "head\n"
}

}  // namespace
}  // namespace gw

namespace gw {
namespace {

// With the digest option, texts that waited behind a held send go out together: as many as fit
// whole under the cap in one message with the header, a lone one as it is. A throttled message is
// retried whole; a failed one loses all its texts, and the notice counts them.
TEST_F(PacedSenderTlsTest, DigestSendsWaitingTextsTogetherUnderTheCap) {
  testing::LocalZone zone("CST-8");
  enum class Second { kOk, kThrottled, kFailed };
  struct Case {
    const char* name;
    size_t text_bytes;  // of each of the five waiting texts
    Second second;      // the reply to the first message of waiting texts
    std::vector<size_t> per_message;
  };
  const Case cases[] = {
      {"small", 10, Second::kOk, {5}},
      {"7000 bytes", 7000, Second::kOk, {2, 2, 1}},
      {"throttled", 10, Second::kThrottled, {5, 5}},
      {"failed", 10, Second::kFailed, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    HttpsPeer peer(cert_.cert_file, cert_.key_file, [&](const HttpRequest&, size_t i) {
      HttpReply r;
      r.hold = i == 0;
      if (i == 1 && c.second == Second::kThrottled) r = HttpReply::Throttled();
      if (i == 1 && c.second == Second::kFailed) r.status = 400;
      return r;
    });
    FakeClock clock;
    PacedSenderOptions options = Options(20, true);
    options.digest = true;
    auto sender = NewSender(peer, {}, clock, options);
    sender->SendMsg("first");
    ASSERT_TRUE(peer.WaitForRequests(1));
    std::vector<std::string> texts;
    for (int i = 0; i < 5; ++i) {
      std::string t = fmt::format("text {}:", i);
      t.resize(c.text_bytes, 'x');
      texts.push_back(t);
      sender->SendMsg(t);
    }
    std::vector<std::string> want = {"first"};
    size_t next = 0;
    for (size_t n : c.per_message) {
      if (c.second == Second::kThrottled && want.size() == 2) next = 0;  // the same message again
      std::string m = n == 1 ? texts[next] : fmt::format("[gatewarden] 合并 {} 条告警", n);
      for (size_t i = 0; i < n && n > 1; ++i) m += "\n\n" + texts[next + i];
      next += n;
      want.push_back(m);
    }
    if (c.second == Second::kFailed) {
      want.push_back(
          "[gatewarden] 5 条告警未能发送 (2023-11-15 06:13:21~2023-11-15 06:13:21), 详见 "
          "192.0.2.10 日志");
    }
    peer.Release();
    ASSERT_TRUE(peer.WaitForRequests(want.size()));
    sender.reset();
    NoteSigns(peer);
    auto got = Contents(peer);
    if (c.second == Second::kFailed && got.size() == want.size()) {
      // The notice names when the texts were lost on the fake clock, which the sender's own
      // pauses move on: a slow machine may see it a second later. Its words and its one moment
      // (first and last alike) are what it must say.
      const std::regex notice(
          "\\[gatewarden\\] 5 条告警未能发送 \\((2023-11-15 06:13:2\\d)~(2023-11-15 "
          "06:13:2\\d)\\), "
          "详见 192\\.0\\.2\\.10 日志");
      std::smatch m;
      ASSERT_TRUE(std::regex_match(got.back(), m, notice)) << got.back();
      EXPECT_EQ(m[1].str(), m[2].str());
      got.back() = want.back();
    }
    EXPECT_EQ(got, want);
    for (const auto& m : got) EXPECT_LE(m.size(), kMaxAlarmBytes);
    auto stamps = Stamps(peer);
    ASSERT_EQ(stamps.size(), want.size());
    EXPECT_EQ(stamps[1] - stamps[0], 1000);
    if (c.second == Second::kThrottled) {
      EXPECT_EQ(stamps[2] - stamps[1], 60000);
    }
  }
}

// Without the option every text is a message of its own, however many wait.
TEST_F(PacedSenderTlsTest, WithoutDigestWaitingTextsGoOneByOne) {
  HttpsPeer peer(cert_.cert_file, cert_.key_file, [](const HttpRequest&, size_t i) {
    HttpReply r;
    r.hold = i == 0;
    return r;
  });
  FakeClock clock;
  auto sender = NewSender(peer, {}, clock, kNoNotice);
  sender->SendMsg("first");
  ASSERT_TRUE(peer.WaitForRequests(1));
  for (const char* t : {"a", "b", "c"}) sender->SendMsg(t);
  peer.Release();
  ASSERT_TRUE(peer.WaitForRequests(4));
  sender.reset();
  NoteSigns(peer);
  EXPECT_EQ(Contents(peer), (std::vector<std::string>{"first", "a", "b", "c"}));
}

}  // namespace
}  // namespace gw
