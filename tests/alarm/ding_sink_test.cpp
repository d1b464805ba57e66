// The robot endpoint sink as a process, with the real alarm sender talking to it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "alarm/paced_sender.h"
#include "net/dial.h"
#include "net/tcp_conn.h"
#include "support/built_robot.h"
#include "support/daemon_harness.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"

namespace gw {
namespace {

using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::Sink;
using testing::TempDir;

// Starts the ding-sink program as a child process and checks how it judges, prints and answers
// robot messages. Two tests drive it with the real paced sender, over TLS or plain HTTP, and
// compare the sink's printed blocks with the errors the sender logs. The throttling test posts raw
// requests instead, since it needs the exact reply bodies. The sink numbers and counts what it
// receives, so the tests send in a fixed order and wait for output before checking it.
constexpr std::string_view kSinkToken = "sinkTok3n0a1b2c";
constexpr std::string_view kSinkSecret = "SECsinkf00dcafe";

// One robot request over plain HTTP on a connection of its own; the body of the reply, or the
// error that ended the exchange.
std::string Post(int port, std::string_view body) {
  auto conn = Dial(fmt::format("127.0.0.1:{}", port), std::chrono::seconds(10));
  if (!conn) return conn.error().Text();
  (void)conn->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  std::string request = fmt::format(
      "POST /robot/send?access_token=t HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
  // "Connection: close" in the request matters: the read loop below has no length to stop at and
  // runs until the connection ends or the deadline passes.
  if (auto w = conn->Write(std::span(reinterpret_cast<uint8_t*>(request.data()), request.size()));
      !w) {
    return w.error().Text();
  }
  std::string reply;
  uint8_t buf[4096];
  while (auto n = conn->Read(buf)) reply.append(reinterpret_cast<char*>(buf), *n);
  size_t head_end = reply.find("\r\n\r\n");
  // Skips the 4 bytes of the blank line. A reply without one comes back whole, so a failed
  // comparison shows what did arrive.
  return head_end == std::string::npos ? reply : reply.substr(head_end + 4);
}

class DingSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so no test tries to start a
    // missing program.
    if (!std::filesystem::exists(testing::BuiltProgram("ding-sink")))
      GTEST_SKIP() << "ding-sink is not built";
  }
  LogCapture logs_;
  TempDir dir_;
};

TEST_F(DingSinkTest, ChecksSignaturesAndPrintsEachMessage) {
  auto cert = testing::MakeSelfSignedCert(dir_.path());
  std::string record = (dir_.path() / "requests.txt").string();
  // Declared outside the block below so that the sink outlives both senders. Its certificate
  // doubles as the senders' CA file, which is how a self-signed one is accepted.
  Sink sink({"--cert", cert.cert_file, "--key", cert.key_file, "--secret", std::string(kSinkSecret),
             "--record", record});
  {
    auto good =
        NewPacedSender(test::NewBuiltRobotClient, std::string(kSinkToken), std::string(kSinkSecret),
                       {"13800000000", "13900000001"}, sink.endpoint(), cert.cert_file)
            .value();
    good->SendMsg("磁盘告警\n<db01> & more");
    // Without this wait the two senders could race, and the message numbers and the rates of 1 and
    // 2 expected below would not be fixed.
    sink.WaitForOutput("=== message 1");
    auto forged = NewPacedSender(test::NewBuiltRobotClient, std::string(kSinkToken), "SECwrong", {},
                                 sink.endpoint(), cert.cert_file)
                      .value();
    forged->SendMsg("forged");
    // The refusal arrives as HTTP 200 with a non-zero errcode, so the log entry is the sign that
    // the sender has read it before the block destroys it.
    ASSERT_TRUE(logs_.WaitFor([](const auto& rs) { return !rs.empty(); }));
  }
  std::string out = sink.WaitForOutput("    forged\n");
  size_t second = out.find("=== message 2");
  ASSERT_NE(second, std::string::npos) << out;
  // Cut at the second header, so that a line of one message cannot satisfy a check meant for the
  // other.
  std::string first_block = out.substr(0, second), second_block = out.substr(second);
  EXPECT_THAT(first_block, HasSubstr("signature:    ok\n"));
  EXPECT_THAT(first_block, HasSubstr("rate:         1 in the last 60 s\n"
                                     "answer:       200 {\"errcode\":0,\"errmsg\":\"ok\"}\n"));
  EXPECT_THAT(first_block, HasSubstr("mentions:     @13800000000 @13900000001\n"));
  EXPECT_THAT(first_block, HasSubstr("content:\n    磁盘告警\n    <db01> & more\n"));
  EXPECT_THAT(second_block, HasSubstr("signature:    BAD: signature does not match the secret"));
  EXPECT_THAT(second_block, HasSubstr("mentions:     @all\n"));
  EXPECT_THAT(second_block, HasSubstr("rate:         2 in the last 60 s\n"
                                      "answer:       200 {\"errcode\":310000,\"errmsg\":\"BAD: "
                                      "signature does not match the secret\"}\n"));
  // The printed output must hide both credentials, while the record file checked below keeps the
  // request line with its token.
  for (auto s : {kSinkToken, kSinkSecret}) EXPECT_THAT(out, Not(HasSubstr(s)));

  // The forged request was refused like the robot refuses it; the good one was accepted.
  auto records = logs_.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message,
            "[DingAlarm] send message failed: send msg err. err msg: BAD: signature does not "
            "match the secret");
  std::string raw = testing::ReadFile(record);
  EXPECT_THAT(raw, HasSubstr("POST /robot/send?access_token=sinkTok3n0a1b2c&sign="));
  EXPECT_THAT(raw, HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_THAT(raw, HasSubstr(R"("at":{"isAtAll":true}})"));
}

TEST_F(DingSinkTest, AnswersAsConfigured) {
  struct Case {
    std::vector<std::string> args;
    // Only the start of the expected message: the 503 text goes on with the request body, and the
    // parse error with its details.
    std::string want;
  };
  const Case cases[] = {
      {{"--errcode", "310000", "--errmsg", "keywords not in content"},
       "[DingAlarm] send message failed: send msg err. err msg: keywords not in content"},
      {{"--status", "503"},
       "[DingAlarm] send message failed: http status code: 503, request body: "},
      {{"--garbage"}, "[DingAlarm] send message failed: [json.exception.parse_error.101]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // The capture is shared by all cases; an entry left from the case before would end the wait at
    // once and be compared instead.
    logs_.Clear();
    auto args = c.args;
    args.insert(args.end(), {"--secret", std::string(kSinkSecret)});
    Sink sink(args);
    auto sender = NewPacedSender(test::NewBuiltRobotClient, std::string(kSinkToken),
                                 std::string(kSinkSecret), {}, sink.endpoint())
                      .value();
    sender->SendMsg("plain HTTP alarm");
    ASSERT_TRUE(logs_.WaitFor([](const auto& rs) { return !rs.empty(); }));
    EXPECT_THAT(logs_.Records().at(0).message, ::testing::StartsWith(c.want));
    // The signature is judged apart from the configured answer: it is reported as ok even though
    // the sender was told of a failure.
    EXPECT_THAT(sink.WaitForOutput("plain HTTP alarm"), HasSubstr("signature:    ok"));
  }
}

// Refusals like the robot's when it is sent too much: the first requests, or those beyond the
// limit in a 60-second window (the refused ones count too). Each block shows the window's count
// and the answer.
TEST_F(DingSinkTest, ThrottlesLikeTheRobot) {
  const std::string ok = R"({"errcode":0,"errmsg":"ok"})";
  // Doubled braces are literal ones to fmt, so only the lone {} takes the limit: 2 gives "exceed 2
  // times per minute".
  const auto throttled = [](int limit) {
    return fmt::format(
        R"({{"errcode":130101,"errmsg":"send too fast, exceed {} times per minute"}})", limit);
  };
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> answers;
    std::string limit;  // as the rate line shows it
  };
  // In the last case request 1 is refused by the first rule but still counted, so requests 2 and 3
  // fill the limit of 3 and request 4 is refused. With no limit set, the refusal names 20 and the
  // rate line shows no limit.
  const Case cases[] = {
      {{"--throttle-first", "2"}, {throttled(20), throttled(20), ok, ok}, ""},
      {{"--max-per-minute", "2"}, {ok, ok, throttled(2), throttled(2)}, " (limit 2)"},
      {{"-throttle-first=1", "-max-per-minute=3"},
       {throttled(3), ok, ok, throttled(3)},
       " (limit 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A new process for each case starts its window at zero; the counts 1 to 4 also need the four
    // requests to fall within one 60-second window.
    Sink sink(c.args);
    for (size_t i = 0; i < c.answers.size(); ++i) {
      EXPECT_EQ(Post(sink.port(), R"({"msgtype":"text","text":{"content":"burst"}})"), c.answers[i])
          << i;
    }
    std::string out = sink.WaitForOutput("rate:         4 in");
    for (size_t i = 0; i < c.answers.size(); ++i) {
      // Rate and answer are matched as one string, which ties each answer to its own request
      // rather than to any block.
      EXPECT_THAT(out, HasSubstr(fmt::format("rate:         {} in the last 60 s{}\n"
                                             "answer:       200 {}\n",
                                             i + 1, c.limit, c.answers[i])));
    }
  }
}

}  // namespace
}  // namespace gw
