/*
 * Finds hosts whose heartbeat alert has vanished from the Alertmanager instances and reports them
 * there as alerts of their own. A round collects heartbeats over plain HTTP, merges them into the
 * state file under a file lock, takes the known hosts without a heartbeat as the silent set, and
 * posts that set plus the hosts that just left it. The file is read afresh each round, so a host
 * retired by another process drops out. When the instances or the file give nothing to judge by,
 * the previous silent set is carried on. The mutex guards that set against queries from other
 * threads.
 */
#include "ding_relay/heartbeat_watch.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include "alarm/alertmanager.h"
#include "ding_relay/rfc3339.h"
#include "log/log.h"
#include "net/dial.h"
#include "utils/printable.h"
#include "utils/state_files.h"

namespace gw {
namespace {

// Unix seconds as a wall-clock time.
Clock::WallTime WallAt(int64_t unix_seconds) {
  return std::chrono::system_clock::from_time_t(static_cast<time_t>(unix_seconds));
}

using Json = nlohmann::json;

constexpr std::string_view kHttp = "http://";
constexpr size_t kMaxStateFile = 8 << 20;
// Bounds one exchange, not a round: a round makes up to three for each URL (status, alerts, post),
// one after the other, so two stalled instances can stretch it well past the interval.
constexpr std::chrono::seconds kExchangeTimeout{10};

struct UrlParts {
  std::string host_port;
  std::string prefix;  // "" or "/path" without a trailing slash
};

Result<UrlParts> SplitUrl(std::string_view url) {
  if (!url.starts_with(kHttp)) return Fail(fmt::format("{}: not http://host:port", Printable(url)));
  std::string_view rest = url.substr(kHttp.size());
  const size_t slash = rest.find('/');
  UrlParts parts{std::string(rest.substr(0, slash)), ""};
  if (slash != std::string_view::npos) parts.prefix = std::string(rest.substr(slash));
  while (parts.prefix.ends_with('/')) parts.prefix.pop_back();
  // The last colon is taken, so the colons inside "[::1]:9093" do not count as the port's. Host
  // and port must both be non-empty: ":9093" and "am:" are refused.
  const size_t colon = parts.host_port.rfind(':');
  if (parts.host_port.empty() || colon == std::string::npos || colon == 0 ||
      colon + 1 == parts.host_port.size() ||
      parts.host_port.find_first_of("@?# ") != std::string::npos) {
    return Fail(fmt::format("{}: not http://host:port", Printable(url)));
  }
  return parts;
}

std::string StatePath(const std::string& dir) { return dir + "/relay-hosts.json"; }
std::string LockPath(const std::string& dir) { return dir + "/relay-hosts.lock"; }

// The caller holds the lock of LockPath when it means to write the result back. Having no text yet
// is an empty map, not an error, so the first round can start the file.
Result<KnownHosts> ReadKnownHosts(const std::string& dir) {
  auto text = ReadSmallFile(StatePath(dir), kMaxStateFile);
  if (!text) return Fail(text.error());
  if (!*text) return KnownHosts{};
  auto hosts = DecodeKnownHosts(**text);
  if (!hosts) return Fail(Wrap(StatePath(dir), hosts.error()));
  return hosts;
}

}  // namespace

Status CheckWatchUrl(std::string_view url) {
  auto parts = SplitUrl(url);
  if (!parts) return Fail(parts.error());
  return {};
}

// Asking with HTTP/1.0 lets the end of the stream mark the end of the body, so neither
// Content-Length nor chunks are parsed. Any status is a success here; callers compare it
// themselves.
Result<HttpAnswer> HttpExchange(std::string_view url, std::string_view method,
                                std::string_view target, std::string_view body,
                                std::chrono::milliseconds timeout, size_t max_body) {
  auto parts = SplitUrl(url);
  if (!parts) return Fail(parts.error());
  // Fixed before the dial, so the time spent connecting is taken from what is left for writing and
  // reading.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto conn = Dial(parts->host_port, timeout);
  if (!conn) return Fail(conn.error());
  const std::string what = fmt::format("{} {}{}", method, Printable(url), Printable(target));
  if (auto st = conn->SetDeadline(deadline); !st) return Fail(Wrap(what, st.error()));
  std::string request = fmt::format("{} {}{} HTTP/1.0\r\nHost: {}\r\nAccept: application/json\r\n",
                                    method, parts->prefix, target, parts->host_port);
  if (!body.empty()) {
    request += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  }
  request += "\r\n";
  request += body;
  // A write may take only part of the request; the loop goes on from the first byte not yet sent.
  for (size_t sent = 0; sent < request.size();) {
    auto n =
        conn->Write({reinterpret_cast<uint8_t*>(request.data() + sent), request.size() - sent});
    if (!n) return Fail(Wrap(what, n.error()));
    sent += *n;
  }
  std::string in;
  // Head and body arrive in one buffer, so 64 KiB is added for the head: with the default max_body
  // the buffer stops at 16 MiB + 64 KiB.
  const size_t cap = max_body + 64 * 1024;
  for (;;) {
    const size_t old = in.size();
    if (old >= cap) return Fail(Error(what + ": answer too large"));
    // The buffer grows by up to 64 KiB before each read and is cut back to the bytes that came, so
    // in.size() is the count received whenever the loop starts over.
    in.resize(std::min(cap, old + 64 * 1024));
    auto n = conn->Read({reinterpret_cast<uint8_t*>(in.data() + old), in.size() - old});
    if (!n) {
      in.resize(old);
      if (n.error().IsEof()) break;
      return Fail(Wrap(what, n.error()));
    }
    in.resize(old + *n);
    if (*n == 0) break;
  }
  // "HTTP/1.x NNN ...", headers, a blank line, the body up to the end of the stream.
  HttpAnswer answer;
  // In "HTTP/1.0 200" the status starts at offset 9 and ends at 12, hence the least size and the
  // offset given to sscanf.
  if (in.size() < 12 || !in.starts_with("HTTP/1.") ||
      std::sscanf(in.c_str() + 9, "%3d", &answer.status) != 1) {
    return Fail(Error(what + ": not an HTTP answer"));
  }
  size_t head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos) return Fail(Error(what + ": not an HTTP answer"));
  answer.body = in.substr(head_end + 4);
  return answer;
}

