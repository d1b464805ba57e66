#include "cli/metrics_endpoint.h"

#include <fmt/format.h>
#include <malloc.h>

#include "log/log.h"

namespace gw {

namespace {
constexpr int kLargeBlockBytes = 128 * 1024;  // glibc's own starting threshold
}  // namespace

HttpResponse ServeMetrics(const HttpRequest& request, const metrics::Registry& registry) {
  HttpResponse response;
  const bool metrics = request.path == "/metrics";
  if (!metrics && request.path != "/healthz") {
    response.status = 404;
    response.body = "Not Found\n";
    return response;
  }
  if (request.method != "GET" && request.method != "HEAD") {
    response.status = 405;
    response.body = "Method Not Allowed\n";
    response.headers.emplace_back("Allow", "GET, HEAD");
    return response;
  }
  if (metrics) {
    response.content_type = "text/plain; version=0.0.4; charset=utf-8";
    response.body = registry.Render();
  } else {
    response.body = "ok";
  }
  return response;
}

Result<std::unique_ptr<HttpServer>> StartMetricsEndpoint(std::string_view address,
                                                         const metrics::Registry& registry) {
  // A scrape's text is a few megabytes at ten thousand pairs. With glibc's default, freeing such a
  // block raises the size above which blocks are mapped on their own, so that the next scrape's
  // text comes from the heap and its pages stay with the process after it; a fixed threshold
  // hands every large block back to the system when it is freed.
  ::mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
  HttpServerOptions options;
  options.on_accept_error = [](const Error& e) {
    log::Errorf("[Metrics] {} (the endpoint rests and tries again)", e);
  };
  auto started = HttpServer::Start(
      address, [&registry](const HttpRequest& r) { return ServeMetrics(r, registry); },
      std::move(options));
  if (!started) return Fail(ListenFailed(address, started.error()));
  return started;
}

}  // namespace gw
