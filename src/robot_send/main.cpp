// robot-send: the daemon's helper for one robot send or one post of alerts to an Alertmanager.
// Reads the job (alarm/robot_process.h) from standard input, makes the request in this process and
// writes the outcome to standard output. It is started by the daemon for each request and not
// meant to be run by hand.
//
// The job's "job" member says which of the two it is. A robot send is bounded by one timer: 10
// seconds after the request starts, the time-out outcome
// is written and the program exits, whatever the request is doing (a name lookup, a handshake, a
// reply that trickles in). An alert post has the bound its job names. The daemon's own deadline
// bounds the program as a whole.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <variant>

#include "alarm/robot_process.h"
#include "robot_send/robot_client.h"
#include "utils/clock.h"
#include "utils/fd.h"

namespace {

constexpr unsigned kRequestSeconds = 10;

// The time-out outcome, encoded before the timer is armed: the signal handler only writes it.
std::string timeout_outcome;

void OnTimer(int) {
  gw::WriteAll(STDOUT_FILENO, timeout_outcome);  // async-signal-safe
  ::_exit(0);
}

// The job's timestamp is the daemon's: the signature and the request carry the time the daemon
// handed the text over.
class JobClock final : public gw::Clock {
 public:
  explicit JobClock(int64_t timestamp_ms) : now_(std::chrono::milliseconds(timestamp_ms)) {}
  WallTime Now() override { return now_; }
  MonoTime Monotonic() override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::nanoseconds d) override { gw::Clock::Real().Sleep(d); }

 private:
  WallTime now_;
};

int Usage(std::string_view why) {
  std::string text = "robot-send: ";
  text.append(why).append(" (this helper is started by gatewarden for each alarm send)\n");
  gw::WriteAll(STDERR_FILENO, text);
  return 2;
}

}  // namespace

int main(int argc, char**) {
  if (argc != 1) return Usage("takes no arguments");
  // Whatever a peer sends, the helper stays small (a reply head without end fails the request).
  (void)gw::LimitHelperMemory();
  std::string input;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Usage("cannot read the job");
    if (n == 0) break;
    input.append(buf, static_cast<size_t>(n));
    if (input.size() > gw::kMaxRobotJobBytes) return Usage("the job is too large");
  }
  auto decoded = gw::DecodeHelperJob(input);
  if (!decoded) return Usage(decoded.error().Text());
  if (auto* post = std::get_if<gw::AlertPostJob>(&*decoded)) {
    gw::Status st = gw::PostJson(post->url, "/api/v2/alerts", post->ca_file, post->body,
                                 std::chrono::milliseconds(post->timeout_ms));
    gw::WriteAll(STDOUT_FILENO, gw::EncodeRobotOutcome(st));
    return 0;
  }
  auto* job = &std::get<gw::RobotJob>(*decoded);
  JobClock clock(job->timestamp_ms);
  gw::Status st;
  if (auto client = gw::NewRobotClient(std::move(job->settings), clock); client) {
    timeout_outcome =
        gw::EncodeRobotOutcome(gw::Fail("request timed out after 10 s", gw::Error::Kind::kTimeout));
    struct sigaction sa {};
    sa.sa_handler = OnTimer;
    ::sigaction(SIGALRM, &sa, nullptr);
    ::alarm(kRequestSeconds);
    st = (*client)->SendText(job->content, job->mention);
    ::alarm(0);
  } else {
    st = gw::Fail(client.error());
  }
  // An answer that cannot be written fails the send on the daemon's side: it reads no outcome.
  gw::WriteAll(STDOUT_FILENO, gw::EncodeRobotOutcome(st));
  return 0;
}
