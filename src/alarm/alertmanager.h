// The Alertmanager output: the daemon as one of an Alertmanager's sources, beside the robot. The
// monitors report alerts that start (firing) and end (resolved) through an AlertFunc; the output
// keeps the current set (one entry per label set: a pair, a cluster) and posts the whole set to
// every configured Alertmanager (POST <url>/api/v2/alerts, JSON arrays) every minute and soon
// after an alert starts or ends. A set of any size goes out: it is split into bodies of a bounded
// size, each a post of its own. Grouping, repeats, silences and routing are the Alertmanager's;
// this side only says what is wrong now.
//
// The heartbeat (the alert that says the daemon runs) is in every post, and posted on its own
// when half a minute has passed without one. Its endsAt is two minutes ahead, so it leaves the
// Alertmanager within two minutes of the daemon's end; firing alerts carry an endsAt four minutes
// ahead, renewed by every round, so an Alertmanager neither resolves them while the daemon lives
// nor drops them before the heartbeat has gone (whoever watches the heartbeat then knows why
// they ended). Resolved alerts carry the time they ended and are re-sent for a few minutes, then
// dropped.
//
// Ownership and threads: AlertSet is a plain value (not thread-safe). AlertmanagerOutput owns one
// thread per URL, each with at most one post in flight (the poster bounds it); a round that comes
// while a URL's post is still running is folded into that URL's next post, so a dead or slow URL
// holds one body and one post at most, and never delays another URL or a monitor. Update never
// waits for a post. Destroying the output stops its threads after their posts in flight.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "utils/clock.h"
#include "utils/error.h"

namespace gw {

// Label or annotation names and values. The values may hold any bytes: they are written as JSON
// strings, invalid UTF-8 replaced.
using AlertLabels = std::map<std::string, std::string>;

// One change of one alert, as a monitor reports it.
struct AlertUpdate {
  bool firing = true;
  AlertLabels labels;       // alertname and the alert's own labels: what identifies it
  AlertLabels annotations;  // for a firing alert; ignored when resolving
};

// How monitors report alerts: they get this callable, never the output.
using AlertFunc = std::function<void(AlertUpdate)>;

// The largest body of one post, counted as it is written into the helper's job (a quote or a
// backslash counts twice): a quarter of the job's cap, whatever the alerts hold.
inline constexpr size_t kMaxAlertBodyBytes = 256 * 1024;

// The output's times and sizes. The defaults are the daemon's; tests shorten them.
struct AlertTiming {
  std::chrono::milliseconds resend{std::chrono::seconds(60)};  // the whole set at least this often
  std::chrono::milliseconds min_gap{1000};  // between two posts to one URL after a change
  std::chrono::milliseconds firing_for{std::chrono::minutes(4)};  // endsAt ahead of now
  std::chrono::milliseconds heartbeat_every{
      std::chrono::seconds(30)};                                     // a post at least this often
  std::chrono::milliseconds heartbeat_for{std::chrono::minutes(2)};  // the heartbeat's endsAt
  std::chrono::milliseconds keep_resolved{std::chrono::minutes(5)};  // resolved ones re-sent
  std::chrono::milliseconds log_every{std::chrono::seconds(60)};     // failure lines per URL
  size_t max_body_bytes = kMaxAlertBodyBytes;  // one alert larger than this goes alone
};

// The current alerts. Labels added to every alert (job, instance, region) are given once; a
// label with an empty value is left out, as the Alertmanager would.
class AlertSet {
 public:
  AlertSet(AlertLabels common, AlertTiming timing) : common_(std::move(common)), timing_(timing) {}

  // Applies one update at now (wall clock for the times sent, mono for the keeping): a new
  // firing alert starts at now, one that is firing keeps its start and takes the new
  // annotations, a resolved one that fires again starts anew; resolving ends a firing alert at
  // now and is ignored otherwise. True when an alert started or ended (what goes out soon); new
  // annotations alone wait for the next round.
  bool Apply(const AlertUpdate& update, Clock::WallTime now, Clock::MonoTime mono);

  // Sets the heartbeat (its labels and annotations, as for an update), which starts at now and
  // is the first alert of every body; it is never resolved.
  void SetHeartbeat(const AlertUpdate& heartbeat, Clock::WallTime now);

