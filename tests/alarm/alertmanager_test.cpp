// The Alertmanager output: the alert set and its JSON bodies from a fake clock (exact labels,
// RFC 3339 times, fire / re-send / resolve / expire, the heartbeat in every body, a set split into
// bodies of a bounded size, one set taken over by another), and the posting threads with a
// recording poster (a round at start, soon after a change, the heartbeat alone between rounds, a
// failing URL logged once a minute and counted, a stuck URL holding up no other, a hand-over that
// loses no update). The posts themselves go to a real Alertmanager in the integration tests.
#include "alarm/alertmanager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace gw {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::LogCapture;

const AlertLabels kCommon = {{"job", "gatewarden"}, {"instance", "10.0.0.5"}, {"region", "hk"}};

AlertUpdate Down(std::string up, std::string text = "t") {
  return AlertUpdate{true,
                     {{"alertname", "GatewardenPathDown"},
                      {"name", "n1"},
                      {"up", std::move(up)},
                      {"off", "8.8.8.8:53"},
                      {"severity", "critical"}},
                     {{"summary", text}, {"description", text + "\nmore"}}};
}

AlertUpdate Resolved(AlertUpdate u) {
  u.firing = false;
  u.annotations.clear();
  return u;
}

TEST(Rfc3339Millis, FormatsUtcWithMilliseconds) {
  const struct {
    int64_t ms;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1'700'000'000'000, "2023-11-14T22:13:20.000Z"},
      {1'700'000'000'007, "2023-11-14T22:13:20.007Z"},
      {951'782'400'999, "2000-02-29T00:00:00.999Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Rfc3339Millis(Clock::WallTime(std::chrono::milliseconds(c.ms))), c.want) << c.ms;
  }
}

AlertUpdate Heartbeat() {
  return AlertUpdate{
      true, {{"alertname", "GatewardenHeartbeat"}, {"severity", "none"}}, {{"summary", "alive"}}};
}

// Every alert of every body, in order.
nlohmann::json All(const std::vector<std::string>& bodies) {
  nlohmann::json all = nlohmann::json::array();
  for (const std::string& b : bodies) {
    for (auto& a : nlohmann::json::parse(b)) all.push_back(std::move(a));
  }
  return all;
}

TEST(AlertSet, BodyHasTheExactLabelsAnnotationsAndTimes) {
  FakeClock clock;  // 2023-11-14T22:13:20Z
  AlertSet set({{"job", "gatewarden"}, {"instance", "10.0.0.5"}, {"region", ""}}, AlertTiming{});
  EXPECT_TRUE(set.Bodies(clock.Now(), clock.Monotonic()).empty());
  ASSERT_TRUE(set.Apply(Down("10.1.1.1:7000", "a<b>&\"c\""), clock.Now(), clock.Monotonic()));
  clock.Advance(1500ms);
  // Firing: startsAt when it fired, endsAt four minutes after the round; the empty region is left
  // out; the values are JSON strings (escaped as the log's are).
  EXPECT_EQ(
      set.Bodies(clock.Now(), clock.Monotonic()),
      std::vector<std::string>{
          R"([{"labels":{"alertname":"GatewardenPathDown","instance":"10.0.0.5",)"
          R"("job":"gatewarden","name":"n1","off":"8.8.8.8:53","severity":"critical",)"
          R"("up":"10.1.1.1:7000"},"annotations":{"description":"a\u003cb\u003e\u0026\"c\"\nmore",)"
          R"("summary":"a\u003cb\u003e\u0026\"c\""},"startsAt":"2023-11-14T22:13:20.000Z",)"
          R"("endsAt":"2023-11-14T22:17:21.500Z"}])"});
}

TEST(AlertSet, InvalidUtf8AndControlBytesStayValidJson) {
  FakeClock clock;
  AlertSet set(kCommon, AlertTiming{});
  set.Apply(Down("x", std::string("bad \xff\xfe byte\x01 \xe4\xb8\xad")), clock.Now(),
            clock.Monotonic());
  auto j = All(set.Bodies(clock.Now(), clock.Monotonic()));  // throws unless JSON and UTF-8
  EXPECT_EQ(j[0]["annotations"]["summary"], "bad \xef\xbf\xbd\xef\xbf\xbd byte\x01 \xe4\xb8\xad");
}