std::string EncodeKnownHosts(const KnownHosts& hosts) {
  Json doc = Json::object();
  Json& list = doc["hosts"] = Json::object();
  for (const auto& [instance, h] : hosts) {
    list[instance] = {{"region", h.region}, {"last_seen", h.last_seen}};
  }
  // With the replace handler, label text that is not valid UTF-8 is written with replacement
  // characters; the default handler would throw.
  return doc.dump(1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// A broken document or a host that is not an object fails the whole text, which keeps Round from
// writing a partial list over the file. A missing "hosts" is an empty list, and a region or
// last_seen of the wrong type just keeps its default.
Result<KnownHosts> DecodeKnownHosts(std::string_view text) {
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail("not a JSON object");
  KnownHosts hosts;
  auto list = doc.find("hosts");
  if (list == doc.end()) return hosts;
  if (!list->is_object()) return Fail("hosts is not an object");
  for (const auto& [instance, h] : list->items()) {
    KnownHost k;
    if (!h.is_object()) return Fail("hosts holds a value that is not an object");
    if (auto r = h.find("region"); r != h.end() && r->is_string()) k.region = *r;
    if (auto t = h.find("last_seen"); t != h.end() && t->is_number_integer()) {
      k.last_seen = t->get<int64_t>();
    }
    hosts.emplace(instance, std::move(k));
  }
  return hosts;
}

// The lock makes this safe beside a running watch: its next Round no longer finds the host, and if
// it was silent posts its alert as resolved. A host whose heartbeat is still held by an instance
// is added again by that Round, so retire it after its daemon has stopped.
Status RetireHost(const std::string& state_dir, std::string_view instance) {
  auto lock = FileLock::Take(LockPath(state_dir), 0640, std::chrono::seconds(5));
  if (!lock) return Fail(lock.error());
  auto hosts = ReadKnownHosts(state_dir);
  if (!hosts) return Fail(hosts.error());
  auto it = hosts->find(instance);
  if (it == hosts->end()) {
    return Fail(
        fmt::format("no host {} is known in {}", Printable(instance), StatePath(state_dir)));
  }
  hosts->erase(it);
  return WriteFileAtomically(StatePath(state_dir), EncodeKnownHosts(*hosts), 0640);
}

HeartbeatWatch::HeartbeatWatch(HeartbeatWatchOptions options, Clock& clock)
    : options_(std::move(options)), clock_(clock) {}

HeartbeatWatch::~HeartbeatWatch() {
  if (thread_.joinable()) {
    // The stop request also ends the wait between rounds, which was given the token; join then
    // waits at most for the round under way. Without Start there is no thread to join.
    thread_.request_stop();
    thread_.join();
  }
}

void HeartbeatWatch::Start() {
  thread_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      Round();
      std::unique_lock lock(wake_mu_);
      // The predicate is never true, so only the timeout or a stop ends the wait. The interval is
      // counted from the end of one round to the start of the next.
      wake_.wait_for(lock, stop, options_.interval, [] { return false; });
    }
  });
}

