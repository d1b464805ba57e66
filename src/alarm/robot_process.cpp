#include "alarm/robot_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "utils/companion.h"
#include "utils/fd.h"
#include "utils/sigpipe.h"

extern char** environ;

namespace gw {

namespace {

using Json = nlohmann::json;
using SteadyTime = std::chrono::steady_clock::time_point;

// More than any outcome the helper writes; a longer answer is cut there and fails to decode.
constexpr size_t kMaxOutcomeBytes = 256 * 1024;

const char* KindName(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::kTimeout:
      return "timeout";
    case Error::Kind::kThrottled:
      return "throttled";
    case Error::Kind::kUnavailable:
      return "unavailable";
    case Error::Kind::kNoDescriptors:
      return "no_descriptors";
    default:
      return "other";
  }
}

Error::Kind KindFromName(std::string_view name) {
  if (name == "timeout") return Error::Kind::kTimeout;
  if (name == "throttled") return Error::Kind::kThrottled;
  if (name == "unavailable") return Error::Kind::kUnavailable;
  if (name == "no_descriptors") return Error::Kind::kNoDescriptors;
  return Error::Kind::kOther;
}

int MillisLeft(SteadyTime deadline) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A started helper in a process group of its own: the group is killed and the helper reaped
// unless it was waited for, so that nothing it started outlives the send.
class Helper {
 public:
  // deadline: how long the helper was given, for the error text.
  explicit Helper(std::chrono::milliseconds deadline) : deadline_(deadline) {}
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper() {
    if (pid_ > 0) Finish();
  }

  Status Start(const std::string& path) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return Fail(ErrnoError("robot sender: pipe"));
    UniqueFd in_read(in[0]);
    to_child_.reset(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) return Fail(ErrnoError("robot sender: pipe"));
    from_child_.reset(out[0]);
    UniqueFd out_write(out[1]);

    // Only standard input, output and error: libraries open descriptors without close-on-exec
    // (the database client's socket, for one), and the helper has no business with them.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // The helper starts with no signal blocked (the sending thread blocks SIGPIPE), with the
    // default action for every signal, and as the leader of a new process group, which is
    // killed as a whole.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    const int err = ::posix_spawn(&pid_, path.c_str(), &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
      pid_ = -1;
      return Fail(ErrnoError(fmt::format("robot sender {}", path), err));
    }
    // Tells when the helper exits; without it (a kernel before 5.3) its end is polled for.
    // (Called directly: glibc 2.36's <sys/pidfd.h> declares it without C linkage.)
    exited_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    ::fcntl(to_child_.get(), F_SETFL, O_NONBLOCK);
    return {};
  }

  // Writes the whole job and closes the helper's input. A helper that stopped reading is not an
  // error here: its exit status or answer says what happened.
  Status Write(std::string_view job, SteadyTime deadline) {
    while (!job.empty()) {
      ssize_t n = ::write(to_child_.get(), job.data(), job.size());
      if (n > 0) {
        job.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EPIPE) break;
      if (n < 0 && errno != EAGAIN) return Fail(ErrnoError("robot sender: write"));
      if (!WaitFor(to_child_.get(), POLLOUT, deadline)) return TimedOut();
    }
    to_child_.reset();
    return {};
  }

  // Reads the helper's output to its end, or to kMaxOutcomeBytes, where reading stops.
  Result<std::string> Read(SteadyTime deadline) {
    std::string out;
    char buf[4096];
    for (;;) {
      if (!WaitFor(from_child_.get(), POLLIN, deadline)) return TimedOut();
      ssize_t n = ::read(from_child_.get(), buf, sizeof buf);
      if (n == 0) return out;
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("robot sender: read"));
      }
      out.append(buf, std::min<size_t>(n, kMaxOutcomeBytes - out.size()));
      if (out.size() >= kMaxOutcomeBytes) return out;
    }
  }

  // Waits until the helper has exited, leaving it unreaped (its process id, which names its
  // group, stays taken); false when the deadline passes first.
  bool WaitExit(SteadyTime deadline) {
    if (exited_.get() >= 0) return WaitFor(exited_.get(), POLLIN, deadline);
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        return true;  // nothing to wait for: Finish reports what waitpid says
      }
      if (info.si_pid != 0) return true;
      if (MillisLeft(deadline) == 0) return false;
      ::usleep(5000);
    }
  }

  // Kills what is left of the helper's group (the helper itself unless it has exited) and
  // reaps the helper; its wait status.
  int Finish() {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

  std::unexpected<Error> TimedOut() const {
    return Fail(fmt::format("robot sender gave no answer within {:g} s, stopped",
                            std::chrono::duration<double>(deadline_).count()),
                Error::Kind::kTimeout);
  }

 private:
  static bool WaitFor(int fd, short events, SteadyTime deadline) {
    for (;;) {
      pollfd p{fd, events, 0};
      int n = ::poll(&p, 1, MillisLeft(deadline));
      if (n > 0) return true;
      if (n == 0) return false;
      if (errno != EINTR) return true;  // the read or write that follows reports it
    }
  }

  const std::chrono::milliseconds deadline_;
  pid_t pid_ = -1;
  UniqueFd to_child_, from_child_;
  UniqueFd exited_;  // the helper's pidfd; -1 when the kernel has none
};

