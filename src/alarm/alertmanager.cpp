#include "alarm/alertmanager.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <set>

#include "alarm/robot_process.h"
#include "log/json.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "utils/companion.h"

namespace gw {

namespace {

using namespace std::chrono_literals;

// The helper's own bound for the request, and the whole helper's: it answers before it is killed.
constexpr std::chrono::milliseconds kPostRequestTimeout = 8s;
constexpr std::chrono::milliseconds kPostDeadline = 10s;

void AppendObject(std::string* out, const AlertLabels& m) {
  out->push_back('{');
  bool first = true;
  for (const auto& [name, value] : m) {
    if (value.empty()) continue;
    if (!first) out->push_back(',');
    first = false;
    AppendJsonString(out, name);
    out->push_back(':');
    AppendJsonString(out, value);
  }
  out->push_back('}');
}

// The bytes a text takes once written as a JSON string into the helper's job: the body holds no
// control byte (its strings are escaped already), so only quotes and backslashes grow.
size_t JobWeight(std::string_view s) {
  return s.size() + static_cast<size_t>(std::count_if(
                        s.begin(), s.end(), [](char c) { return c == '"' || c == '\\'; }));
}

std::vector<std::string> Distinct(std::vector<std::string> urls) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (std::string& u : urls) {
    if (seen.insert(u).second) out.push_back(std::move(u));
  }
  return out;
}

}  // namespace

std::string Rfc3339Millis(Clock::WallTime t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const int64_t frac = ms - static_cast<int64_t>(secs) * 1000;
  tm u{};
  ::gmtime_r(&secs, &u);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", u.tm_year + 1900, u.tm_mon + 1,
                     u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec, frac);
}

AlertLabels AlertSet::KeyOf(const AlertLabels& own) const {
  AlertLabels key = own;
  for (const auto& [name, value] : common_) key.insert_or_assign(name, value);
  return key;
}

bool AlertSet::Apply(const AlertUpdate& update, Clock::WallTime now, Clock::MonoTime mono) {
  AlertLabels key = KeyOf(update.labels);
  auto it = entries_.find(key);
  if (!update.firing) {
    if (it == entries_.end() || it->second.ends_at) return false;
    it->second.ends_at = now;
    it->second.resolved_mono = mono;
    return true;
  }
  if (it == entries_.end()) {
    entries_.emplace(std::move(key),
                     Entry{update.labels, update.annotations, now, std::nullopt, {}});
    return true;
  }
  Entry& e = it->second;
  if (e.ends_at) {
    e = Entry{update.labels, update.annotations, now, std::nullopt, {}};
    return true;
  }
  // New texts of an alert that fires already go out with the next round: the Alertmanager
  // notifies nobody of them, and monitors that re-word an alert at each decision would otherwise
  // make a post of every decision.
  e.annotations = update.annotations;
  return false;
}

void AlertSet::SetHeartbeat(const AlertUpdate& heartbeat, Clock::WallTime now) {
  heartbeat_.emplace(KeyOf(heartbeat.labels),
                     Entry{heartbeat.labels, heartbeat.annotations, now, std::nullopt, {}});
}

void AlertSet::AppendAlert(std::string* out, const AlertLabels& labels, const Entry& e,
                           const std::string& firing_end) const {
  *out += R"({"labels":)";
  AppendObject(out, labels);
  *out += R"(,"annotations":)";
  AppendObject(out, e.annotations);
  *out += R"(,"startsAt":")";
  *out += Rfc3339Millis(e.starts_at);
  *out += R"(","endsAt":")";
  *out += e.ends_at ? Rfc3339Millis(*e.ends_at) : firing_end;
  *out += "\"}";
}

