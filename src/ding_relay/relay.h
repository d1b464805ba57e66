// The relay: Alertmanager's webhook in, one robot text per notification out.
//
// POST /alertmanager/<robot> with a version-4 payload is turned into one text (webhook_payload.h)
// and queued on that robot's sender, the daemon's own (alarm/paced_sender.h: the 1-second pause,
// the per-minute limit, the throttled-robot retry, the lost-text notice, the 18,000-byte cap). The
// answers tell Alertmanager what to do: 200 once the text is queued; 400 for a body that is not a
// version-4 payload (nothing is sent, and Alertmanager does not retry a 4xx); 401 for a missing or
// wrong token; 404 for an unknown path or robot; 405 for another method; 503 when that robot's
// queue is full, which Alertmanager retries. The token is compared in constant time and never
// logged, nor is anything else of the robots' credentials.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alarm/paced_sender.h"
#include "ding_relay/bearer_token.h"
#include "net/http_server.h"
#include "utils/error.h"

namespace gw {

// The largest request body taken; a larger one is answered 413.
inline constexpr size_t kMaxWebhookBody = 1024 * 1024;
// The webhook's path is this and the robot's name.
inline constexpr std::string_view kWebhookPrefix = "/alertmanager/";

class Relay {
 public:
  // Each robot's sender by name; the senders are started and live as long as the relay.
  // An empty webhook_token lets every request in.
  Relay(std::string webhook_token,
        std::vector<std::pair<std::string, std::unique_ptr<AlarmSender>>> robots);
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The answer to one request. Called on the server's thread; never blocks.
  HttpResponse Serve(const HttpRequest& request);
  // The 401 answer to a request without the right token, judged by its head alone (so before its
  // body is read); nullopt when it may go on. Called on the server's thread.
  std::optional<HttpResponse> CheckToken(const HttpRequest& request) const;

 private:
  AlarmSender* Find(std::string_view name) const;

  const std::string webhook_token_;
  const std::vector<std::pair<std::string, std::unique_ptr<AlarmSender>>> robots_;
};

// Serves the relay on the address until the server is destroyed; the relay must outlive it.
// Error: "listen on <address> failed: <reason>".
Result<std::unique_ptr<HttpServer>> StartRelayServer(std::string_view address, Relay& relay);

}  // namespace gw
