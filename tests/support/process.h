// Runs programs as child processes for integration tests: the built daemon and the tools.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace gw::testing {

// Path of a program built in the build tree, for example BuiltProgram("gatewarden").
std::string BuiltProgram(const std::string& name);

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number when killed by a signal
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv[0] with the arguments in dir (or the current directory when empty) and waits for it at
// most timeout; a process still running then is killed and timed_out is set.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& dir = "",
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A long-running child whose standard output and error go to files; killed (SIGKILL) when the
// object goes out of scope.
class Subprocess {
 public:
  Subprocess(const std::vector<std::string>& argv, const std::string& out_path,
             const std::string& err_path, const std::string& dir = "");
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  // Sends a signal and waits for the exit (bounded); returns the status as ProcessResult gives it.
  int Kill(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the process to end by itself; -1 when it is still running after timeout.
  int Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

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
