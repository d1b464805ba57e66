// Runs the built daemon and its real peers (GA node simulators, the robot endpoint sink) as
// processes in a temporary directory, for process-level tests.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"

namespace gw::testing {

// A peer tool (ga-node-sim or ding-sink) listening on a free loopback port.
class PeerProcess {
 public:
  // Starts the tool with the arguments (which must include --listen 127.0.0.1:0) and waits for
  // the first line naming the bound address.
  PeerProcess(const TempDir& dir, const std::string& tool, std::vector<std::string> args);
  const std::string& addr() const { return addr_; }  // "127.0.0.1:port"
  std::string Output() const { return ReadFile(out_); }

 private:
  std::string out_;
  std::string addr_;
  std::unique_ptr<Subprocess> proc_;
};

// The messages a ding-sink printed, content only, in arrival order.
std::vector<std::string> SinkMessages(const std::string& sink_output);

// The daemon with a configuration written into the temporary directory; logs go to <dir>/logs.
class DaemonProcess {
 public:
  DaemonProcess(const TempDir& dir, const nlohmann::json& config);
  ~DaemonProcess();

  Subprocess& proc() { return *proc_; }
  std::string Stderr() const { return ReadFile(err_); }
  // Every JSON line of the current log file, parsed (lines that do not parse are skipped).
  std::vector<nlohmann::json> LogLines() const;
  // Log lines whose msg contains the text.
  std::vector<nlohmann::json> LinesWith(const std::string& text) const;
  // Waits until a line whose msg contains the text appears.
  bool WaitForLine(const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  // A field of /proc/PID/status, for example "Threads" or "VmRSS".
  std::string Status(const std::string& field) const;

 private:
  std::string log_dir_;
  std::string err_;
  std::unique_ptr<Subprocess> proc_;
};

// A GA key file in the directory, for the simulators (keeps the key off the process list).
std::string WriteGaKey(const TempDir& dir, const std::string& key);

}  // namespace gw::testing
