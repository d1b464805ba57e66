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

bool AlertSet::Apply(const AlertUpdate& update, Clock::WallTime now, Clock::MonoTime mono) {
  AlertLabels key = update.labels;
  for (const auto& [name, value] : common_) key.insert_or_assign(name, value);
  auto it = entries_.find(key);
  if (!update.firing) {
    if (it == entries_.end() || it->second.ends_at) return false;
    it->second.ends_at = now;
    it->second.resolved_mono = mono;
    return true;
  }
  if (it == entries_.end()) {
    entries_.emplace(std::move(key), Entry{update.annotations, now, std::nullopt, {}});
    return true;
  }
  Entry& e = it->second;
  if (e.ends_at) {
    e = Entry{update.annotations, now, std::nullopt, {}};
    return true;
  }
  if (e.annotations == update.annotations) return false;
  e.annotations = update.annotations;
  return true;
}

std::string AlertSet::Body(Clock::WallTime now, Clock::MonoTime mono) {
  std::erase_if(entries_, [&](const auto& kv) {
    return kv.second.ends_at && mono - kv.second.resolved_mono > timing_.keep_resolved;
  });
  std::string out = "[";
  const std::string firing_end = Rfc3339Millis(now + timing_.firing_for);
  bool first = true;
  for (const auto& [labels, e] : entries_) {
    if (!first) out.push_back(',');
    first = false;
    out += R"({"labels":)";
    AppendObject(&out, labels);
    out += R"(,"annotations":)";
    AppendObject(&out, e.annotations);
    out += R"(,"startsAt":")";
    out += Rfc3339Millis(e.starts_at);
    out += R"(","endsAt":")";
    out += e.ends_at ? Rfc3339Millis(*e.ends_at) : firing_end;
    out += "\"}";
  }
  out.push_back(']');
  return out;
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

void AlertmanagerOutput::Update(AlertUpdate update) {
  {
    std::lock_guard lock(mu_);
    if (!set_.Apply(update, clock_.Now(), clock_.Monotonic())) return;
    ++generation_;
  }
  cv_.notify_all();
}

void AlertmanagerOutput::Worker(size_t index, std::stop_token stop) {
  using Steady = std::chrono::steady_clock;
  const std::string& url = urls_[index];
  metrics::AlertmanagerSeries* series = metrics::Global().AlertmanagerUrl(url);
  uint64_t posted = 0;  // the generation of the last post's body
  std::optional<Steady::time_point> last_post, last_log;
  bool failing = false;
  while (!stop.stop_requested()) {
    std::string body;
    {
      std::unique_lock lock(mu_);
      // Due: the first round, a change once min_gap has passed, or the resend period.
      for (;;) {
        if (stop.stop_requested()) return;
        if (!last_post) break;
        const Steady::time_point now = Steady::now();
        const Steady::time_point resend_at = *last_post + timing_.resend;
        const Steady::time_point gap_at = *last_post + timing_.min_gap;
        if (now >= resend_at || (generation_ != posted && now >= gap_at)) break;
        const Steady::time_point wake = generation_ != posted ? gap_at : resend_at;
        const uint64_t seen = generation_;
        cv_.wait_until(lock, stop, wake, [&] { return generation_ != seen; });
      }
      posted = generation_;
      body = set_.Body(clock_.Now(), clock_.Monotonic());
    }
    last_post = Steady::now();
    if (body == "[]") continue;
    Status st = poster_(url, body);
    body = std::string();  // a waiting URL holds no body
    if (series != nullptr) series->CountPost(bool(st));
    if (st) {
      if (failing) log::Infof("[Alertmanager] post to {} succeeded again", url);
      failing = false;
      continue;
    }
    failing = true;
    const Steady::time_point now = Steady::now();
    if (!last_log || now - *last_log >= timing_.log_every) {
      last_log = now;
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
