// The built daemon and its real peers as processes, for process-level tests: the GA node simulator
// (tools/ga-node-sim), the robot endpoint stand-in (tools/ding-sink) and the daemon itself with a
// configuration of the test's own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"

namespace gw::testing {

// ga-node-sim on 127.0.0.1 with the key (given in a file, off the process list) and the extra
// arguments (a mode and its options). Throws when it does not start or print its banner.
class NodeSim {
 public:
  explicit NodeSim(std::string_view key, std::vector<std::string> args = {}, int port = 0);

  int port() const { return port_; }
  std::string addr() const;  // "127.0.0.1:port"
  std::string Out() const { return child_->Out(); }
  // The lines printed after the banner, once there are at least n of them (bounded wait).
  std::vector<std::string> Lines(size_t n) const;

 private:
  TempDir dir_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// ding-sink on 127.0.0.1 with the arguments (--cert/--key for TLS, --secret, a behaviour), on the
// given port (0: a free one). Throws when it does not start or print its banner.
class Sink {
 public:
  explicit Sink(std::vector<std::string> args, int port = 0);

  int port() const { return port_; }
  std::string addr() const;  // "127.0.0.1:port"
  // "https://127.0.0.1:port" or "http://..." as the banner says.
  const std::string& endpoint() const { return endpoint_; }
  std::string Out() const { return child_->Out(); }
  std::string Err() const { return child_->Err(); }
  // Standard output once it holds the text, or as it is when the deadline passes.
  std::string WaitForOutput(std::string_view text,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The content of each message received so far, in arrival order; a message the sink is still
  // writing out is not among them yet.
  std::vector<std::string> Messages() const;
  // How many messages arrived so far (including any whose content could not be shown), counted as
  // Messages counts them.
  int MessageCount() const;

 private:
  // Standard output up to the end of the last message's block written whole.
  std::string CompleteBlocks() const;

  std::unique_ptr<Child> child_;
  int port_ = 0;
  std::string endpoint_;
};

// ding-sink's arguments for a robot endpoint over TLS with the certificate, which checks every
// signature against the secret; then the extra ones (a behaviour).
std::vector<std::string> TlsSinkArgs(const TestCert& cert, std::string_view secret,
                                     std::vector<std::string> extra = {});

// The keys of a daemon's configuration that send to the sink, trusting the certificate it was
// started with: access_token, secret, ding_endpoint and ding_ca_file.
nlohmann::json RobotKeys(const Sink& sink, const TestCert& cert, std::string_view secret,
                         std::string_view access_token = "token-1");

using LogEntry = nlohmann::json;
using LogEntryPred = std::function<bool(const LogEntry&)>;

struct DaemonOptions {
  // Run the daemon as this user (the test must run as root). The daemon then runs from a copy of
  // the binary in the test's directory, since the build tree may lie where the user cannot reach.
  std::optional<uid_t> uid = std::nullopt;
  // The daemon's RLIMIT_NOFILE (soft and hard), set before it starts.
  std::optional<uint64_t> max_files = std::nullopt;
};

// The daemon with the configuration written to <dir>/config.json; logs go to <dir>/logs unless
// the configuration names a log_path. Killed when the object goes away.
class Daemon {
 public:
  Daemon(const std::filesystem::path& dir, nlohmann::json config, DaemonOptions options = {});

  Child& proc() { return *child_; }
  pid_t pid() const { return child_->pid(); }
  bool Alive() { return child_->Running(); }
  const std::filesystem::path& log_dir() const { return log_dir_; }
  std::string Stderr() const { return child_->Err(); }
  std::string Status(const std::string& field) const { return child_->Status(field); }

  // Every line of the log files (the data files, not the link), oldest file first. A line that
  // is not a JSON object fails the test.
  std::vector<LogEntry> Entries() const;
  size_t Count() const { return Entries().size(); }
  // Entries whose msg contains the text.
  std::vector<LogEntry> LinesWith(std::string_view text) const;
  // Waits until an entry whose msg contains the text appears.
  bool WaitForLine(std::string_view text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // The index of the first entry at or after `from` for which pred holds, waiting at most
  // timeout. While waiting the descriptor count is sampled (see MaxFdsSeen).
  std::optional<size_t> WaitFor(size_t from, const LogEntryPred& pred,
                                std::chrono::milliseconds timeout);
  // The last entries, standard error and how the process ended, for failure messages.
  std::string Tail(size_t n = 12);
  // Every entry and standard error as one text, for checks that a secret appears nowhere.
  std::string AllText() const;

  // Descriptors.
  int FdCount() const { return child_->FdCount(); }
  std::vector<std::string> FdTargets() const { return child_->FdTargets(); }
  // The count at a quiet moment: the fewest of several samples a little apart, so that a probe's
  // or a query's short-lived connection is not counted.
  int QuietFdCount() const;
  // Waits until the count is back to want; returns the last count seen.
  int WaitFdCount(int want, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Notes the count now for MaxFdsSeen.
  void SampleFds() { max_fds_ = std::max(max_fds_, FdCount()); }
  void ResetMaxFds() { max_fds_ = -1; }
  int MaxFdsSeen() const { return max_fds_; }

 private:
  std::filesystem::path log_dir_;
  std::unique_ptr<Child> child_;
  int max_fds_ = -1;
};

// The directory of path that a user other than its owner cannot enter (a parent without the
// search permission for others), or nullopt when every directory up to the root lets others in.
std::optional<std::filesystem::path> ClosedToOthers(const std::filesystem::path& path);

}  // namespace gw::testing