// One alert through its life: fire, a later decision (new text, same start, sent with the next
// round rather than at once), resolve (endsAt the moment of resolving, re-sent), kept five
// minutes, then dropped; firing again starts anew.
TEST(AlertSet, FireResendResolveExpire) {
  FakeClock clock;
  AlertSet set(kCommon, AlertTiming{});
  auto body = [&] { return All(set.Bodies(clock.Now(), clock.Monotonic())); };
  const Clock::WallTime t0 = clock.Now();
  ASSERT_TRUE(set.Apply(Down("u"), clock.Now(), clock.Monotonic()));
  clock.Advance(60s);
  EXPECT_FALSE(set.Apply(Down("u"), clock.Now(), clock.Monotonic())) << "same text: no change";
  EXPECT_EQ(body()[0]["endsAt"], Rfc3339Millis(clock.Now() + 4min)) << "renewed each round";
  clock.Advance(60s);
  EXPECT_FALSE(set.Apply(Down("u", "later"), clock.Now(), clock.Monotonic()))
      << "new texts go with the next round";
  EXPECT_EQ(body()[0]["startsAt"], Rfc3339Millis(t0));
  EXPECT_EQ(body()[0]["annotations"]["summary"], "later");

  clock.Advance(10s);
  const Clock::WallTime resolved_at = clock.Now();
  ASSERT_TRUE(set.Apply(Resolved(Down("u")), clock.Now(), clock.Monotonic()));
  EXPECT_FALSE(set.Apply(Resolved(Down("u")), clock.Now(), clock.Monotonic()));
  for (auto step : {0min, 2min, 3min}) {  // 0, 2 and 5 minutes after resolving: still sent
    clock.Advance(step);
    auto j = body();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["endsAt"], Rfc3339Millis(resolved_at));
    EXPECT_EQ(j[0]["startsAt"], Rfc3339Millis(t0));
  }
  clock.Advance(1ms);
  EXPECT_EQ(body().size(), 0u);
  EXPECT_EQ(set.size(), 0u);

  // Resolving what never fired changes nothing; firing again after a resolution starts anew.
  EXPECT_FALSE(set.Apply(Resolved(Down("v")), clock.Now(), clock.Monotonic()));
  ASSERT_TRUE(set.Apply(Down("u"), clock.Now(), clock.Monotonic()));
  clock.Advance(1min);
  ASSERT_TRUE(set.Apply(Resolved(Down("u")), clock.Now(), clock.Monotonic()));
  clock.Advance(1min);
  ASSERT_TRUE(set.Apply(Down("u"), clock.Now(), clock.Monotonic()));
  auto j = body();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["startsAt"], Rfc3339Millis(clock.Now()));
  EXPECT_EQ(j[0]["endsAt"], Rfc3339Millis(clock.Now() + 4min));
}

TEST(AlertSet, OneEntryPerLabelSet) {
  FakeClock clock;
  AlertSet set(kCommon, AlertTiming{});
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 50; ++i) set.Apply(Down(std::to_string(i)), clock.Now(), clock.Monotonic());
  }
  EXPECT_EQ(set.size(), 50u);
}

// The bytes a body takes as a JSON string in the helper's job, without the quotes around it.
size_t InJob(const std::string& body) { return nlohmann::json(body).dump().size() - 2; }

