// The Alertmanager output: the alert set and its JSON body from a fake clock (exact labels,
// RFC 3339 times, fire / re-send / resolve / expire), and the posting threads with a recording
// poster (a round at start, soon after a change, a failing URL logged once a minute and counted,
// a stuck URL holding up no other). The posts themselves go to a real Alertmanager in the
// integration tests.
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

TEST(AlertSet, BodyHasTheExactLabelsAnnotationsAndTimes) {
  FakeClock clock;  // 2023-11-14T22:13:20Z
  AlertSet set({{"job", "gatewarden"}, {"instance", "10.0.0.5"}, {"region", ""}}, AlertTiming{});
  EXPECT_EQ(set.Body(clock.Now(), clock.Monotonic()), "[]");
  ASSERT_TRUE(set.Apply(Down("10.1.1.1:7000", "a<b>&\"c\""), clock.Now(), clock.Monotonic()));
  clock.Advance(1500ms);
  // Firing: startsAt when it fired, endsAt four minutes after the round; the empty region is left
  // out; the values are JSON strings (escaped as the log's are).
  EXPECT_EQ(
      set.Body(clock.Now(), clock.Monotonic()),
      R"([{"labels":{"alertname":"GatewardenPathDown","instance":"10.0.0.5",)"
      R"("job":"gatewarden","name":"n1","off":"8.8.8.8:53","severity":"critical",)"
      R"("up":"10.1.1.1:7000"},"annotations":{"description":"a\u003cb\u003e\u0026\"c\"\nmore",)"
      R"("summary":"a\u003cb\u003e\u0026\"c\""},"startsAt":"2023-11-14T22:13:20.000Z",)"
      R"("endsAt":"2023-11-14T22:17:21.500Z"}])");
}

TEST(AlertSet, InvalidUtf8AndControlBytesStayValidJson) {
  FakeClock clock;
  AlertSet set(kCommon, AlertTiming{});
  set.Apply(Down("x", std::string("bad \xff\xfe byte\x01 \xe4\xb8\xad")), clock.Now(),
            clock.Monotonic());
  const std::string body = set.Body(clock.Now(), clock.Monotonic());
  auto j = nlohmann::json::parse(body);  // throws on anything but valid JSON and UTF-8
  EXPECT_EQ(j[0]["annotations"]["summary"], "bad \xef\xbf\xbd\xef\xbf\xbd byte\x01 \xe4\xb8\xad");
}

// One alert through its life: fire, a later decision (new text, same start), resolve (endsAt the
// moment of resolving, re-sent), kept five minutes, then dropped; firing again starts anew.
TEST(AlertSet, FireResendResolveExpire) {
  FakeClock clock;
  AlertSet set(kCommon, AlertTiming{});
  auto body = [&] { return nlohmann::json::parse(set.Body(clock.Now(), clock.Monotonic())); };
  const Clock::WallTime t0 = clock.Now();
  ASSERT_TRUE(set.Apply(Down("u"), clock.Now(), clock.Monotonic()));
  clock.Advance(60s);
  EXPECT_FALSE(set.Apply(Down("u"), clock.Now(), clock.Monotonic())) << "same text: no change";
  EXPECT_EQ(body()[0]["endsAt"], Rfc3339Millis(clock.Now() + 4min)) << "renewed each round";
  clock.Advance(60s);
  ASSERT_TRUE(set.Apply(Down("u", "later"), clock.Now(), clock.Monotonic()));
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
      return {};
    };
  }
  void SetFailing(const std::string& url) {
    std::lock_guard lock(mu_);
    failing_.insert(url);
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
  std::set<std::string> failing_, blocked_;
};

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

}  // namespace
}  // namespace gw
