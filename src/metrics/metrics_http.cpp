#include "metrics/metrics_http.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#define GW_EXPORT __attribute__((visibility("default")))

namespace {

constexpr const char* kContentType = "text/plain; version=0.0.4";
constexpr int kWorkers = 2;

struct Served {
  httplib::Server server;
  std::thread thread;
};

}  // namespace

extern "C" GW_EXPORT void* GwMetricsHttpStart(const char* host, uint16_t port,
                                              GwMetricsRender render, const void* ctx,
                                              std::string* error) {
  auto self = std::make_unique<Served>();
  httplib::Server& server = self->server;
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
  server.Get("/metrics", [render, ctx](const httplib::Request&, httplib::Response& res) {
    std::string text;
    render(ctx, &text);
    res.set_content(std::move(text), kContentType);
  });
  server.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain; charset=utf-8");
  });
  errno = 0;
  if (!server.bind_to_port(host, port)) {
    const int err = errno;
    *error = err != 0 ? std::strerror(err) : "cannot bind the address";
    return nullptr;
  }
  self->thread = std::thread([&server] { server.listen_after_bind(); });
  return self.release();
}

extern "C" GW_EXPORT void GwMetricsHttpStop(void* served) {
  std::unique_ptr<Served> self(static_cast<Served*>(served));
  self->server.stop();
  if (self->thread.joinable()) self->thread.join();
}