// A set of any size: split into bodies that each fit, the heartbeat first in every one, every alert
// in exactly one; an alert larger than a body goes alone with the heartbeat.
TEST(AlertSet, SplitsIntoBodiesThatFitEachWithTheHeartbeat) {
  const struct {
    size_t alerts;
    size_t max_body_bytes;
    size_t text_bytes;
    size_t want_bodies;  // 0: more than one, not counted
  } cases[] = {
      {0, kMaxAlertBodyBytes, 10, 1},  // the heartbeat alone
      {1, kMaxAlertBodyBytes, 10, 1},
      {2000, kMaxAlertBodyBytes, 200, 0},
      {300, 4096, 100, 0},
      {3, 1024, 3000, 3},  // each alert is larger than a body
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.alerts << " alerts, " << c.max_body_bytes << " bytes");
    FakeClock clock;
    AlertTiming t;
    t.max_body_bytes = c.max_body_bytes;
    AlertSet set(kCommon, t);
    set.SetHeartbeat(Heartbeat(), clock.Now());
    // Quotes count twice in the job: the texts are full of them.
    const std::string text(c.text_bytes, '"');
    for (size_t i = 0; i < c.alerts; ++i) {
      set.Apply(Down("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), text),
                clock.Now(), clock.Monotonic());
    }
    const std::vector<std::string> bodies = set.Bodies(clock.Now(), clock.Monotonic());
    if (c.want_bodies != 0) {
      EXPECT_EQ(bodies.size(), c.want_bodies);
    } else {
      EXPECT_GT(bodies.size(), 1u);
    }
    std::set<std::string> seen;
    for (const std::string& b : bodies) {
      auto j = nlohmann::json::parse(b);
      ASSERT_FALSE(j.empty());
      EXPECT_EQ(j[0]["labels"]["alertname"], "GatewardenHeartbeat");
      if (j.size() > 2 || c.text_bytes < c.max_body_bytes) {
        EXPECT_LE(InJob(b), c.max_body_bytes);
      }
      for (size_t k = 1; k < j.size(); ++k) {
        EXPECT_TRUE(seen.insert(j[k]["labels"]["up"]).second) << "twice: " << j[k]["labels"];
      }
    }
    EXPECT_EQ(seen.size(), c.alerts);
  }
}

// The heartbeat leaves an Alertmanager two minutes after the last post, the firing alerts two
// minutes later: whoever watches the heartbeat knows the host is silent before they expire.
TEST(AlertSet, TheHeartbeatEndsBeforeTheFiringAlerts) {
  FakeClock clock;
  AlertSet set(kCommon, AlertTiming{});
  EXPECT_EQ(set.HeartbeatBody(clock.Now()), "");
  const Clock::WallTime t0 = clock.Now();
  set.SetHeartbeat(Heartbeat(), clock.Now());
  set.Apply(Down("u"), clock.Now(), clock.Monotonic());
  clock.Advance(30s);
  auto j = All(set.Bodies(clock.Now(), clock.Monotonic()));
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["labels"], nlohmann::json({{"alertname", "GatewardenHeartbeat"},
                                            {"job", "gatewarden"},
                                            {"instance", "10.0.0.5"},
                                            {"region", "hk"},
                                            {"severity", "none"}}));
  EXPECT_EQ(j[0]["startsAt"], Rfc3339Millis(t0));
  EXPECT_EQ(j[0]["endsAt"], Rfc3339Millis(clock.Now() + 2min));
  EXPECT_EQ(j[1]["endsAt"], Rfc3339Millis(clock.Now() + 4min));
  // The heartbeat alone, between rounds: still before the alerts of the last round end.
  clock.Advance(30s);
  auto h = nlohmann::json::parse(set.HeartbeatBody(clock.Now()));
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["endsAt"], Rfc3339Millis(clock.Now() + 2min));
  EXPECT_LT(h[0]["endsAt"].get<std::string>(), j[1]["endsAt"].get<std::string>());
}