class RobotProcessClient final : public RobotClient {
 public:
  RobotProcessClient(RobotSettings settings, RobotProcessOptions options, Clock& clock)
      : settings_(std::move(settings)), options_(std::move(options)), clock_(clock) {}

  Status SendText(std::string_view content, const Mention& mention) override {
    RobotJob job{
        settings_,
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
            .count(),
        std::string(content), mention};
    return RunHelperJob(options_.helper, EncodeRobotJob(job), options_.deadline);
  }

 private:
  const RobotSettings settings_;
  const RobotProcessOptions options_;
  Clock& clock_;
};

}  // namespace

Status RunHelperJob(const std::string& helper_path, std::string_view job,
                    std::chrono::milliseconds deadline_after) {
  const SteadyTime deadline = std::chrono::steady_clock::now() + deadline_after;
  ScopedSigpipeBlock no_sigpipe;  // a helper that died before reading its job gives EPIPE
  Helper helper(deadline_after);
  if (Status st = helper.Start(helper_path); !st) return st;
  if (Status st = helper.Write(job, deadline); !st) return st;
  Result<std::string> out = helper.Read(deadline);
  if (!out) return Fail(out.error());
  // An answer this long is no outcome: the helper is stopped without reading the rest.
  if (out->size() >= kMaxOutcomeBytes) {
    return Fail("robot sender gave an answer that is not an outcome", Error::Kind::kUnavailable);
  }
  // The deadline covers the helper's exit too: one that closed its output and lingers is
  // stopped like one that never answers.
  if (!helper.WaitExit(deadline)) return helper.TimedOut();
  const int status = helper.Finish();
  if (WIFSIGNALED(status)) {
    // Killed from outside (the host short of memory, say): a later helper may do better.
    return Fail(fmt::format("robot sender ended by signal {}", WTERMSIG(status)),
                Error::Kind::kUnavailable);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(fmt::format("robot sender failed with exit status {}", WEXITSTATUS(status)));
  }
  return DecodeRobotOutcome(*out);
}

Result<std::unique_ptr<RobotClient>> NewRobotProcessClient(RobotSettings settings,
                                                           RobotProcessOptions options,
                                                           Clock& clock) {
  struct stat st {};
  if (::stat(options.helper.c_str(), &st) != 0) {
    return Fail(ErrnoError(fmt::format("robot sender {}", options.helper)));
  }
  if (!S_ISREG(st.st_mode) || ::access(options.helper.c_str(), X_OK) != 0) {
    return Fail(fmt::format("robot sender {}: not an executable file", options.helper));
  }
  return std::make_unique<RobotProcessClient>(std::move(settings), std::move(options), clock);
}

Result<std::unique_ptr<RobotClient>> NewInstalledRobotClient(RobotSettings settings, Clock& clock) {
  auto helper = CompanionPath("robot-send");
  if (!helper) return Fail(helper.error());
  return NewRobotProcessClient(std::move(settings), RobotProcessOptions{std::move(*helper)}, clock);
}