std::vector<std::string> AlertSet::Bodies(Clock::WallTime now, Clock::MonoTime mono) {
  std::erase_if(entries_, [&](const auto& kv) {
    return kv.second.ends_at && mono - kv.second.resolved_mono > timing_.keep_resolved;
  });
  std::vector<std::string> out;
  const std::string heartbeat = HeartbeatBody(now);
  // The heartbeat's part of every body: "[" and the alert, without the closing "]".
  const std::string head = heartbeat.empty() ? "[" : heartbeat.substr(0, heartbeat.size() - 1);
  const std::string firing_end = Rfc3339Millis(now + timing_.firing_for);
  std::string body, one;
  size_t weight = 0, alerts = 0;
  auto close = [&] {
    body.push_back(']');
    out.push_back(std::move(body));
    body.clear();
    alerts = 0;
  };
  for (const auto& [labels, e] : entries_) {
    one.clear();
    AppendAlert(&one, labels, e, firing_end);
    const size_t w = JobWeight(one) + 1;  // and its comma
    if (alerts > 0 && weight + w > timing_.max_body_bytes) close();
    if (body.empty()) {
      body = head;
      weight = JobWeight(body) + 1;
    }
    if (body.size() > 1) body.push_back(',');
    body += one;
    weight += w;
    ++alerts;
  }
  if (alerts > 0) {
    close();
  } else if (!heartbeat.empty()) {
    out.push_back(heartbeat);
  }
  return out;
}

std::string AlertSet::HeartbeatBody(Clock::WallTime now) const {
  if (!heartbeat_) return "";
  std::string out = "[";
  AppendAlert(&out, heartbeat_->first, heartbeat_->second,
              Rfc3339Millis(now + timing_.heartbeat_for));
  out.push_back(']');
  return out;
}

bool AlertSet::TakeOver(const AlertSet& from, Clock::WallTime now, Clock::MonoTime from_mono,
                        Clock::MonoTime mono) {
  bool taken = false;
  // Kept under labels of from's that this set does not use: resolved at now, or when it was.
  auto retire = [&](const AlertLabels& key, Entry e) {
    if (!e.ends_at) {
      e.ends_at = now;
      e.resolved_mono = mono;
    }
    entries_.try_emplace(key, std::move(e));
    taken = true;
  };
  for (const auto& [key, e] : from.entries_) {
    Entry moved = e;
    if (e.ends_at) moved.resolved_mono = mono - (from_mono - e.resolved_mono);
    AlertLabels next_key = KeyOf(e.own);
    if (next_key != key) {
      retire(key, moved);
      if (e.ends_at) continue;  // nothing to say about it under its new labels
    }
    // An alert this set holds already was reported to it later.
    entries_.try_emplace(std::move(next_key), std::move(moved));
    taken = true;
  }
  if (from.heartbeat_ && (!heartbeat_ || heartbeat_->first != from.heartbeat_->first)) {
    retire(from.heartbeat_->first, from.heartbeat_->second);
  }
  return taken;
}

AlertmanagerOutput::AlertmanagerOutput(std::vector<std::string> urls, AlertLabels common,
                                       AlertPoster poster, Clock& clock, AlertTiming timing)
    : urls_(Distinct(std::move(urls))),
      poster_(std::move(poster)),
      clock_(clock),
      timing_(timing),
      set_(std::move(common), timing) {
  // The series exist from the start, so that a URL that was never posted to shows zeros.
  for (const std::string& u : urls_) metrics::Global().AlertmanagerUrl(u);
}

AlertmanagerOutput::~AlertmanagerOutput() {
  for (std::jthread& t : threads_) t.request_stop();  // wakes the waits through their stop token
  threads_.clear();
}

void AlertmanagerOutput::Start() {
  for (size_t i = 0; i < urls_.size(); ++i) {
    threads_.emplace_back([this, i](std::stop_token stop) { Worker(i, std::move(stop)); });
  }
}

void AlertmanagerOutput::SetHeartbeat(const AlertUpdate& heartbeat) {
  std::lock_guard lock(mu_);
  set_.SetHeartbeat(heartbeat, clock_.Now());
  ++generation_;
}

void AlertmanagerOutput::Update(AlertUpdate update) {
  std::shared_ptr<AlertmanagerOutput> next;
  {
    std::lock_guard lock(mu_);
    if (successor_) {
      next = successor_;
    } else {
      if (!set_.Apply(update, clock_.Now(), clock_.Monotonic())) return;
      ++generation_;
    }
  }
  if (next) {
    next->Update(std::move(update));
    return;
  }
  cv_.notify_all();
}

