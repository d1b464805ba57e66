// A robot client that makes each send in a short-lived helper process (robot-send, installed with
// the daemon). The TLS library, the CA store and the connection then live only as long as one
// send: the daemon itself never sets up TLS, which keeps it several megabytes smaller for the
// months it runs, and a send that hangs anywhere (name lookup, handshake, a peer that never
// answers) is ended by killing the helper, whatever state it is in.
//
// The daemon writes the job as one JSON object to the helper's standard input; its "job" member
// names what it is ("robot_send": settings, timestamp, text, mention; "alertmanager_post"), never
// on its command line, and reads the outcome as one JSON object from its standard output. The
// helper inherits the environment, so the proxy variables apply, and no descriptor beyond standard
// input, output and error. It runs in a process group of its own, which is killed once the helper
// has exited or at the deadline, so nothing it starts outlives the send. An outcome is reported
// once per try, and it may be wrong in one way: a helper stopped after the robot took the text
// fails the try, although the text arrived (the sender then tries again, and the text may arrive
// twice).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "alarm/robot.h"
#include "utils/clock.h"
#include "utils/error.h"

namespace gw {

struct RobotProcessOptions {
  std::string helper;  // path of the robot-send program
  // The whole send (writing the job, reading the answer, the helper's exit) ends by then: a
  // helper that has not exited is killed with its process group. Its own request bound is 10
  // seconds, the rest is for starting it on a busy host.
  std::chrono::milliseconds deadline{15000};
};

// Creates the client. Fails when the helper is not an executable file ("robot sender <path>:
// <reason>"). The clock gives the request timestamps and must outlive the client.
Result<std::unique_ptr<RobotClient>> NewRobotProcessClient(RobotSettings settings,
                                                           RobotProcessOptions options,
                                                           Clock& clock = Clock::Real());

// The daemon's robot client: NewRobotProcessClient over the robot-send installed with the daemon
// (see utils/companion.h). Fails when it cannot be found or is refused (CompanionPath's errors).
Result<std::unique_ptr<RobotClient>> NewInstalledRobotClient(RobotSettings settings,
                                                             Clock& clock = Clock::Real());

// One send, as the daemon hands it to the helper.
struct RobotJob {
  RobotSettings settings;
  int64_t timestamp_ms = 0;
  std::string content;
  Mention mention;
};

std::string EncodeRobotJob(const RobotJob& job);
// The robot send of a job text; fails for any other job, or a malformed one, without quoting it.
Result<RobotJob> DecodeRobotJob(std::string_view text);

// The outcome of a send, as the helper hands it back: the error text and its kind survive.
std::string EncodeRobotOutcome(const Status& status);
Status DecodeRobotOutcome(std::string_view text);

// Runs one job in a helper process (see above): writes the job to its standard input, reads its
// outcome, and stops it with its process group at the deadline. Fails with the outcome's error,
// or with "robot sender gave no answer within <d> s, stopped" (kind kTimeout), "robot sender
// ended by signal <n>" or "robot sender gave an answer that is not an outcome" (kind
// kUnavailable), "robot sender failed with exit status <n>", or a system call's error.
Status RunHelperJob(const std::string& helper_path, std::string_view job,
                    std::chrono::milliseconds deadline);

// One post of a JSON body to an Alertmanager, as the daemon hands it to the helper: the helper
// POSTs body to <url>/api/v2/alerts (see PostJson in robot_client.h) within timeout_ms.
struct AlertPostJob {
  std::string url;      // base URL: scheme, host, optional port and path prefix
  std::string ca_file;  // PEM bundle replacing the system store for https; empty: the system's
  std::string body;
  int64_t timeout_ms = 0;
};

std::string EncodeAlertPostJob(const AlertPostJob& job);
// The post of a job text; fails for any other job, or a malformed one.
Result<AlertPostJob> DecodeAlertPostJob(std::string_view text);

// Any job the helper carries, told apart by its "job" member. Fails for a text that is not a
// job object, names no job or an unknown one, or lacks a member of its job, without quoting it.
using HelperJob = std::variant<RobotJob, AlertPostJob>;
Result<HelperJob> DecodeHelperJob(std::string_view text);

// Runs the post in a helper process at helper_path (RunHelperJob).
Status PostInHelper(const std::string& helper_path, const AlertPostJob& job,
                    std::chrono::milliseconds deadline);

// The largest job the helper reads: an alarm text is cut to 18,000 bytes well before this.
inline constexpr size_t kMaxRobotJobBytes = 1 << 20;

}  // namespace gw
