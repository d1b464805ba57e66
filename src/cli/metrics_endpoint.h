// The metrics endpoint: GET /metrics (the registry in the Prometheus text format 0.0.4, UTF-8) and
// GET /healthz ("ok") on the one configured address, served by the daemon's small HTTP server
// (net/http_server.h: one thread, at most 16 clients, 8 KiB request heads, 5 s to send one).
// HEAD is answered as GET; another method on those paths is 405, any other path 404.
#pragma once

#include <memory>
#include <string_view>

#include "metrics/metrics.h"
#include "net/http_server.h"
#include "utils/error.h"

namespace gw {

// The answer to one request; the registry is only read.
HttpResponse ServeMetrics(const HttpRequest& request, const metrics::Registry& registry);

// Binds the address and serves the registry until the server is destroyed; the registry must
// outlive it. A failed accept is logged at error level (once per run of failures). Error:
// "listen on <address> failed: <reason>".
Result<std::unique_ptr<HttpServer>> StartMetricsEndpoint(std::string_view address,
                                                         const metrics::Registry& registry);

}  // namespace gw
