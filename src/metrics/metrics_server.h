// The metrics endpoint: a small HTTP server on the one configured address, serving GET /metrics
// (the registry in the text exposition format) and GET /healthz ("ok"); anything else is 404. It
// runs on a thread of its own with two workers, so that a slow scraper never holds up the daemon.
// The server itself is in the metrics-http module, loaded only when metrics are served.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "metrics/metrics.h"
#include "utils/error.h"

namespace gw::metrics {

struct ListenAddress {
  std::string host;  // without brackets
  uint16_t port = 0;
};

// Parses "host:port" or "[ipv6]:port" with a non-empty host and a port in 1..65535. The error
// text quotes the value and says what is wrong with it.
Result<ListenAddress> ParseListenAddress(std::string_view text);

class MetricsServer {
 public:
  // Binds the address and starts serving. Error: "listen on <address> failed: <reason>". The
  // module is the one installed with the daemon unless module_path names one.
  static Result<std::unique_ptr<MetricsServer>> Start(std::string_view address,
                                                      const Registry& registry,
                                                      std::string module_path = "");
  // Whether Start would find the module installed with the daemon; the error is Start's.
  static Status CheckInstalled(std::string_view address);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

 private:
  MetricsServer() = default;

  void* served_ = nullptr;                // the module's server
  void (*stop_)(void* served) = nullptr;  // the module's GwMetricsHttpStop
};

}  // namespace gw::metrics
