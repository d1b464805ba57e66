#include "alarm/robot_process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "alarm/https_peer.h"
#include "robot_send/robot_client.h"
#include "support/built_robot.h"
#include "support/fake_clock.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"
#include "utils/fd.h"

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
      Fail("request timed out after 10 s", Error::Kind::kTimeout),
      Fail("http status code: 502, request body: {}", Error::Kind::kUnavailable),
      Fail("too many open files", Error::Kind::kNoDescriptors),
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

// A job names what it is; a text that names nothing or something unknown is no job, and no
// error quotes a value.
TEST(RobotJobTest, MalformedJobsFailWithoutQuotingThem) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "helper job: not a JSON object"},
      {"[]", "helper job: not a JSON object"},
      {R"({"access_token":"s3cr3tvalue","secret":"s3cr3tvalue"})", "helper job: no job name"},
      {R"({"job":"s3cr3tvalue"})", "helper job: unknown job name"},
      {R"({"job":"robot_send","access_token":"tok"})",
       "robot job: a member is missing or of the wrong type"},
      {R"({"job":"robot_send","access_token":1,"secret":"s3cr3tvalue"})",
       "robot job: a member is missing or of the wrong type"},
      {R"({"job":"alertmanager_post","url":"s3cr3tvalue"})",
       "post job: a member is missing or of the wrong type"},
  };
  for (auto [bad, want] : cases) {
    auto got = DecodeHelperJob(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Text(), want);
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

// Whether the process is gone: ended (a zombie waiting for a reaper counts) or never there.
bool ProcessGone(pid_t pid) {
  std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren + 1, 3, " Z ") == 0 ||
         stat.find("(sleep)") == std::string::npos;  // its number went to another process
}

// Whatever the helper does, the send ends by the deadline with an error and the daemon goes on;
// whatever the helper started is gone with it.
TEST_F(RobotProcessTest, AHelperThatMisbehavesFailsTheSendOnly) {
  struct Case {
    std::string name, body, want;  // want empty: the send succeeds
    Error::Kind kind = Error::Kind::kOther;
  };
  const std::string pid_file = (dir_.path() / "grandchild.pid").string();
  const std::string note_pid = "echo $! >" + pid_file + "; ";
  const Case cases[] = {
      {"hangs", "exec sleep 60", "robot sender gave no answer within 1 s, stopped",
       Error::Kind::kTimeout},
      {"hangs-after-reading", "cat >/dev/null; exec sleep 60",
       "robot sender gave no answer within 1 s, stopped", Error::Kind::kTimeout},
      {"exits", "exit 3", "robot sender failed with exit status 3"},
      // A helper that fails in its own way may do better next time (kind kUnavailable: the
      // sender tries again); one that refuses its job (exit status 2) will not.
      {"crashes", "kill -9 $$", "robot sender ended by signal 9", Error::Kind::kUnavailable},
      {"garbage", "cat >/dev/null; echo Segmentation fault",
       "robot sender gave an answer that is not an outcome", Error::Kind::kUnavailable},
      {"silent", "cat >/dev/null", "robot sender gave no answer", Error::Kind::kUnavailable},
      // Stopped at the output cap, not at the deadline, and not left blocked on its output.
      {"floods", "cat >/dev/null; exec head -c 10000000 /dev/zero",
       "robot sender gave an answer that is not an outcome", Error::Kind::kUnavailable},
      {"lingers", "cat >/dev/null; exec >&-; exec sleep 60",
       "robot sender gave no answer within 1 s, stopped", Error::Kind::kTimeout},
      // A child holding the output open keeps the answer from ending: stopped at the deadline.
      {"forks", "cat >/dev/null; sleep 60 & " + note_pid + "exec sleep 60",
       "robot sender gave no answer within 1 s, stopped", Error::Kind::kTimeout},
      {"forks-and-answers",
       "cat >/dev/null; (exec >/dev/null; exec sleep 60) & " + note_pid + "echo '{\"ok\":true}'",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pid_file);
    auto client = NewRobotProcessClient(Settings("https://127.0.0.1:9"),
                                        RobotProcessOptions{Script(c.name, c.body), 1s});
    ASSERT_TRUE(client);
    // A long text: a helper that never reads it must not block the writer.
    const auto start = std::chrono::steady_clock::now();
    Status st = (*client)->SendText(std::string(200000, 'x'), Mention::Everyone());
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want);
      EXPECT_EQ(st.error().kind(), c.kind);
    }
    if (c.kind == Error::Kind::kTimeout) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    }
    if (c.name.starts_with("forks")) {
      const std::string pid = testing::ReadFile(pid_file);
      ASSERT_FALSE(pid.empty());
      EXPECT_TRUE(testing::Eventually([&] { return ProcessGone(std::stoi(pid)); }))
          << "the helper's child " << pid << " outlived it";
    }
  }
}

