// The relay: Alertmanager's webhook in, robot texts out.
//
// POST /alertmanager/<robot> with a version-4 payload becomes its texts (notification_texts.h:
// one, or parts when it does not fit one message) and queued on that robot's sender, the daemon's
// own (alarm/paced_sender.h: the pause, the per-minute limit, the retries, the lost-text notice,
// the 18,000-byte cap). The answers tell Alertmanager what to do: 200 once the texts are queued;
// 400 for a body that is not a version-4 payload (nothing is sent, and Alertmanager does not retry
// a 4xx); 401 for a missing or wrong token; 404 for an unknown path or robot; 405 for another
// method; 413 for a body over kMaxWebhookBody; 503 when that robot's queue cannot take the first
// text, which Alertmanager retries (a later part that finds the queue full is dropped and counted
// as the sender counts its lost texts). Every refused request is logged with the client's address
// and the reason, at most one line a second for each reason with how many more came since. The
// token is compared in constant time and never logged, nor is anything else of the robots'
// credentials.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alarm/paced_sender.h"
#include "ding_relay/bearer_token.h"
#include "ding_relay/notification_texts.h"
#include "net/http_server.h"
#include "utils/clock.h"
#include "utils/error.h"

namespace gw {

// The largest request body taken; a larger one is answered 413. A notification carries about
// 900 bytes an alert: this takes some 30,000.
inline constexpr size_t kMaxWebhookBody = 24 * 1024 * 1024;
// The webhook's path is this and the robot's name.
inline constexpr std::string_view kWebhookPrefix = "/alertmanager/";

// Log lines of refused requests, at most one a second for each reason: "[Relay] refused <status>
// from <peer>: <reason>", then " (<n> more since the last line)" when some were not written.
// Thread-safe.
class RefusalLog {
 public:
  explicit RefusalLog(Clock& clock = Clock::Real()) : clock_(clock) {}
  // detail follows the reason (already made printable by the caller); it is left out of the
  // lines that are not written.
  void Note(int status, std::string_view peer, std::string_view reason,
            std::string_view detail = "");

 private:
  struct Seen {
    Clock::MonoTime last{};
    bool logged = false;
    int64_t since = 0;  // refusals not written since the last line
  };
  Clock& clock_;
  std::mutex mu_;                     // guards seen_
  std::map<std::string, Seen> seen_;  // by reason
};

class Relay {
 public:
  // Each robot's sender by name; the senders are started and live as long as the relay.
  // An empty webhook_token lets every request in. silent (may be empty) says which hosts have
  // gone silent, for the alerts of theirs that expired.
  Relay(std::string webhook_token,
        std::vector<std::pair<std::string, std::unique_ptr<AlarmSender>>> robots,
        HostSilent silent = {}, Clock& clock = Clock::Real());
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The answer to one request. Called on the server's thread; never blocks.
  HttpResponse Serve(const HttpRequest& request);
  // The 401 answer to a request without the right token, judged by its head alone (so before its
  // body is read); nullopt when it may go on. Called on the server's thread.
  std::optional<HttpResponse> CheckToken(const HttpRequest& request);
  // Logs a request the server refused itself (a body too large, a malformed head).
  void NoteRefused(int status, std::string_view peer);
  // Waits up to timeout for every robot's queued texts to go out; logs and returns how many did
  // not.
  size_t WaitSent(std::chrono::milliseconds timeout);

 private:
  AlarmSender* Find(std::string_view name) const;

  const std::string webhook_token_;
  const std::vector<std::pair<std::string, std::unique_ptr<AlarmSender>>> robots_;
  const HostSilent silent_;
  RefusalLog refusals_;
};

// Serves the relay on the address until the server is destroyed; the relay must outlive it.
// Error: "listen on <address> failed: <reason>".
Result<std::unique_ptr<HttpServer>> StartRelayServer(std::string_view address, Relay& relay);

}  // namespace gw