// A new set takes the alerts over with their times; under new common labels the old label sets
// are resolved at once, and an alert the new set knows already keeps its own entry.
TEST(AlertSet, TakeOverKeepsTheAlertsAndTheirTimes) {
  FakeClock clock;
  const Clock::WallTime t0 = clock.Now();
  AlertSet from(kCommon, AlertTiming{});
  from.SetHeartbeat(Heartbeat(), clock.Now());
  from.Apply(Down("firing"), clock.Now(), clock.Monotonic());
  from.Apply(Down("resolved"), clock.Now(), clock.Monotonic());
  clock.Advance(1min);
  const Clock::WallTime resolved_at = clock.Now();
  from.Apply(Resolved(Down("resolved")), clock.Now(), clock.Monotonic());
  clock.Advance(1min);

  {  // Same common labels: the same alerts, the same times; the resolved one is still dropped
     // five minutes after it was resolved (the new set's monotonic clock starts elsewhere).
    AlertSet to(kCommon, AlertTiming{});
    to.SetHeartbeat(Heartbeat(), clock.Now());
    to.Apply(Down("firing", "newer"), clock.Now(), clock.Monotonic() + 1h);
    ASSERT_TRUE(to.TakeOver(from, clock.Now(), clock.Monotonic(), clock.Monotonic() + 1h));
    auto j = All(to.Bodies(clock.Now(), clock.Monotonic() + 1h));
    ASSERT_EQ(j.size(), 3u) << j;  // the heartbeat once, the two alerts
    std::map<std::string, nlohmann::json> by_up;
    for (auto& a : j) by_up[a["labels"].value("up", "")] = a;
    EXPECT_EQ(by_up["firing"]["annotations"]["summary"], "newer");
    EXPECT_EQ(by_up["resolved"]["startsAt"], Rfc3339Millis(t0));
    EXPECT_EQ(by_up["resolved"]["endsAt"], Rfc3339Millis(resolved_at));
    EXPECT_EQ(All(to.Bodies(clock.Now(), clock.Monotonic() + 1h + 4min + 1ms)).size(), 2u);
  }
  {  // A new region: the alerts fire under it from their first start, and the old labels end now.
    AlertLabels other = kCommon;
    other["region"] = "sg";
    AlertSet to(other, AlertTiming{});
    to.SetHeartbeat(Heartbeat(), clock.Now());
    ASSERT_TRUE(to.TakeOver(from, clock.Now(), clock.Monotonic(), clock.Monotonic()));
    std::map<std::string, nlohmann::json> by;  // by "<alertname> <up> <region>"
    for (auto& a : All(to.Bodies(clock.Now(), clock.Monotonic()))) {
      by[a["labels"]["alertname"].get<std::string>() + " " + a["labels"].value("up", "") + " " +
         a["labels"]["region"].get<std::string>()] = a;
    }
    ASSERT_EQ(by.size(), 5u);
    EXPECT_EQ(by["GatewardenPathDown firing sg"]["startsAt"], Rfc3339Millis(t0));
    EXPECT_EQ(by["GatewardenPathDown firing sg"]["endsAt"], Rfc3339Millis(clock.Now() + 4min));
    EXPECT_EQ(by["GatewardenPathDown firing hk"]["endsAt"], Rfc3339Millis(clock.Now()));
    EXPECT_EQ(by["GatewardenPathDown resolved hk"]["endsAt"], Rfc3339Millis(resolved_at));
    EXPECT_EQ(by["GatewardenHeartbeat  hk"]["endsAt"], Rfc3339Millis(clock.Now()));
    EXPECT_EQ(by["GatewardenHeartbeat  sg"]["endsAt"], Rfc3339Millis(clock.Now() + 2min));
  }
}

// A poster that records each body per URL; URLs can be made to fail or to block until released.
class RecordingPoster {
 public:
  AlertPoster Func() {
    return [this](const std::string& url, const std::string& body) -> Status {
      std::unique_lock lock(mu_);
      bodies_[url].push_back(body);
      cv_.notify_all();
      cv_.wait(lock, [&] { return !blocked_.contains(url); });
      if (failing_.contains(url)) return Fail("connection refused");
      if (flapping_.contains(url) && bodies_[url].size() % 2 == 1) return Fail("flap");
      return {};
    };
  }
  void SetFailing(const std::string& url) {
    std::lock_guard lock(mu_);
    failing_.insert(url);
  }
  // Every other post to url fails, starting with the first.
  void SetFlapping(const std::string& url) {
    std::lock_guard lock(mu_);
    flapping_.insert(url);
  }
  void Block(const std::string& url) {
    std::lock_guard lock(mu_);
    blocked_.insert(url);
  }
  void Release() {
    std::lock_guard lock(mu_);
    blocked_.clear();
    cv_.notify_all();
  }
  // Waits (bounded) until pred holds for the bodies posted to url so far.
  bool WaitFor(const std::string& url,
               const std::function<bool(const std::vector<std::string>&)>& pred,
               std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(bodies_[url]); });
  }
  std::vector<std::string> Bodies(const std::string& url) {
    std::lock_guard lock(mu_);
    return bodies_[url];
  }

 private:
  std::mutex mu_;  // guards every member below
  std::condition_variable cv_;
  std::map<std::string, std::vector<std::string>> bodies_;
  std::set<std::string> failing_, flapping_, blocked_;
};