// The helper gets standard input, output and error only, whatever this process holds open
// without close-on-exec (as the database client's socket is).
TEST_F(RobotProcessTest, TheHelperGetsOnlyTheStandardDescriptors) {
  const std::string python = "/usr/bin/python3";
  ASSERT_EQ(::access(python.c_str(), X_OK), 0) << python << " runs this test's stand-in helper";
  // Reports the descriptors open in it as the error of its outcome.
  std::string helper = dir_.Write("list-fds", "#!" + python + R"( -I
import json, os, sys
sys.stdin.buffer.read()
fds = []
for fd in range(1024):
    try:
        os.fstat(fd)
        fds.append(str(fd))
    except OSError:
        pass
print(json.dumps({"ok": False, "error": "descriptors: " + " ".join(fds)}))
)");
  ::chmod(helper.c_str(), 0755);
  UniqueFd file(::open("/dev/null", O_RDONLY));
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_GE(file.get(), 3);
  ASSERT_GE(sock.get(), 3);
  auto client = NewRobotProcessClient(Settings("https://127.0.0.1:9"), RobotProcessOptions{helper});
  ASSERT_TRUE(client);
  Status st = (*client)->SendText("x", Mention::Everyone());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "descriptors: 0 1 2");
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

// A post of alerts in the helper over https with a path prefix: the exact body arrives at
// <prefix>/api/v2/alerts, verified against the CA file; a status other than 2xx and an untrusted
// peer fail with the reason. Robot jobs are not post jobs.
TEST_F(RobotProcessTest, AlertPostsRunInTheHelper) {
  HttpsPeer peer(cert_.cert_file, cert_.key_file, [](const testing::HttpRequest&, size_t index) {
    HttpReply r;
    r.body = "";
    if (index == 1) {
      r.status = 400;
      r.body = R"({"code":400,"message":"bad alert"})";
    }
    return r;
  });
  const std::string body = R"([{"labels":{"alertname":"X"}}])";
  AlertPostJob job{peer.Endpoint() + "/am/", cert_.cert_file, body, 8000};
  ASSERT_TRUE(DecodeAlertPostJob(EncodeAlertPostJob(job)));
  EXPECT_FALSE(DecodeAlertPostJob(EncodeRobotJob(RobotJob{Settings("https://x"), 1, "t", {}})));
  EXPECT_FALSE(DecodeRobotJob(EncodeAlertPostJob(job)));

  Status st = PostInHelper(test::kRobotSendPath, job, std::chrono::seconds(10));
  ASSERT_TRUE(st) << st.error().Text();
  auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].RequestLine(), "POST /am/api/v2/alerts HTTP/1.1");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, body);

  st = PostInHelper(test::kRobotSendPath, job, std::chrono::seconds(10));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            R"(http status code: 400, reply: {"code":400,"message":"bad alert"})");

  job.ca_file.clear();  // the system store does not trust the test certificate
  st = PostInHelper(test::kRobotSendPath, job, std::chrono::seconds(10));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("not trusted"));
}

}  // namespace
}  // namespace gw
