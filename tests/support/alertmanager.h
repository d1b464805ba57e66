// Real Alertmanagers for tests of the daemon's Alertmanager output and of the fleet: Debian's
// prometheus-alertmanager on loopback, with a configuration and a data directory of the test's
// own, clustered with the peers given (the cluster's gossip on a loopback port of its own), and
// small HTTP helpers for its API. Killed when the object goes away.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace gw::testing {

// How long an instance waits per position in the cluster before it looks up whether a peer has
// sent a notification already (--cluster.peer-timeout): a peer's send to the relay on loopback and
// its gossip take milliseconds, so two seconds leave ample room on a busy machine.
inline constexpr std::chrono::seconds kAlertmanagerPeerTimeout{2};

// A configuration with one receiver that notifies nobody.
inline constexpr const char* kAlertmanagerQuietConfig = R"(route:
  receiver: nobody
receivers:
  - name: nobody
)";

// The Alertmanager program, or "" when it is not installed (the tests then skip, saying so).
std::string AlertmanagerProgram();
// amtool beside it, or "".
std::string AmtoolProgram();
// Why the tests that need an Alertmanager cannot run here ("" when they can): for GTEST_SKIP.
std::string AlertmanagerMissing();

// A loopback port that is free for both TCP and UDP at the moment of the call (the cluster's
// gossip takes both). Another process may still take it before it is used.
int FreeLoopbackPort();

// One plain HTTP exchange on loopback with a body: the status and the answer's body. The status
// is 0 when the peer cannot be reached.
struct HttpResult {
  int status = 0;
  std::string body;
};
HttpResult HttpCall(std::string_view addr, std::string_view method, std::string_view target,
                    std::string_view body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {});

class Alertmanager {
 public:
  // Starts the instance with the YAML configuration on 127.0.0.1, in <dir>/<name>, its gossip on
  // its own cluster port, joined to the given peers ("127.0.0.1:port"); returns once its API
  // answers. Throws std::runtime_error (with the instance's output) when it does not come up.
  Alertmanager(const std::filesystem::path& dir, std::string_view name,
               std::string_view config_yaml = kAlertmanagerQuietConfig,
               std::vector<std::string> peers = {});
  // Stops the instance (SIGKILL) if it still runs.
  ~Alertmanager();
  Alertmanager(const Alertmanager&) = delete;
  Alertmanager& operator=(const Alertmanager&) = delete;

  std::string web_addr() const;      // "127.0.0.1:port"
  std::string url() const;           // "http://127.0.0.1:port"
  std::string cluster_addr() const;  // "127.0.0.1:port"
  void Stop();
  std::string Output() const;  // standard output and error, for failure messages

  // The API's answers (v2), as JSON; a failed call throws with the status and body.
  nlohmann::json Get(std::string_view target) const;
  // GET /api/v2/alerts: the alerts it holds as active (firing, not expired), a JSON array; an
  // empty array when it does not answer.
  nlohmann::json Alerts() const;
  // POST /api/v2/alerts with the array; true on 200.
  bool PostAlerts(const nlohmann::json& alerts) const;
  // The peers /api/v2/status names (this instance included).
  size_t Peers() const;
  // The sum of a counter of /metrics over the series whose labels hold every filter text
  // ("integration=\"webhook\""); 0 when there is none.
  double Metric(std::string_view name, std::vector<std::string> filters = {}) const;

 private:
  std::unique_ptr<Child> child_;
  std::filesystem::path out_, err_;
  int web_port_ = 0;
  int cluster_port_ = 0;
};

}  // namespace gw::testing
