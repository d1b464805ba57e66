#include "ding_relay/relay.h"

#include <fmt/format.h>

#include "ding_relay/webhook_payload.h"
#include "log/log.h"
#include "utils/printable.h"

namespace gw {
namespace {

HttpResponse Answer(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.body += '\n';
  return r;
}

}  // namespace

Relay::Relay(std::string webhook_token,
             std::vector<std::pair<std::string, std::unique_ptr<AlarmSender>>> robots)
    : webhook_token_(std::move(webhook_token)), robots_(std::move(robots)) {}

AlarmSender* Relay::Find(std::string_view name) const {
  for (const auto& [n, alarm] : robots_) {
    if (n == name) return alarm.get();
  }
  return nullptr;
}

std::optional<HttpResponse> Relay::CheckToken(const HttpRequest& request) const {
  if (webhook_token_.empty() ||
      BearerTokenMatches(request.Header("Authorization"), webhook_token_)) {
    return std::nullopt;
  }
  log::Warnf("[Relay] {} {}: missing or wrong token", Printable(request.method),
             Printable(request.path));
  HttpResponse r = Answer(401, "Unauthorized");
  r.headers.emplace_back("WWW-Authenticate", "Bearer");
  return r;
}

HttpResponse Relay::Serve(const HttpRequest& request) {
  // The token first: without it, not even which robots exist is told.
  if (auto refused = CheckToken(request)) return std::move(*refused);
  std::string_view name = request.path;
  AlarmSender* robot = nullptr;
  if (name.starts_with(kWebhookPrefix)) {
    name.remove_prefix(kWebhookPrefix.size());
    robot = Find(name);
  }
  if (robot == nullptr) return Answer(404, "Not Found");
  if (request.method != "POST") {
    HttpResponse r = Answer(405, "Method Not Allowed");
    r.headers.emplace_back("Allow", "POST");
    return r;
  }
  auto notification = ParseWebhookPayload(request.body);
  if (!notification) {
    log::Warnf("[Relay] robot {}: bad payload: {}", name, notification.error());
    return Answer(400, fmt::format("bad payload: {}", notification.error()));
  }
  const std::string text = NotificationText(*notification);
  const std::string_view first_line = std::string_view(text).substr(0, text.find('\n'));
  if (!robot->TrySendMsg(text)) {
    log::Warnf("[Relay] robot {}: queue is full, answered 503: {}", name, first_line);
    HttpResponse r = Answer(503, "queue is full");
    r.headers.emplace_back("Retry-After", "10");
    return r;
  }
  log::Infof("[Relay] robot {}: queued {}", name, first_line);
  return Answer(200, "queued");
}

Result<std::unique_ptr<HttpServer>> StartRelayServer(std::string_view address, Relay& relay) {
  HttpServerOptions options;
  options.max_body = kMaxWebhookBody;
  // A request without the token is refused as soon as its head is in: its body is never awaited.
  options.check_head = [&relay](const HttpRequest& r) { return relay.CheckToken(r); };
  options.on_accept_error = [](const Error& e) {
    log::Errorf("[Relay] {} (the listener rests and tries again)", e);
  };
  auto started = HttpServer::Start(
      address, [&relay](const HttpRequest& r) { return relay.Serve(r); }, std::move(options));
  if (!started) return Fail(ListenFailed(address, started.error()));
  return started;
}

}  // namespace gw
