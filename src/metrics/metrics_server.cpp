#include "metrics/metrics_server.h"

#include <fmt/format.h>
#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace gw::metrics {

namespace {

constexpr std::string_view kContentType = "text/plain; version=0.0.4";
constexpr int kWorkers = 2;

}  // namespace

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("metrics_listen \"{}\" is not host:port: {}", text, why));
  };
  ListenAddress out;
  std::string_view port;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return bad("no closing bracket");
    out.host = std::string(text.substr(1, close - 1));
    if (text.substr(close + 1, 1) != ":") return bad("no port after the bracket");
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad("no port");
    out.host = std::string(text.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return bad("an IPv6 address needs brackets");
    port = text.substr(colon + 1);
  }
  if (out.host.empty()) return bad("empty host (0.0.0.0 or [::] listens on every address)");
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535) {
    return bad("the port must be 1..65535");
  }
  out.port = static_cast<uint16_t>(value);
  return out;
}

Result<std::unique_ptr<MetricsServer>> MetricsServer::Start(std::string_view address,
                                                            const Registry& registry) {
  auto parsed = ParseListenAddress(address);
  if (!parsed) return Fail(parsed.error());
  std::unique_ptr<MetricsServer> self(new MetricsServer());
  self->server_ = std::make_unique<httplib::Server>();
  httplib::Server& server = *self->server_;
  // The library's default pool has a worker per CPU and at least eight; two are plenty here.
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  // SO_REUSEADDR only: the library's default SO_REUSEPORT would let a second daemon share the
  // port and take half of the scrapes.
  server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  server.set_keep_alive_max_count(10);
  server.Get("/metrics", [&registry](const httplib::Request&, httplib::Response& res) {
    res.set_content(registry.Render(), std::string(kContentType));
  });
  server.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain; charset=utf-8");
  });
  errno = 0;
  if (!server.bind_to_port(parsed->host, parsed->port)) {
    const int err = errno;
    return Fail(fmt::format("listen on {} failed: {}", address,
                            err != 0 ? std::strerror(err) : "cannot bind the address"));
  }
  self->thread_ = std::thread([&server] { server.listen_after_bind(); });
  return self;
}

MetricsServer::~MetricsServer() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace gw::metrics
