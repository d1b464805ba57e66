#include "ding_relay/relay.h"

#include <fmt/format.h>

#include "ding_relay/notification_texts.h"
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

std::string_view ServerRefusal(int status) {
  switch (status) {
    case 413:
      return "body too large";
    case 414:
      return "request line too long";
    case 431:
      return "request head too large";
    case 501:
      return "transfer encoding not supported";
    case 505:
      return "HTTP version not supported";
    default:
      return "malformed request";
  }
}

}  // namespace

void RefusalLog::Note(int status, std::string_view peer, std::string_view reason,
                      std::string_view detail) {
  const Clock::MonoTime now = clock_.Monotonic();
  int64_t since = 0;
  {
    std::lock_guard lock(mu_);
    Seen& s = seen_[std::string(reason)];
    if (s.logged && now - s.last < std::chrono::seconds(1)) {
      ++s.since;
      return;
    }
    since = s.since;
    s = Seen{now, true, 0};
  }
  std::string more = since > 0 ? fmt::format(" ({} more since the last line)", since) : "";
  log::Warnf("[Relay] refused {} from {}: {}{}{}", status, Printable(peer), reason, detail, more);
}

Relay::Relay(std::string webhook_token,
             std::vector<std::pair<std::string, std::unique_ptr<AlarmSender>>> robots,
             HostSilent silent, Clock& clock)
    : webhook_token_(std::move(webhook_token)),
      robots_(std::move(robots)),
      silent_(std::move(silent)),
      refusals_(clock) {}

AlarmSender* Relay::Find(std::string_view name) const {
  for (const auto& [n, alarm] : robots_) {
    if (n == name) return alarm.get();
  }
  return nullptr;
}

std::optional<HttpResponse> Relay::CheckToken(const HttpRequest& request) {
  if (webhook_token_.empty() ||
      BearerTokenMatches(request.Header("Authorization"), webhook_token_)) {
    return std::nullopt;
  }
  refusals_.Note(401, request.peer, "missing or wrong token");
  HttpResponse r = Answer(401, "Unauthorized");
  r.headers.emplace_back("WWW-Authenticate", "Bearer");
  return r;
}

void Relay::NoteRefused(int status, std::string_view peer) {
  refusals_.Note(status, peer, ServerRefusal(status));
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
  if (robot == nullptr) {
    refusals_.Note(404, request.peer, "unknown path or robot",
                   fmt::format(" {}", Printable(request.path)));
    return Answer(404, "Not Found");
  }
  if (request.method != "POST") {
    refusals_.Note(405, request.peer, "method not allowed",
                   fmt::format(" {}", Printable(request.method)));
    HttpResponse r = Answer(405, "Method Not Allowed");
    r.headers.emplace_back("Allow", "POST");
    return r;
  }
  auto notification = ParseWebhookPayload(request.body);
  if (!notification) {
    refusals_.Note(400, request.peer, "bad payload",
                   fmt::format(" for robot {}: {}", name, notification.error()));
    return Answer(400, fmt::format("bad payload: {}", notification.error()));
  }
  const std::vector<std::string> texts = NotificationTexts(*notification, silent_);
  const std::string_view first_line =
      std::string_view(texts.front()).substr(0, texts.front().find('\n'));
  // The first text decides the answer: refused, nothing is queued and Alertmanager sends the
  // notification again. Once it is taken, the other parts go as the daemon's texts go: one that
  // finds the queue full is dropped, counted and told in the lost-text notice, rather than the
  // parts already queued going out again with each retry.
  if (!robot->TrySendMsg(texts.front())) {
    refusals_.Note(503, request.peer, "queue is full",
                   fmt::format(" for robot {}: {}", name, first_line));
    HttpResponse r = Answer(503, "queue is full");
    r.headers.emplace_back("Retry-After", "10");
    return r;
  }
  for (size_t i = 1; i < texts.size(); ++i) robot->SendMsg(texts[i]);
  log::Infof("[Relay] robot {}: queued {} alerts in {} text(s) from {}: {}", name,
             notification->alerts.size(), texts.size(), Printable(request.peer), first_line);
  return Answer(200, "queued");
}

size_t Relay::WaitSent(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  size_t unsent = 0;
  for (const auto& [name, alarm] : robots_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    const auto n =
        static_cast<size_t>(alarm->DrainFor(std::max(left, std::chrono::milliseconds(0))));
    if (n > 0) log::Errorf("[Relay] robot {}: {} queued text(s) not sent before the stop", name, n);
    unsent += n;
  }
  return unsent;
}

Result<std::unique_ptr<HttpServer>> StartRelayServer(std::string_view address, Relay& relay) {
  HttpServerOptions options;
  options.max_body = kMaxWebhookBody;
  // A request without the token is refused as soon as its head is in: its body is never awaited.
  options.check_head = [&relay](const HttpRequest& r) { return relay.CheckToken(r); };
  options.request_timeout = std::chrono::seconds(30);  // a large notification on a slow link
  options.on_accept_error = [](const Error& e) {
    log::Errorf("[Relay] {} (the listener rests and tries again)", e);
  };
  options.on_refused = [&relay](int status, std::string_view peer) {
    relay.NoteRefused(status, peer);
  };
  auto started = HttpServer::Start(
      address, [&relay](const HttpRequest& r) { return relay.Serve(r); }, std::move(options));
  if (!started) return Fail(ListenFailed(address, started.error()));
  return started;
}

}  // namespace gw