  // Drops the alerts resolved more than keep_resolved before mono, then renders every alert as
  // JSON arrays of the Alertmanager's API: labels, annotations, startsAt and endsAt (firing:
  // now + firing_for; the heartbeat: now + heartbeat_for), RFC 3339 times in UTC with
  // milliseconds. Each array holds the heartbeat and as many alerts as max_body_bytes allows;
  // every alert is in one of them. No array when there is no alert and no heartbeat.
  std::vector<std::string> Bodies(Clock::WallTime now, Clock::MonoTime mono);

  // The heartbeat alone, as a body; "" when there is none.
  std::string HeartbeatBody(Clock::WallTime now) const;

  // Takes over the alerts of from (firing and resolved, with their times; from_mono and mono
  // are the two sets' monotonic now) under this set's common labels. An alert whose labels
  // change with them (a new region) is kept resolved at now under its old labels, so that it
  // does not linger until its endsAt; from's heartbeat too, when its labels differ. True when
  // anything was taken.
  bool TakeOver(const AlertSet& from, Clock::WallTime now, Clock::MonoTime from_mono,
                Clock::MonoTime mono);

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    AlertLabels own;  // the update's labels, without the common ones
    AlertLabels annotations;
    Clock::WallTime starts_at;
    std::optional<Clock::WallTime> ends_at;  // set once resolved
    Clock::MonoTime resolved_mono{};
  };
  AlertLabels KeyOf(const AlertLabels& own) const;
  void AppendAlert(std::string* out, const AlertLabels& labels, const Entry& e,
                   const std::string& firing_end) const;

  const AlertLabels common_;
  const AlertTiming timing_;
  std::map<AlertLabels, Entry> entries_;  // by the whole label set, common labels included
  std::optional<std::pair<AlertLabels, Entry>> heartbeat_;  // its whole label set and itself
};

// "2023-11-14T22:13:20.000Z".
std::string Rfc3339Millis(Clock::WallTime t);

// Posts a body to one Alertmanager base URL, bounded in time; the reason on failure.
using AlertPoster = std::function<Status(const std::string& url, const std::string& body)>;

class AlertmanagerOutput {
 public:
  // urls: the base URLs, each posted to (a URL given twice is posted to once). The clock gives
  // the times sent and must outlive the output.
  AlertmanagerOutput(std::vector<std::string> urls, AlertLabels common, AlertPoster poster,
                     Clock& clock = Clock::Real(), AlertTiming timing = {});
  ~AlertmanagerOutput();
  AlertmanagerOutput(const AlertmanagerOutput&) = delete;  // the threads hold a pointer to it
  AlertmanagerOutput& operator=(const AlertmanagerOutput&) = delete;

  // Starts one thread per URL; the first round goes out at once. Call once.
  void Start();

  // Sets the heartbeat (AlertSet::SetHeartbeat). Call before Start.
  void SetHeartbeat(const AlertUpdate& heartbeat);

  // Applies the update; an alert that starts or ends makes every URL post within min_gap of its
  // last post (new annotations go with the next round). Once
  // this output has handed over, passes the update on to its successor. Thread-safe; never waits
  // for a post.
  void Update(AlertUpdate update);

  // Hands this output's alerts to next (AlertSet::TakeOver), which posts them within min_gap;
  // from then on this output posts nothing and passes every update on to next, so none is lost
  // to a caller that still holds this one. Call once, before next is put in this one's place;
  // next must not hand back to this one (null or this output: nothing is done).
  void HandOverTo(std::shared_ptr<AlertmanagerOutput> next);

  // The callable for the monitors, bound to this output (which must outlive it).
  AlertFunc Func() {
    return [this](AlertUpdate u) { Update(std::move(u)); };
  }

 private:
  void Worker(size_t index, std::stop_token stop);

  const std::vector<std::string> urls_;
  const AlertPoster poster_;
  Clock& clock_;
  const AlertTiming timing_;

  std::mutex mu_;  // guards set_, generation_ and successor_
  std::condition_variable_any cv_;
  AlertSet set_;
  uint64_t generation_ = 1;                        // moves at every change; the workers start at 0
  std::shared_ptr<AlertmanagerOutput> successor_;  // set once handed over

  std::vector<std::jthread> threads_;  // declared last: joined first on destruction
};

// The daemon's poster: each post runs in the robot-send helper installed with the daemon (see
// utils/companion.h, alarm/robot_process.h), with the CA file for https, 8 s for the request and
// 10 s for the whole helper. Fails when the helper cannot be found or is refused.
Result<AlertPoster> NewInstalledAlertPoster(std::string ca_file);

}  // namespace gw