namespace {

constexpr std::string_view kRobotSendJob = "robot_send";
constexpr std::string_view kAlertPostJob = "alertmanager_post";

Result<RobotJob> RobotJobFrom(const Json& j) {
  RobotJob job;
  try {
    job.settings.access_token = j.at("access_token").get<std::string>();
    job.settings.secret = j.at("secret").get<std::string>();
    job.settings.endpoint = j.at("endpoint").get<std::string>();
    job.settings.ca_file = j.at("ca_file").get<std::string>();
    job.timestamp_ms = j.at("timestamp_ms").get<int64_t>();
    job.content = j.at("content").get<std::string>();
    job.mention.at_mobiles = j.at("at_mobiles").get<std::vector<std::string>>();
    job.mention.at_all = j.at("at_all").get<bool>();
  } catch (const Json::exception&) {
    // The library's message could quote a value, and values here are secrets.
    return Fail("robot job: a member is missing or of the wrong type");
  }
  return job;
}

Result<AlertPostJob> AlertPostJobFrom(const Json& j) {
  AlertPostJob job;
  try {
    job.url = j.at("url").get<std::string>();
    job.ca_file = j.at("ca_file").get<std::string>();
    job.body = j.at("body").get<std::string>();
    job.timeout_ms = j.at("timeout_ms").get<int64_t>();
  } catch (const Json::exception&) {
    return Fail("post job: a member is missing or of the wrong type");
  }
  if (job.timeout_ms <= 0) return Fail("post job: timeout_ms must be positive");
  return job;
}

// The job object and the name its "job" member gives; an error names what the text is not.
Result<std::pair<Json, std::string>> ParseJob(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return Fail("helper job: not a JSON object");
  auto name = j.find("job");
  if (name == j.end() || !name->is_string()) return Fail("helper job: no job name");
  std::string n = name->get<std::string>();
  return std::pair<Json, std::string>{std::move(j), std::move(n)};
}

}  // namespace

std::string EncodeRobotJob(const RobotJob& job) {
  Json j = {{"job", kRobotSendJob},
            {"access_token", job.settings.access_token},
            {"secret", job.settings.secret},
            {"endpoint", job.settings.endpoint},
            {"ca_file", job.settings.ca_file},
            {"timestamp_ms", job.timestamp_ms},
            {"content", job.content},
            {"at_mobiles", job.mention.at_mobiles},
            {"at_all", job.mention.at_all}};
  // Alarm texts are valid UTF-8 (cut on character boundaries); anything else is replaced rather
  // than failing the send.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string EncodeAlertPostJob(const AlertPostJob& job) {
  Json j = {{"job", kAlertPostJob},
            {"url", job.url},
            {"ca_file", job.ca_file},
            {"body", job.body},
            {"timeout_ms", job.timeout_ms}};
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<HelperJob> DecodeHelperJob(std::string_view text) {
  auto parsed = ParseJob(text);
  if (!parsed) return Fail(parsed.error());
  const auto& [j, name] = *parsed;
  if (name == kRobotSendJob) {
    auto job = RobotJobFrom(j);
    if (!job) return Fail(job.error());
    return HelperJob(std::move(*job));
  }
  if (name == kAlertPostJob) {
    auto job = AlertPostJobFrom(j);
    if (!job) return Fail(job.error());
    return HelperJob(std::move(*job));
  }
  return Fail("helper job: unknown job name");
}

Result<RobotJob> DecodeRobotJob(std::string_view text) {
  auto job = DecodeHelperJob(text);
  if (!job) return Fail(job.error());
  if (auto* robot = std::get_if<RobotJob>(&*job)) return std::move(*robot);
  return Fail("helper job: not a robot send");
}

Result<AlertPostJob> DecodeAlertPostJob(std::string_view text) {
  auto job = DecodeHelperJob(text);
  if (!job) return Fail(job.error());
  if (auto* post = std::get_if<AlertPostJob>(&*job)) return std::move(*post);
  return Fail("helper job: not a post job");
}

Status PostInHelper(const std::string& helper_path, const AlertPostJob& job,
                    std::chrono::milliseconds deadline) {
  return RunHelperJob(helper_path, EncodeAlertPostJob(job), deadline);
}

std::string EncodeRobotOutcome(const Status& status) {
  if (status) return R"({"ok":true})";
  Json j = {
      {"ok", false}, {"error", status.error().Text()}, {"kind", KindName(status.error().kind())}};
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Status DecodeRobotOutcome(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_object()) {
    auto ok = j.find("ok");
    if (ok != j.end() && ok->is_boolean()) {
      if (ok->get<bool>()) return {};
      auto err = j.find("error");
      auto kind = j.find("kind");
      if (err != j.end() && err->is_string()) {
        return Fail(err->get<std::string>(), kind != j.end() && kind->is_string()
                                                 ? KindFromName(kind->get<std::string>())
                                                 : Error::Kind::kOther);
      }
    }
  }
  return Fail(text.empty() ? std::string("robot sender gave no answer")
                           : std::string("robot sender gave an answer that is not an outcome"),
              Error::Kind::kUnavailable);
}

}  // namespace gw
