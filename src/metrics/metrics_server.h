// The metrics endpoint: a small HTTP server on the one configured address, serving GET /metrics
// (the registry in the text exposition format) and GET /healthz ("ok"); anything else is 404. It
// runs on a thread of its own with two workers, so that a slow scraper never holds up the daemon.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "metrics/metrics.h"
#include "utils/error.h"

namespace httplib {
class Server;
}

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
  // Binds the address and starts serving. Error: "listen on <address> failed: <reason>".
  static Result<std::unique_ptr<MetricsServer>> Start(std::string_view address,
                                                      const Registry& registry);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

 private:
  MetricsServer() = default;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

}  // namespace gw::metrics