bool IsHeartbeatOnly(const std::string& body) {
  auto j = nlohmann::json::parse(body);
  return j.size() == 1 && j[0]["labels"]["alertname"] == "GatewardenHeartbeat";
}

bool HasUp(const std::string& body, const std::string& up) {
  for (const auto& a : nlohmann::json::parse(body)) {
    if (a["labels"]["up"] == up) return true;
  }
  return false;
}

// Short times: a round every 200 ms, 50 ms between posts after a change, the failure line at
// most once an hour (longer than the test).
AlertTiming Quick() {
  AlertTiming t;
  t.resend = 200ms;
  t.min_gap = 50ms;
  t.heartbeat_every = 1h;
  t.log_every = 1h;
  return t;
}

TEST(AlertmanagerOutput, PostsAtStartAndSoonAfterAChange) {
  RecordingPoster poster;
  AlertTiming t = Quick();
  t.resend = 1h;  // only the first round and changes post here
  AlertmanagerOutput out({"http://a:9093", "http://a:9093"}, kCommon, poster.Func(), Clock::Real(),
                         t);
  out.Update(Down("u1"));
  out.Start();
  ASSERT_TRUE(poster.WaitFor("http://a:9093", [](auto& b) { return !b.empty(); }));
  out.Func()(Down("u2"));
  ASSERT_TRUE(poster.WaitFor("http://a:9093", [](auto& b) {
    return !b.empty() && HasUp(b.back(), "u1") && HasUp(b.back(), "u2");
  }));
  EXPECT_EQ(poster.Bodies("http://a:9093").size(), 2u) << "one URL given twice is posted once";
}

TEST(AlertmanagerOutput, AFailingUrlIsLoggedOnceAndCountedEveryTime) {
  LogCapture cap;
  RecordingPoster poster;
  const std::string bad = "http://127.0.0.1:1/unit-failing";
  poster.SetFailing(bad);
  AlertmanagerOutput out({bad, "http://good:9093"}, kCommon, poster.Func(), Clock::Real(), Quick());
  out.Update(Down("u1"));
  out.Start();
  // Four posts failed (the rounds go on), and the good URL got its rounds all the while.
  ASSERT_TRUE(poster.WaitFor(bad, [](auto& b) { return b.size() >= 5; }));
  ASSERT_TRUE(poster.WaitFor("http://good:9093", [](auto& b) { return b.size() >= 3; }));
  auto lines = cap.WithMessage("[Alertmanager] post to " + bad);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "[Alertmanager] post to " + bad + " failed: connection refused");
  EXPECT_EQ(lines[0].level, log::Level::kWarning);
  const std::string metrics = metrics::Global().Render();
  EXPECT_NE(
      metrics.find("gatewarden_alertmanager_posts_total{url=\"" + bad + "\",result=\"failed\"} "),
      std::string::npos)
      << metrics;
  EXPECT_EQ(metrics.find("gatewarden_alertmanager_posts_total{url=\"" + bad +
                         "\",result=\"failed\"} 0\n"),
            std::string::npos);
}

TEST(AlertmanagerOutput, AStuckUrlHoldsUpNoOther) {
  RecordingPoster poster;
  poster.Block("http://stuck:9093");
  {
    AlertmanagerOutput out({"http://stuck:9093", "http://live:9093"}, kCommon, poster.Func(),
                           Clock::Real(), Quick());
    out.Update(Down("u1"));
    out.Start();
    ASSERT_TRUE(poster.WaitFor("http://stuck:9093", [](auto& b) { return b.size() == 1; }));
    out.Update(Down("u2"));
    ASSERT_TRUE(poster.WaitFor("http://live:9093",
                               [](auto& b) { return !b.empty() && HasUp(b.back(), "u2"); }));
    EXPECT_EQ(poster.Bodies("http://stuck:9093").size(), 1u) << "one post in flight at most";
    poster.Release();
    // The changes made while it was stuck go out in its next post, folded into one.
    ASSERT_TRUE(poster.WaitFor("http://stuck:9093",
                               [](auto& b) { return b.size() >= 2 && HasUp(b[1], "u2"); }));
  }
}

