// The entry points of the metrics HTTP module (metrics-http.so, a companion of the daemon): the
// HTTP library it is built on, with the OpenSSL set-up that library makes when it is loaded, is
// mapped only by a daemon that serves metrics. Loaded by MetricsServer; not for other callers.
#pragma once

#include <cstdint>
#include <string>

extern "C" {

// Writes the exposition text of the registry ctx into *out.
using GwMetricsRender = void (*)(const void* ctx, std::string* out);

// Binds host:port and serves /metrics (render's text) and /healthz on threads of its own. Returns
// the server, or null with the reason in *error.
void* GwMetricsHttpStart(const char* host, uint16_t port, GwMetricsRender render, const void* ctx,
                         std::string* error);
// Stops serving and frees the server.
void GwMetricsHttpStop(void* server);
}
