// A real Alertmanager (Debian's prometheus-alertmanager) on 127.0.0.1, for tests of the daemon's
// Alertmanager output: a minimal configuration with one receiver that notifies nobody, storage in
// a directory of its own, no cluster. Killed when the object goes away.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace gw::testing {

inline constexpr const char* kAlertmanagerBinary = "/usr/bin/prometheus-alertmanager";

// Why the tests that need an Alertmanager cannot run here ("" when they can): for GTEST_SKIP.
std::string AlertmanagerMissing();

class Alertmanager {
 public:
  // Starts it on a free port and waits (bounded) until it is ready; throws when it does not
  // start or never answers.
  Alertmanager();

  // "http://127.0.0.1:<port>".
  std::string url() const;
  int port() const { return port_; }
  // GET /api/v2/alerts: the alerts it holds as active (firing, not expired), a JSON array; an
  // empty array when it does not answer.
  nlohmann::json Alerts() const;
  std::string Log() const { return child_->Err(); }

 private:
  TempDir dir_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

}  // namespace gw::testing
