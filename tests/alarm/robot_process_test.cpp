#include "alarm/robot_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "alarm/https_peer.h"
#include "alarm/robot_client.h"
#include "support/built_robot.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"

namespace gw {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HttpReply;
using testing::HttpsPeer;
using ::testing::Not;
using testing::TempDir;

constexpr std::string_view kJobToken = "tok3n-P9 x/+=";
constexpr std::string_view kJobSecret = "SECproc5e1d2c3b4a";

TEST(RobotJobTest, JobAndOutcomeSurviveTheTrip) {
  RobotJob job{
      RobotSettings{std::string(kJobToken), std::string(kJobSecret), "https://h:1", "/ca.pem"},
      1700000000123, "告警\n\"quoted\"\\", Mention{{"138", "139"}, true}};
  auto back = DecodeRobotJob(EncodeRobotJob(job));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->settings.access_token, kJobToken);
  EXPECT_EQ(back->settings.secret, kJobSecret);
  EXPECT_EQ(back->settings.endpoint, "https://h:1");
  EXPECT_EQ(back->settings.ca_file, "/ca.pem");
  EXPECT_EQ(back->timestamp_ms, 1700000000123);
  EXPECT_EQ(back->content, job.content);
  EXPECT_EQ(back->mention.at_mobiles, job.mention.at_mobiles);
  EXPECT_TRUE(back->mention.at_all);

  const Status outcomes[] = {
      Status{},
      Fail("send msg err. err msg: busy", Error::Kind::kThrottled),
      Fail("request timed out after 2 s", Error::Kind::kTimeout),
      Fail("certificate of 127.0.0.1:1 not trusted: self-signed certificate"),
  };
  for (const Status& st : outcomes) {
    Status got = DecodeRobotOutcome(EncodeRobotOutcome(st));
    ASSERT_EQ(bool(got), bool(st));
    if (!st) {
      EXPECT_EQ(got.error().Text(), st.error().Text());
      EXPECT_EQ(got.error().kind(), st.error().kind());
    }
  }
}

TEST(RobotJobTest, MalformedJobsFailWithoutQuotingThem) {
  for (std::string_view bad :
       {"", "[]", R"({"access_token":"tok"})", R"({"access_token":1,"secret":"s3cr3tvalue"})"}) {
    auto got = DecodeRobotJob(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_THAT(got.error().Text(), Not(HasSubstr("s3cr3tvalue")));
  }
  EXPECT_EQ(DecodeRobotOutcome("").error().Text(), "robot sender gave no answer");
  EXPECT_EQ(DecodeRobotOutcome("Segmentation fault").error().Text(),
            "robot sender gave an answer that is not an outcome");
}

class RobotProcessTest : public ::testing::Test {
 protected:
  RobotProcessTest() : cert_(testing::MakeSelfSignedCert(dir_.path())) {}

  RobotSettings Settings(const std::string& endpoint) const {
    return RobotSettings{std::string(kJobToken), std::string(kJobSecret), endpoint,
                         cert_.cert_file};
  }

  // A stand-in helper: a shell script with the given body.
  std::string Script(std::string_view name, std::string_view body) const {
    std::string path = dir_.Write(name, "#!/bin/sh\n" + std::string(body) + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  TempDir dir_;
  testing::TestCert cert_;
};

// The helper sends exactly what the client in this process sends for the same text and time, and
// the robot's answers come back with their kind.
TEST_F(RobotProcessTest, SendsTheSameRequestAsTheClientInProcess) {
  HttpsPeer peer(cert_.cert_file, cert_.key_file, [](const testing::HttpRequest&, size_t i) {
    return i < 2 ? HttpReply{} : HttpReply::Throttled();
  });
  testing::FakeClock clock;
  const Mention mention = Mention::Mobiles({"13800000000"});
  {
    // Gone before the helper sends: the peer serves one connection at a time.
    auto in_process = NewRobotClient(Settings(peer.Endpoint()), clock);
    ASSERT_TRUE(in_process);
    ASSERT_TRUE((*in_process)->SendText("端口告警 a+b", mention));
  }
  auto helper = test::NewBuiltRobotClient(Settings(peer.Endpoint()), clock);
  ASSERT_TRUE(helper);
  Status sent = (*helper)->SendText("端口告警 a+b", mention);
  ASSERT_TRUE(sent) << sent.error().Text();
  Status throttled = (*helper)->SendText("third", mention);
  ASSERT_FALSE(throttled);
  EXPECT_EQ(throttled.error().kind(), Error::Kind::kThrottled);
  EXPECT_THAT(throttled.error().Text(), HasSubstr("send msg err. err msg: "));

  auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].head, requests[0].head);
  EXPECT_EQ(requests[1].body, requests[0].body);
}

// A helper that cannot verify the peer reports why, with no credential in the text.
TEST_F(RobotProcessTest, TransportErrorsComeBackWithoutSecrets) {
  HttpsPeer peer(cert_.cert_file, cert_.key_file);
  RobotSettings s = Settings(peer.Endpoint());
  s.ca_file.clear();  // the system store does not trust the test certificate
  auto helper = test::NewBuiltRobotClient(std::move(s), Clock::Real());
  ASSERT_TRUE(helper);
  Status st = (*helper)->SendText("x", Mention::Everyone());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("not trusted"));
  EXPECT_THAT(st.error().Text(), Not(HasSubstr(kJobSecret)));
  EXPECT_THAT(st.error().Text(), Not(HasSubstr("tok3n")));
}

// Whatever the helper does, the send ends by the deadline with an error and the daemon goes on.
TEST_F(RobotProcessTest, AHelperThatMisbehavesFailsTheSendOnly) {
  struct Case {
    std::string name, body, want;
    Error::Kind kind = Error::Kind::kOther;
  };
  const Case cases[] = {
      {"hangs", "exec sleep 60", "robot sender gave no answer within 1 s, stopped",
       Error::Kind::kTimeout},
      {"hangs-after-reading", "cat >/dev/null; exec sleep 60",
       "robot sender gave no answer within 1 s, stopped", Error::Kind::kTimeout},
      {"exits", "exit 3", "robot sender failed with exit status 3"},
      {"crashes", "kill -9 $$", "robot sender ended by signal 9"},
      {"garbage", "cat >/dev/null; echo Segmentation fault",
       "robot sender gave an answer that is not an outcome"},
      {"silent", "cat >/dev/null", "robot sender gave no answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewRobotProcessClient(Settings("https://127.0.0.1:9"),
                                        RobotProcessOptions{Script(c.name, c.body), 1s});
    ASSERT_TRUE(client);
    // A long text: a helper that never reads it must not block the writer.
    const auto start = std::chrono::steady_clock::now();
    Status st = (*client)->SendText(std::string(200000, 'x'), Mention::Everyone());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_EQ(st.error().kind(), c.kind);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  }
}

TEST_F(RobotProcessTest, AMissingHelperFailsAtCreation) {
  const std::string missing = (dir_.path() / "no-such-helper").string();
  auto client =
      NewRobotProcessClient(Settings("https://127.0.0.1:9"), RobotProcessOptions{missing});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text(), "robot sender " + missing + ": No such file or directory");
  auto not_executable =
      NewRobotProcessClient(Settings("https://127.0.0.1:9"), RobotProcessOptions{cert_.cert_file});
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error().Text(),
            "robot sender " + cert_.cert_file + ": not an executable file");
}

}  // namespace
}  // namespace gw
