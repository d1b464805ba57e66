// Child processes for tests: the built daemon and tools, system programs, or a function of the
// test run in a forked copy of the test process. The one place where tests fork.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace gw::testing {

// Path of a program built in the build tree, for example BuiltProgram("gatewarden").
std::string BuiltProgram(const std::string& name);

// Whether text is what a program's -v prints: "Software version: <version>\nGit revision:
// <7 hex digits or nothing>\nBuild time: <YYYY-MM-DDTHH:MM:SS>(<Unix seconds>)\n".
bool IsVersionText(const std::string& text);

// "exited with status 1", "killed by signal 9 (Killed)", for a raw wait status.
std::string DescribeWaitStatus(int raw);

struct ChildOptions {
  std::filesystem::path dir;  // working directory; empty: the test's own
  // Run as this user, with its number as group and no supplementary groups (needs root).
  std::optional<uid_t> uid;
  // Where standard output and error go (appended). Empty: files in a directory of the child's own.
  std::filesystem::path out;
  std::filesystem::path err;
  // RLIMIT_NOFILE (soft and hard) set in the child before it runs the program or the body.
  std::optional<uint64_t> max_files;

  ChildOptions& InDir(std::filesystem::path d) {
    dir = std::move(d);
    return *this;
  }
  ChildOptions& AsUser(uid_t u) {
    uid = u;
    return *this;
  }
  ChildOptions& MaxFiles(uint64_t n) {
    max_files = n;
    return *this;
  }
  ChildOptions& OutputTo(std::filesystem::path o, std::filesystem::path e) {
    out = std::move(o);
    err = std::move(e);
    return *this;
  }
};

// One child process. Its standard input is /dev/null, its output goes to files, every other
// descriptor of the test is closed in it (so that the test's descriptors never show in the
// child's /proc/PID/fd), it runs in a process group of its own and dies with the thread that
// started it. A child that cannot start (a program that is missing or that the user may not
// execute, an output file that cannot be opened) throws std::runtime_error with a message that
// names the program and the reason, so that the test fails saying so. Killed (SIGKILL) and reaped
// when the object goes away.
class Child {
 public:
  // Runs argv[0] (a path, or a name looked up in PATH) with the arguments.
  explicit Child(std::vector<std::string> argv, ChildOptions options = {});
  // Runs body in a forked copy of the test process; the child ends with status 0 when body
  // returns. Only options.out, options.err and options.max_files apply.
  explicit Child(std::function<void()> body, ChildOptions options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  // Waits for the process to end by itself: its exit status, or 128 + the signal number when a
  // signal ended it; -1 when it is still running after timeout.
  int Wait(std::chrono::milliseconds timeout);
  // Sends the signal and waits (bounded) for the end; returns what Wait returns.
  int Kill(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // "running" or how the process ended, for failure messages.
  std::string Describe();

  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }
  const std::filesystem::path& out_path() const { return out_; }
  const std::filesystem::path& err_path() const { return err_; }

  // Descriptors open in the process now; -1 when it is gone.
  int FdCount() const;
  // What each descriptor refers to ("socket:[..]", a path, "... (deleted)").
  std::vector<std::string> FdTargets() const;
  // A field of /proc/PID/status, for example "Threads" or "VmRSS"; "" when absent.
  std::string Status(const std::string& field) const;

 private:
  void Start(const std::string& what, const std::function<void()>& in_child,
             const ChildOptions& options, bool exec);

  std::unique_ptr<TempDir> own_dir_;  // holds the output files when the caller names none
  std::filesystem::path out_, err_;
  std::string what_;  // the program, for messages
  pid_t pid_ = -1;
  bool reaped_ = false;
  int raw_status_ = 0;
};

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number when killed by a signal
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv[0] with the arguments in dir (the current directory when empty) and waits at most
// timeout; a process still running then is killed and timed_out is set.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& dir = "",
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Runs body in a forked copy of the test process, as RunProcess runs a program: for code that
// ends the process (a fatal log line) and whose exit status and output the test checks.
ProcessResult RunInChild(const std::function<void()>& body,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Polls pred every 20 ms until it is true or the timeout passes; returns the last verdict.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace gw::testing

#include <thread>

template <typename Pred>
bool gw::testing::Eventually(Pred pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