void AlertmanagerOutput::HandOverTo(std::shared_ptr<AlertmanagerOutput> next) {
  AlertmanagerOutput* to = next.get();
  if (to == nullptr || to == this) return;
  {
    // Always this output's lock first: a successor never locks its predecessor.
    std::lock_guard lock(mu_);
    std::lock_guard lock_next(to->mu_);
    if (to->set_.TakeOver(set_, to->clock_.Now(), clock_.Monotonic(), to->clock_.Monotonic())) {
      ++to->generation_;
    }
    successor_ = std::move(next);
  }
  to->cv_.notify_all();
  cv_.notify_all();  // this output's workers end
}

void AlertmanagerOutput::Worker(size_t index, std::stop_token stop) {
  using Steady = std::chrono::steady_clock;
  const std::string& url = urls_[index];
  metrics::AlertmanagerSeries* series = metrics::Global().AlertmanagerUrl(url);
  uint64_t posted = 0;  // the generation of the last whole set posted
  std::optional<Steady::time_point> last_post, last_whole, last_log;
  bool failure_logged = false;  // a failure line was written since the last success
  while (!stop.stop_requested()) {
    std::vector<std::string> bodies;
    bool whole = true;
    {
      std::unique_lock lock(mu_);
      // Due: the first round, a change once min_gap has passed, or the resend period for the
      // whole set; the heartbeat alone when heartbeat_every has passed without a post.
      for (;;) {
        if (stop.stop_requested() || successor_) return;
        if (!last_post) break;
        const Steady::time_point now = Steady::now();
        const Steady::time_point whole_at = *last_whole + timing_.resend;
        const Steady::time_point gap_at = *last_post + timing_.min_gap;
        const Steady::time_point heartbeat_at = *last_post + timing_.heartbeat_every;
        if (now >= whole_at || (generation_ != posted && now >= gap_at)) break;
        if (now >= heartbeat_at) {
          whole = false;
          break;
        }
        Steady::time_point wake = std::min(whole_at, heartbeat_at);
        if (generation_ != posted) wake = std::min(wake, gap_at);
        const uint64_t seen = generation_;
        cv_.wait_until(lock, stop, wake,
                       [&] { return generation_ != seen || successor_ != nullptr; });
      }
      if (whole) {
        posted = generation_;
        bodies = set_.Bodies(clock_.Now(), clock_.Monotonic());
      } else if (std::string hb = set_.HeartbeatBody(clock_.Now()); !hb.empty()) {
        bodies.push_back(std::move(hb));
      }
    }
    last_post = Steady::now();
    if (whole) last_whole = last_post;
    if (bodies.empty()) continue;
    // Every body is tried, so that one the peer refuses holds up no other; the round's first
    // failure is the one logged.
    Status st;
    for (std::string& body : bodies) {
      if (stop.stop_requested()) return;
      Status one = poster_(url, body);
      body = std::string();  // a waiting URL holds no body
      if (series != nullptr) series->CountPost(bool(one));
      if (!one && st) st = std::move(one);
    }
    if (st) {
      if (failure_logged) log::Infof("[Alertmanager] post to {} succeeded again", url);
      failure_logged = false;
      continue;
    }
    const Steady::time_point now = Steady::now();
    if (!last_log || now - *last_log >= timing_.log_every) {
      last_log = now;
      failure_logged = true;
      log::Warnf("[Alertmanager] post to {} failed: {}", url, st.error());
    }
  }
}

Result<AlertPoster> NewInstalledAlertPoster(std::string ca_file) {
  auto helper = CompanionPath("robot-send");
  if (!helper) return Fail(helper.error());
  return AlertPoster([helper = std::move(*helper), ca_file = std::move(ca_file)](
                         const std::string& url, const std::string& body) {
    return PostInHelper(helper, AlertPostJob{url, ca_file, body, kPostRequestTimeout.count()},
                        kPostDeadline);
  });
}

}  // namespace gw
