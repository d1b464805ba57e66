/*
 * Turns the configured address into a running metrics endpoint. Start parses the address, settles
 * on a module path, loads that shared library and calls its start function with a render callback
 * and the registry's address. The object it returns keeps the server handle together with the stop
 * function, which the destructor calls. The registry is borrowed, so it must outlive the server.
 */
#include "metrics/metrics_server.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "metrics/metrics_http.h"
#include "utils/companion.h"

namespace gw::metrics {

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
    // For "[::1]:9100" the bracket closes at index 4, index 5 must be the colon, and the port is
    // what follows it.
    if (text.substr(close + 1, 1) != ":") return bad("no port after the bracket");
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad("no port");
    out.host = std::string(text.substr(0, colon));
    // Splitting at the last colon turns "::1:9100" into host "::1"; the colon left in the host
    // shows that brackets are missing.
    if (out.host.find(':') != std::string::npos) return bad("an IPv6 address needs brackets");
    port = text.substr(colon + 1);
  }
  if (out.host.empty()) return bad("empty host (0.0.0.0 or [::] listens on every address)");
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so "9100x" parses as 9100 and only the end check
  // refuses it; 70000 fits an unsigned and needs the range check before the cast.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535) {
    return bad("the port must be 1..65535");
  }
  out.port = static_cast<uint16_t>(value);
  return out;
}

namespace {

std::unexpected<Error> ListenFailed(std::string_view address, std::string_view why) {
  return Fail(fmt::format("listen on {} failed: {}", address, why));
}

// The module installed with the daemon (utils/companion.h).
Result<std::string> InstalledModule(std::string_view address) {
  auto found = CompanionPath("metrics-http.so");
  if (!found) return ListenFailed(address, found.error().Text());
  return found;
}

}  // namespace

Status MetricsServer::CheckInstalled(std::string_view address) {
  if (auto found = InstalledModule(address); !found) return Fail(found.error());
  return {};
}

Result<std::unique_ptr<MetricsServer>> MetricsServer::Start(std::string_view address,
                                                            const Registry& registry,
                                                            std::string module_path) {
  // A malformed address returns here, before any module is loaded, with the parser's own message
  // rather than the "listen on" form.
  auto parsed = ParseListenAddress(address);
  if (!parsed) return Fail(parsed.error());
  auto failed = [&](std::string_view why) { return ListenFailed(address, why); };
  if (module_path.empty()) {
    auto found = InstalledModule(address);
    if (!found) return Fail(found.error());
    module_path = std::move(*found);
  }
  // Loaded for the rest of the process's life: the module's threads and its library's static
  // objects are never unloaded under a running server.
  void* module = ::dlopen(module_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW resolves symbols while loading, so a module with an undefined function fails here and
  // not during a scrape.
  if (module == nullptr) return failed(fmt::format("cannot load {}: {}", module_path, ::dlerror()));
  auto start =
      reinterpret_cast<decltype(&GwMetricsHttpStart)>(::dlsym(module, "GwMetricsHttpStart"));
  auto stop = reinterpret_cast<decltype(&GwMetricsHttpStop)>(::dlsym(module, "GwMetricsHttpStop"));
  if (start == nullptr || stop == nullptr) {
    return failed(fmt::format("{} is not the metrics module", module_path));
  }
  std::string error;
  // Without captures the lambda converts to the plain function pointer the C interface takes; the
  // registry travels as ctx.
  GwMetricsRender render = [](const void* ctx, std::string* out) {
    *out = static_cast<const Registry*>(ctx)->Render();
  };
  void* served = start(parsed->host.c_str(), parsed->port, render, &registry, &error);
  if (served == nullptr) return failed(error);
  std::unique_ptr<MetricsServer> self(new MetricsServer());
  self->served_ = served;
  self->stop_ = stop;
  return self;
}

MetricsServer::~MetricsServer() {
  // Waits for the serving thread to be joined.
  if (served_ != nullptr) stop_(served_);
}

}  // namespace gw::metrics
