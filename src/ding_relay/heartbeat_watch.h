// The heartbeat watch: which daemons have gone silent, told to the group through Alertmanager.
//
// Every daemon with an Alertmanager output keeps its alert GatewardenHeartbeat (label instance,
// region when set) active there by posting it again well before it expires. Every interval the
// watch asks each Alertmanager instance it is given for the heartbeats it holds (GET
// /api/v2/alerts); an instance that started less than grace ago is not asked, since it cannot
// hold a heartbeat posted before its start. A host whose heartbeat was seen once and is held by
// none of the instances asked is silent: the watch posts the alert GatewardenHostSilent (labels
// alertname, instance, region when known, severity "critical"; the summary says since when nothing
// was heard) to every instance, again every interval, until the heartbeat is back; it then posts
// the alert resolved. Alertmanager groups, silences and routes it like any other alert; two
// relays post the same labels, so Alertmanager holds the alert once.
//
// The hosts seen are kept in <state_dir>/relay-hosts.json (written whole, read-modify-written
// under <state_dir>/relay-hosts.lock), so that a host silent across the relay's restart is still
// named; RetireHost removes one for good.
//
// Alertmanager is spoken to in plain HTTP (HTTP/1.0, one exchange a connection) by a small client
// of this file over net/dial.h: the relay runs beside the instances it watches, and the process
// stays free of a TLS library.
//
// Thread-safety: Silent may be called from any thread; Round is called by the watch's own thread
// (or by a test while the thread does not run).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "utils/clock.h"
#include "utils/error.h"

namespace gw {

inline constexpr std::string_view kHeartbeatAlert = "GatewardenHeartbeat";
inline constexpr std::string_view kHostSilentAlert = "GatewardenHostSilent";

// Whether url is "http://host:port" (a path after it is allowed and kept as the prefix of the
// API's paths). Errors: "<url>: not http://host:port" and the like, the url made printable.
Status CheckWatchUrl(std::string_view url);

struct HttpAnswer {
  int status = 0;
  std::string body;
};
// One plain-HTTP exchange with the server of url ("http://host:port[/prefix]"): the request
// method and target (after the prefix), a JSON body when not empty; the answer's status and body
// (at most max_body bytes), all within timeout. Error: the dial's, or "GET <url><target>: <why>".
Result<HttpAnswer> HttpExchange(std::string_view url, std::string_view method,
                                std::string_view target, std::string_view body,
                                std::chrono::milliseconds timeout, size_t max_body = 16 << 20);

// A host whose heartbeat was seen.
struct KnownHost {
  std::string region;     // its heartbeat's region label, "" when it had none
  int64_t last_seen = 0;  // Unix seconds of the last look that found its heartbeat
};
using KnownHosts = std::map<std::string, KnownHost, std::less<>>;

// The state file's text and back: {"hosts":{"<instance>":{"region":"..","last_seen":N}}}.
std::string EncodeKnownHosts(const KnownHosts& hosts);
Result<KnownHosts> DecodeKnownHosts(std::string_view text);

// Forgets a host for good (the relay names it silent no more): ok when it was known, error
// "no host <instance> is known in <path>" when not, or the file's error.
Status RetireHost(const std::string& state_dir, std::string_view instance);

struct HeartbeatWatchOptions {
  std::vector<std::string> urls;  // Alertmanager instances, "http://host:port"
  std::chrono::seconds interval{30};
  std::chrono::seconds grace{150};
  std::string state_dir;
};

class HeartbeatWatch {
 public:
  HeartbeatWatch(HeartbeatWatchOptions options, Clock& clock = Clock::Real());
  // Stops the thread (after its current look).
  ~HeartbeatWatch();
  HeartbeatWatch(const HeartbeatWatch&) = delete;
  HeartbeatWatch& operator=(const HeartbeatWatch&) = delete;

  // Starts looking, once now and then every interval, on a thread of its own.
  void Start();
  // Whether the host with this instance label is silent now.
  bool Silent(std::string_view instance) const;
  // One look: ask, remember, post. Errors are logged, not returned.
  void Round();

 private:
  const HeartbeatWatchOptions options_;
  Clock& clock_;
  mutable std::mutex mu_;                                 // guards silent_
  std::map<std::string, KnownHost, std::less<>> silent_;  // the hosts silent now
  // Used by Round only:
  bool blind_ = false;  // the last look found no instance to ask (logged once)
  std::map<std::string, bool> post_failing_;  // by URL: the last post failed (used by Round)
  std::mutex wake_mu_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: stops before the members it uses go away
};

}  // namespace gw
