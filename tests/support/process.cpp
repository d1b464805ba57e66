#include "support/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

namespace gw::testing {
namespace {

namespace fs = std::filesystem;

// What a child that could not start reports to its parent before it ends.
struct StartFailure {
  char step[24];
  int error;
};

// In the child, after fork: only calls that are safe there.
[[noreturn]] void FailStart(int report_fd, const char* step) {
  StartFailure f{};
  f.error = errno;
  for (size_t i = 0; i + 1 < sizeof f.step && step[i] != '\0'; ++i) f.step[i] = step[i];
  (void)!::write(report_fd, &f, sizeof f);
  ::_exit(127);
}

int DecodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// The program's path: argv[0] itself when it names a path, else the first executable of that
// name in PATH (looked up here, since the child may not allocate).
std::string ResolveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return name;  // exec fails and the failure names it
}

}  // namespace

bool IsVersionText(const std::string& text) {
  static const std::regex kVersion(
      "Software version: [0-9.]*\nGit revision: ([0-9a-f]{7})?\n"
      "Build time: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\([0-9]{10}\\)\n");
  return std::regex_match(text, kVersion);
}

std::string BuiltProgram(const std::string& name) {
  return std::string(GATEWARDEN_BINARY_DIR) + "/" + name;
}

std::string DescribeWaitStatus(int raw) {
  if (WIFEXITED(raw)) return fmt::format("exited with status {}", WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) {
    return fmt::format("killed by signal {} ({})", WTERMSIG(raw), ::strsignal(WTERMSIG(raw)));
  }
  return fmt::format("wait status {:#x}", raw);
}

Child::Child(std::vector<std::string> argv, ChildOptions options) {
  if (argv.empty()) throw std::runtime_error("Child: no program");
  argv[0] = ResolveProgram(argv[0]);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::string what = argv[0];
  if (options.uid) what += fmt::format(" as uid {}", *options.uid);
  // On failure, Start reports errno of the exec.
  Start(
      what, [&] { ::execv(args[0], args.data()); }, options, /*exec=*/true);
}

Child::Child(std::function<void()> body, ChildOptions options) {
  options.dir.clear();
  options.uid.reset();
  Start("a forked copy of the test", body, options, /*exec=*/false);
}

void Child::Start(const std::string& what, const std::function<void()>& in_child,
                  const ChildOptions& options, bool exec) {
  what_ = what;
  out_ = options.out;
  err_ = options.err;
  if (out_.empty() || err_.empty()) {
    own_dir_ = std::make_unique<TempDir>();
    if (out_.empty()) out_ = own_dir_->path() / "out";
    if (err_.empty()) err_ = own_dir_->path() / "err";
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const std::string dir = options.dir.string();
  const pid_t parent = ::getpid();
  // The child would otherwise inherit, and write again, what this process has not written yet
  // (the test runner's banner, when standard output is a pipe).
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(report[0]);
    ::close(report[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    const int fd = report[1];
    ::close(report[0]);
    int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (o < 0) FailStart(fd, "open output");
    int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (e < 0) FailStart(fd, "open error output");
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0) FailStart(fd, "open /dev/null");
    if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(o, STDOUT_FILENO) < 0 ||
        ::dup2(e, STDERR_FILENO) < 0) {
      FailStart(fd, "dup2");
    }
    for (int opened : {o, e, in}) {
      if (opened > STDERR_FILENO) ::close(opened);
    }
    if (exec) {
      // Everything but the report pipe; a forked copy keeps the test's state, descriptors
      // included.
      if (fd > 3) ::close_range(3, fd - 1, 0);
      ::close_range(fd + 1, ~0U, 0);
    }
    ::setpgid(0, 0);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) FailStart(fd, "chdir");
    if (options.uid) {
      if (::setgroups(0, nullptr) != 0) FailStart(fd, "setgroups");
      if (::setgid(*options.uid) != 0) FailStart(fd, "setgid");
      if (::setuid(*options.uid) != 0) FailStart(fd, "setuid");
    }
    if (options.max_files) {
      const rlimit lim{static_cast<rlim_t>(*options.max_files),
                       static_cast<rlim_t>(*options.max_files)};
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) FailStart(fd, "setrlimit");
    }
    // A test binary that crashes or is killed by a time-out takes its children with it. Set
    // after the user switch, which clears it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    if (!exec) {
      ::close(fd);
      in_child();
      ::_exit(0);
    }
    in_child();
    FailStart(fd, "exec");
  }
  ::close(report[1]);
  StartFailure failure{};
  ssize_t n;
  while ((n = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0) {
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    raw_status_ = raw;
    throw std::runtime_error(
        fmt::format("cannot start {}: {} failed: {}", what_,
                    std::string(failure.step, ::strnlen(failure.step, sizeof failure.step)),
                    std::strerror(failure.error)));
  }
}

Child::~Child() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &raw_status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
}

bool Child::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int raw = 0;
  pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    raw_status_ = raw;
    return false;
  }
  return r == 0;
}

int Child::Wait(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return DecodeStatus(raw_status_);
}

int Child::Kill(int signal, std::chrono::milliseconds timeout) {
  if (Running()) ::kill(pid_, signal);
  return Wait(timeout);
}

std::string Child::Describe() {
  if (Running()) return what_ + " is running";
  return what_ + " " + DescribeWaitStatus(raw_status_);
}

int Child::FdCount() const {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid_), ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

std::vector<std::string> Child::FdTargets() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& de : fs::directory_iterator(fmt::format("/proc/{}/fd", pid_), ec)) {
    out.push_back(fs::read_symlink(de.path(), ec).string());
  }
  return out;
}

std::string Child::Status(const std::string& field) const {
  std::ifstream in(fmt::format("/proc/{}/status", pid_));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) {
      std::string v = line.substr(field.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return "";
}

namespace {

ProcessResult Finish(Child& child, std::chrono::milliseconds timeout) {
  ProcessResult result;
  result.status = child.Wait(timeout);
  if (result.status == -1) {
    result.timed_out = true;
    result.status = child.Kill(SIGKILL);
  }
  result.out = child.Out();
  result.err = child.Err();
  return result;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& dir,
                         std::chrono::milliseconds timeout) {
  Child child(argv, ChildOptions().InDir(dir));
  return Finish(child, timeout);
}

ProcessResult RunInChild(const std::function<void()>& body, std::chrono::milliseconds timeout) {
  Child child(body);
  return Finish(child, timeout);
}

}  // namespace gw::testing