// "succeeded again" follows a failure line, never a failure that was not logged: a URL that fails
// every other post writes one line of each while the failure lines are held back.
TEST(AlertmanagerOutput, AFlappingUrlSaysSucceededAgainOncePerFailureLine) {
  LogCapture cap;
  RecordingPoster poster;
  const std::string url = "http://flapping:9093";
  poster.SetFlapping(url);
  AlertmanagerOutput out({url}, kCommon, poster.Func(), Clock::Real(), Quick());
  out.Update(Down("u1"));
  out.Start();
  ASSERT_TRUE(poster.WaitFor(url, [](auto& b) { return b.size() >= 9; }));
  EXPECT_EQ(cap.WithMessage("[Alertmanager] post to " + url + " failed: flap").size(), 1u);
  EXPECT_EQ(cap.WithMessage("[Alertmanager] post to " + url + " succeeded again").size(), 1u);
}

// Between rounds of the whole set the heartbeat goes alone; a round of a large set is several
// posts, each with the heartbeat.
TEST(AlertmanagerOutput, TheHeartbeatIsInEveryPost) {
  RecordingPoster poster;
  AlertTiming t = Quick();
  t.resend = 1h;
  t.heartbeat_every = 100ms;
  t.max_body_bytes = 2048;
  const std::string url = "http://a:9093";
  AlertmanagerOutput out({url}, kCommon, poster.Func(), Clock::Real(), t);
  out.SetHeartbeat(Heartbeat());
  for (int i = 0; i < 40; ++i) out.Update(Down("u" + std::to_string(i)));
  out.Start();
  // The first round: the 40 alerts in several bodies; then the heartbeat alone, twice.
  ASSERT_TRUE(poster.WaitFor(url, [](auto& b) {
    return b.size() >= 2 && IsHeartbeatOnly(b.back()) && IsHeartbeatOnly(b[b.size() - 2]);
  }));
  std::vector<std::string> bodies = poster.Bodies(url);
  size_t alerts = 0, round = 0;
  for (const std::string& b : bodies) {
    auto j = nlohmann::json::parse(b);
    EXPECT_EQ(j[0]["labels"]["alertname"], "GatewardenHeartbeat") << b;
    if (j.size() == 1) break;
    alerts += j.size() - 1;
    ++round;
  }
  EXPECT_EQ(alerts, 40u);
  EXPECT_GT(round, 1u);
}

// After the hand-over the old output posts nothing and passes every update on: a resolution that
// reaches the old one is not lost, and the alerts in force go out from the new one at once.
TEST(AlertmanagerOutput, HandOverLosesNoAlertAndNoUpdate) {
  RecordingPoster poster;
  AlertTiming t = Quick();
  t.resend = 1h;
  auto old = std::make_unique<AlertmanagerOutput>(std::vector<std::string>{"http://old:9093"},
                                                  kCommon, poster.Func(), Clock::Real(), t);
  old->SetHeartbeat(Heartbeat());
  old->Update(Down("u1"));
  old->Update(Down("u2"));
  old->Start();
  ASSERT_TRUE(poster.WaitFor("http://old:9093", [](auto& b) { return !b.empty(); }));

  auto next = std::make_shared<AlertmanagerOutput>(std::vector<std::string>{"http://new:9093"},
                                                   kCommon, poster.Func(), Clock::Real(), t);
  next->SetHeartbeat(Heartbeat());
  next->Start();
  ASSERT_TRUE(poster.WaitFor("http://new:9093", [](auto& b) { return !b.empty(); }));
  old->HandOverTo(next);
  ASSERT_TRUE(poster.WaitFor(
      "http://new:9093", [](auto& b) { return HasUp(b.back(), "u1") && HasUp(b.back(), "u2"); }));
  old->Update(Resolved(Down("u1")));
  ASSERT_TRUE(poster.WaitFor("http://new:9093", [](auto& b) {
    for (const auto& a : nlohmann::json::parse(b.back())) {
      if (a["labels"].value("up", "") == "u1")
        return a["endsAt"] < Rfc3339Millis(Clock::Real().Now() + 1min);
    }
    return false;
  }));
  old.reset();
  EXPECT_EQ(poster.Bodies("http://old:9093").size(), 1u);
}

}  // namespace
}  // namespace gw