bool HeartbeatWatch::Silent(std::string_view instance) const {
  std::lock_guard lock(mu_);
  return silent_.contains(instance);
}

void HeartbeatWatch::Round() {
  const int64_t now = UnixSeconds(clock_.Now());
  // The heartbeats held by the instances that are up long enough to hold them.
  std::map<std::string, std::string, std::less<>> seen;  // instance -> region
  size_t asked = 0;
  std::string why_blind;
  // The filter decodes to alertname="GatewardenHeartbeat". The three flags ask for silenced,
  // inhibited and unprocessed alerts too, since a muted heartbeat still shows that its host is
  // alive.
  const std::string target = "/api/v2/alerts?filter=alertname%3D%22" +
                             std::string(kHeartbeatAlert) +
                             "%22&silenced=true&inhibited=true&unprocessed=true";
  for (const std::string& url : options_.urls) {
    auto status = HttpExchange(url, "GET", "/api/v2/status", "", kExchangeTimeout);
    if (!status || status->status != 200) {
      why_blind =
          status ? fmt::format("{}: status {}", url, status->status) : status.error().Text();
      continue;
    }
    Json s = Json::parse(status->body, nullptr, false);
    std::optional<int64_t> up;
    if (s.is_object() && s.contains("uptime") && s["uptime"].is_string()) {
      up = ParseRfc3339(s["uptime"].get<std::string>());
    }
    // An uptime that is missing or unreadable is treated like a young instance. With a grace of
    // 150, an instance up 149 s is passed over and one up 150 s is asked.
    if (!up || now - *up < options_.grace.count()) {
      why_blind = fmt::format("{}: up for less than {} s", url, options_.grace.count());
      continue;
    }
    auto alerts = HttpExchange(url, "GET", target, "", kExchangeTimeout);
    if (!alerts || alerts->status != 200) {
      why_blind =
          alerts ? fmt::format("{}: status {}", url, alerts->status) : alerts.error().Text();
      continue;
    }
    Json list = Json::parse(alerts->body, nullptr, false);
    if (!list.is_array()) {
      why_blind = fmt::format("{}: the alerts are not a JSON array", url);
      continue;
    }
    // Counted only once its list is readable. An empty list counts as well: if no other instance
    // holds heartbeats, all known hosts are then silent.
    ++asked;
    for (const Json& a : list) {
      if (!a.is_object() || !a.contains("labels") || !a["labels"].is_object()) continue;
      const Json& labels = a["labels"];
      auto text = [&](const char* name) {
        auto it = labels.find(name);
        return it != labels.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      if (text("alertname") != kHeartbeatAlert) continue;
      const std::string instance = text("instance");
      if (instance.empty()) continue;
      // Several instances may hold the same heartbeat; the first non-empty region is kept.
      std::string& region = seen[instance];
      if (region.empty()) region = text("region");
    }
  }
  if (asked == 0) {
    if (!blind_) {
      log::Warnf(
          "[Watch] no Alertmanager instance to ask about heartbeats, silent hosts are not "
          "looked for: {}",
          why_blind);
    }
    blind_ = true;
    // The alerts of the hosts already silent are kept up while nothing can be told.
  } else {
    if (blind_) log::Infof("[Watch] heartbeats looked at again ({} instance(s))", asked);
    blind_ = false;
  }

  KnownHosts known;
  bool state_ok = false;
  // The lock lives to the end of the whole if/else chain, so it covers reading, changing and
  // writing the file, and is released before the posts go out.
  if (auto lock = FileLock::Take(LockPath(options_.state_dir), 0640, std::chrono::seconds(2));
      !lock) {
    log::Errorf("[Watch] {}", lock.error());
  } else if (auto read = ReadKnownHosts(options_.state_dir); !read) {
    log::Errorf("[Watch] {}", read.error());
  } else {
    known = std::move(*read);
    state_ok = true;
    if (asked > 0) {
      for (const auto& [instance, region] : seen) {
        KnownHost& h = known[instance];
        // A last_seen of 0 marks an entry just made by the lookup above.
        if (h.last_seen == 0) log::Infof("[Watch] new host {} is watched", Printable(instance));
        if (!region.empty()) h.region = region;
        h.last_seen = now;
      }
      if (auto st =
              WriteFileAtomically(StatePath(options_.state_dir), EncodeKnownHosts(known), 0640);
          !st) {
        log::Errorf("[Watch] {}", st.error());
      }
    }
  }

  std::map<std::string, KnownHost, std::less<>> silent;
  {
    std::lock_guard lock(mu_);
    if (asked == 0 || !state_ok) {
      // Nothing to judge by: the hosts silent stay so, but those heard again.
      for (const auto& [instance, h] : silent_) {
        if (asked == 0 || !seen.contains(instance)) silent.emplace(instance, h);
      }
    } else {
      // With a and b known and only b seen, a is silent. A host never seen is not in known and so
      // cannot be reported.
      for (const auto& [instance, h] : known) {
        if (!seen.contains(instance)) silent.emplace(instance, h);
      }
    }
  }
  Json posts = Json::array();
  // A firing alert ends three intervals ahead, 90 s at an interval of 30, so it outlasts a missed
  // post but expires by itself if the relay stops. A resolved one ends now.
  auto alert = [&](const std::string& instance, const KnownHost& h, bool firing) {
    Json labels = {
        {"alertname", kHostSilentAlert}, {"instance", instance}, {"severity", "critical"}};
    if (!h.region.empty()) labels["region"] = h.region;
    Json a = {
        {"labels", labels},
        {"annotations",
         {{"summary", fmt::format("gatewarden on {} is silent: nothing heard since {}", instance,
                                  LocalTimeText(std::chrono::system_clock::from_time_t(
                                      static_cast<time_t>(h.last_seen))))}}},
        // Starts when the host was last heard: the same at every post, so that Alertmanager
        // keeps one start rather than one for each post.
        {"startsAt", Rfc3339Millis(WallAt(h.last_seen))},
        {"endsAt", Rfc3339Millis(WallAt(firing ? now + 3 * options_.interval.count() : now))}};
    posts.push_back(std::move(a));
  };
  std::vector<std::string> back;
  {
    // Held while the old and new sets are compared and swapped, not during the HTTP exchanges, so
    // Silent does not wait for the network.
    std::lock_guard lock(mu_);
    for (const auto& [instance, h] : silent) {
      if (!silent_.contains(instance)) {
        log::Warnf("[Watch] host {} is silent: nothing heard since {}", Printable(instance),
                   LocalTimeText(
                       std::chrono::system_clock::from_time_t(static_cast<time_t>(h.last_seen))));
      }
      alert(instance, h, true);
    }
    // A host that left the set is posted as resolved just once, since the swap below forgets it.
    // If that post fails, the end time of its last firing alert still closes it.
    for (const auto& [instance, h] : silent_) {
      if (!silent.contains(instance)) {
        log::Infof("[Watch] host {} is {}", Printable(instance),
                   seen.contains(instance) || !state_ok ? "heard again" : "retired");
        alert(instance, h, false);
      }
    }
    silent_ = std::move(silent);
  }
  if (posts.empty()) return;
  const std::string body = posts.dump(-1, ' ', false, Json::error_handler_t::replace);
  for (const std::string& url : options_.urls) {
    auto answer = HttpExchange(url, "POST", "/api/v2/alerts", body, kExchangeTimeout);
    std::string why;
    if (!answer) {
      why = answer.error().Text();
    } else if (answer->status != 200) {
      why = fmt::format("{} answered {}", Printable(url), answer->status);
    }
    // Once for each run of failures of an instance: a stopped one fails every look.
    const bool failing = !why.empty();
    // The first lookup of a URL creates false, so an instance that works from the start logs
    // nothing.
    bool& was = post_failing_[url];
    if (failing && !was) log::Warnf("[Watch] post of the silent hosts failed: {}", why);
    if (!failing && was)
      log::Infof("[Watch] post of the silent hosts to {} works again", Printable(url));
    was = failing;
  }
}

}  // namespace gw
