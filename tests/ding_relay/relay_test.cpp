// The relay's parts from strings: the webhook payload and its text, the token check, the
// configuration rules.
#include "ding_relay/relay.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "alarm/alarm_text.h"
#include "ding_relay/bearer_token.h"
#include "ding_relay/heartbeat_watch.h"
#include "ding_relay/notification_texts.h"
#include "ding_relay/relay_config.h"
#include "ding_relay/webhook_payload.h"
#include "net/http_server.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/state_files.h"

namespace gw {
namespace {

using nlohmann::json;

// Gives UTC in a fixed-width form, so comparing two such strings as text also compares them in
// time. The heartbeat test relies on that when it uses > and <= on strings. tm_year counts from
// 1900 and tm_mon from 0, hence the two additions.
std::string FormatRfc3339ForTest(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Steps on by one character after a hit, not by the length of the hit. Two equal lines in a row
// share the newline between them, so searching "\nL\nL\n" for "\nL\n" gives 2; a step of the full
// length would give 1 and hide a repeated line.
size_t CountOf(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

std::string WebhookAlertJson(std::string_view status, std::string_view labels,
                             std::string_view annotations = "") {
  std::string a = fmt::format(R"({{"status":"{}","labels":{})", status, labels);
  // Without annotations the key is left out altogether, not sent as an empty object. The closing
  // brace is added afterwards because this part is optional.
  if (!annotations.empty()) a += fmt::format(R"(,"annotations":{})", annotations);
  return a + "}";
}

// The group's status is separate from the status inside each alert, so a firing group can hold
// resolved alerts. Group and common labels are raw JSON too. In the format string a doubled brace
// yields one literal brace, so groupKey comes out as {}:{}.
std::string WebhookBody(std::string_view status, std::string_view group_labels,
                        std::vector<std::string> alerts, std::string_view common = "{}") {
  std::string list;
  // The comma goes before each alert but the first, so an empty vector gives "alerts":[] and one
  // alert gives no stray comma.
  for (const std::string& a : alerts) list += (list.empty() ? "" : ",") + a;
  return fmt::format(
      R"({{"version":"4","groupKey":"{{}}:{{}}","truncatedAlerts":0,"status":"{}","receiver":"ops",)"
      R"("groupLabels":{},"commonLabels":{},"commonAnnotations":{{}},"externalURL":"http://am",)"
      R"("alerts":[{}]}})",
      status, group_labels, common, list);
}

// The one text of a notification that fits.
std::string OneText(std::string_view body, const HostSilent& silent = {}) {
  // A parse failure or a wrong number of texts is returned as text. The caller's EXPECT_EQ then
  // prints the reason next to the expected message, and the result is not read when it holds an
  // error.
  auto n = ParseWebhookPayload(body);
  if (!n) return "parse failed: " + n.error().Text();
  std::vector<std::string> texts = NotificationTexts(*n, silent);
  if (texts.size() != 1) return fmt::format("{} texts", texts.size());
  return texts.front();
}

// extra is pasted straight after the severity value, so it has to begin with its own comma, as in
// ,"region":"bj". Left empty, the labels end at severity.
std::string PathAlert(std::string_view status, std::string_view instance, std::string_view off,
                      std::string_view summary = "off address unreachable",
                      std::string_view extra = "") {
  return WebhookAlertJson(
      status,
      fmt::format(
          R"({{"alertname":"GatewardenPathDown","instance":"{}","off":"{}","severity":"critical"{}}})",
          instance, off, extra),
      fmt::format(R"({{"summary":"{}"}})", summary));
}

constexpr std::string_view kPathGroup = R"({"alertname":"GatewardenPathDown","up":"10.0.0.1:443"})";

// Expected layout: status, count and group labels first; then the labels that all alerts of the
// section share; then the names of the differing labels with their values folded together; then
// how often each summary occurs. A firing group ends with the closing line. 2027-01-02T03:04:05Z
// is 1798859045 seconds, its fraction dropped, and the expected text is built with LocalTimeText
// so the row holds in any time zone.
TEST(WebhookTextTest, Table) {
  struct Case {
    std::string what, body, text;
  } cases[] = {
      {"one alert: its own labels, the summary, the start",
       WebhookBody(
           "firing", kPathGroup,
           {R"({"status":"firing","startsAt":"2027-01-02T03:04:05.123Z","labels":{"alertname":"GatewardenPathDown","instance":"h1","off":"10.2.0.1"},"annotations":{"summary":"reset","description":"x"}})"}),
       "[FIRING:1] GatewardenPathDown up=10.0.0.1:443\ninstance=h1 off=10.2.0.1\n1 x reset\n"
       "first started " +
           LocalTimeText(std::chrono::system_clock::from_time_t(1798859045)) + "\n请及时处理"},
      {"a start outside what the clock holds gives no start line",
       WebhookBody(
           "firing", kPathGroup,
           {R"({"status":"firing","startsAt":"1013-12-16T14:28:20.1Z","labels":{"alertname":"GatewardenPathDown","instance":"h1","off":"10.2.0.1"},"annotations":{"summary":"reset"}})"}),
       "[FIRING:1] GatewardenPathDown up=10.0.0.1:443\ninstance=h1 off=10.2.0.1\n1 x "
       "reset\n请及时处理"},
      {"one differing label: one line, ranges of addresses",
       WebhookBody("firing", kPathGroup,
                   {PathAlert("firing", "10.1.0.3", "10.2.0.9"),
                    PathAlert("firing", "10.1.0.1", "10.2.0.9"),
                    PathAlert("firing", "10.1.0.2", "10.2.0.9"),
                    PathAlert("firing", "10.1.0.7", "10.2.0.9"),
                    PathAlert("firing", "h-b", "10.2.0.9", "other")}),
       "[FIRING:5] GatewardenPathDown up=10.0.0.1:443\noff=10.2.0.9 severity=critical\ninstance\n"
       "10.1.0.1~10.1.0.3, 10.1.0.7, h-b\n4 x off address unreachable\n1 x other\n请及时处理"},
      {"two differing labels, a third that follows from one: beside it, not counted",
       WebhookBody("firing", kPathGroup,
                   {PathAlert("firing", "10.1.0.1", "10.2.0.1", "r", R"(,"region":"bj")"),
                    PathAlert("firing", "10.1.0.1", "10.2.0.2", "r", R"(,"region":"bj")"),
                    PathAlert("firing", "10.1.0.2", "10.2.0.1", "r", R"(,"region":"bj")"),
                    PathAlert("firing", "10.1.0.2", "10.2.0.2", "r", R"(,"region":"bj")"),
                    PathAlert("firing", "10.1.0.3", "10.2.0.1", "r", R"(,"region":"sh")"),
                    PathAlert("firing", "10.1.0.3", "10.2.0.2", "r", R"(,"region":"sh")"),
                    PathAlert("firing", "10.1.0.4", "10.2.0.5", "r", R"(,"region":"sh")")}),
       "[FIRING:7] GatewardenPathDown up=10.0.0.1:443\nseverity=critical\ninstance[region] -> off\n"
       "10.1.0.1~10.1.0.2[bj], 10.1.0.3[sh] -> 10.2.0.1~10.2.0.2\n10.1.0.4[sh] -> 10.2.0.5\n"
       "7 x r\n请及时处理"},
      {"lines in the order of addresses, not of texts",
       WebhookBody("firing", kPathGroup,
                   {PathAlert("firing", "10.1.0.10", "10.2.0.1", "r"),
                    PathAlert("firing", "10.1.0.2", "10.2.0.1", "r"),
                    PathAlert("firing", "10.1.0.10", "10.2.0.3", "r"),
                    PathAlert("firing", "10.1.0.2", "10.2.0.4", "r")}),
       "[FIRING:4] GatewardenPathDown up=10.0.0.1:443\nseverity=critical\ninstance -> off\n"
       "10.1.0.2 -> 10.2.0.1, 10.2.0.4\n10.1.0.10 -> 10.2.0.1, 10.2.0.3\n4 x r\n请及时处理"},
      {"a label that follows from another, whatever it is called, is written beside it",
       WebhookBody("firing", kPathGroup,
                   {PathAlert("firing", "10.1.0.1", "10.2.0.1", "r"),
                    PathAlert("firing", "10.1.0.1", "10.2.0.2", "r"),
                    PathAlert("firing", "10.1.0.2", "10.2.0.3", "r")}),
       "[FIRING:3] GatewardenPathDown up=10.0.0.1:443\nseverity=critical\noff[instance]\n"
       "10.2.0.1~10.2.0.2[10.1.0.1], 10.2.0.3[10.1.0.2]\n3 x r\n请及时处理"},
      {"ports: a range keeps one port",
       WebhookBody("firing", R"({"alertname":"A"})",
                   {WebhookAlertJson("firing", R"({"i":"10.0.0.1:80"})"),
                    WebhookAlertJson("firing", R"({"i":"10.0.0.2:80"})"),
                    WebhookAlertJson("firing", R"({"i":"10.0.0.3:81"})"),
                    WebhookAlertJson("firing", R"({"i":"10.0.0.255"})"),
                    WebhookAlertJson("firing", R"({"i":"10.0.1.0"})"),
                    WebhookAlertJson("firing", R"({"i":"10.0.0.256"})")}),
       "[FIRING:6] A\ni\n10.0.0.255~10.0.1.0, 10.0.0.1:80~10.0.0.2:80, 10.0.0.3:81, 10.0.0.256\n"
       "请及时处理"},
      {"three differing labels: one line each",
       WebhookBody(
           "firing", R"({"alertname":"A"})",
           {WebhookAlertJson("firing", R"({"a":"1","b":"1","c":"1"})", R"({"summary":"s"})"),
            WebhookAlertJson("firing", R"({"a":"1","b":"2","c":"2"})", R"({"summary":"s"})"),
            WebhookAlertJson("firing", R"({"a":"2","b":"1","c":"2"})", R"({"summary":"s"})")}),
       "[FIRING:3] A\n1. a=1 b=1 c=1\n2. a=1 b=2 c=2\n3. a=2 b=1 c=2\n3 x s\n请及时处理"},
      {"resolved inside a firing group, then a resolved group",
       WebhookBody("firing", kPathGroup,
                   {PathAlert("resolved", "10.1.0.1", "10.2.0.1"),
                    PathAlert("firing", "10.1.0.2", "10.2.0.1")}),
       "[FIRING:1] GatewardenPathDown up=10.0.0.1:443\ninstance=10.1.0.2 off=10.2.0.1 "
       "severity=critical\n1 x off address unreachable\n[RESOLVED:1]\ninstance=10.1.0.1 "
       "off=10.2.0.1 severity=critical\n1 x off address unreachable\n请及时处理"},
      {"a resolved group has no closing line",
       WebhookBody("resolved", kPathGroup,
                   {PathAlert("resolved", "10.1.0.1", "10.2.0.1"),
                    PathAlert("resolved", "10.1.0.2", "10.2.0.1")}),
       "[RESOLVED:2] GatewardenPathDown up=10.0.0.1:443\noff=10.2.0.1 severity=critical\n"
       "instance\n10.1.0.1~10.1.0.2\n2 x off address unreachable"},
      {"alerts Alertmanager left out count in the first line",
       R"({"version":"4","status":"firing","truncatedAlerts":98,"groupLabels":{"alertname":"A"},"alerts":[{"status":"firing","labels":{"alertname":"A","i":"1"}},{"status":"firing","labels":{"alertname":"A","i":"2"}}]})",
       "[FIRING:100] A\ni\n1, 2\n98 more alerts left out by Alertmanager (max_alerts)\n请及时处理"},
      {"outside text cannot start a line of its own",
       WebhookBody("firing", R"({"alertname":"A\n[RESOLVED:1] B"})",
                   {WebhookAlertJson("firing", R"({"i":"x\u2028[RESOLVED:1] ok"})",
                                     R"({"summary":"boom\n[RESOLVED:1] fine\u001b[2J"})")}),
       "[FIRING:1] A [RESOLVED:1] B\ni=x [RESOLVED:1] ok\n1 x boom [RESOLVED:1] fine\\x1b[2J\n"
       "请及时处理"},
      {"alertname only in the common labels; none at all",
       WebhookBody("firing", R"({"up":"u"})", {WebhookAlertJson("firing", "{}")},
                   R"({"alertname":"X"})"),
       "[FIRING:1] X up=u\n请及时处理"},
      {"groupLabels and annotations may be null",
       R"({"version":"4","status":"firing","groupLabels":null,"alerts":[{"status":"firing","labels":{"a":"b"},"annotations":null}]})",
       "[FIRING:1]\na=b\n请及时处理"},
  };
  // EXPECT, not ASSERT, lets the remaining rows run after a mismatch, and c.what names the row
  // that failed.
  for (const Case& c : cases) EXPECT_EQ(OneText(c.body), c.text) << c.what;
}

// Alertmanager also reports an alert as resolved when its sender merely stops refreshing it. For a
// host that has gone silent that says nothing about recovery, so such alerts get a heading of
// their own.
TEST(WebhookTextTest, ExpiredAlertsOfASilentHostAreNotResolved) {
  const HostSilent silent = [](std::string_view instance) { return instance == "10.1.0.6"; };
  // Both alerts come from the silent host, so its heading takes the place of RESOLVED in the first
  // line and carries the count of 2. There is no closing line, as with an ordinary resolved group.
  EXPECT_EQ(OneText(WebhookBody("resolved", kPathGroup,
                                {PathAlert("resolved", "10.1.0.6", "10.2.0.1"),
                                 PathAlert("resolved", "10.1.0.6", "10.2.0.2")}),
                    silent),
            "[no longer reported (host silent):2] GatewardenPathDown up=10.0.0.1:443\n"
            "instance=10.1.0.6 severity=critical\noff\n10.2.0.1~10.2.0.2\n"
            "2 x off address unreachable");
  // A mixed group is split by host: the real recovery keeps the first line with a count of 1, and
  // the silent host's alert follows in a second section with its own count, labels and summary.
  EXPECT_EQ(OneText(WebhookBody("resolved", kPathGroup,
                                {PathAlert("resolved", "10.1.0.6", "10.2.0.1"),
                                 PathAlert("resolved", "10.1.0.7", "10.2.0.1")}),
                    silent),
            "[RESOLVED:1] GatewardenPathDown up=10.0.0.1:443\ninstance=10.1.0.7 off=10.2.0.1 "
            "severity=critical\n1 x off address unreachable\n[no longer reported (host "
            "silent):1]\ninstance=10.1.0.6 off=10.2.0.1 severity=critical\n1 x off address "
            "unreachable");
}

// 100 hosts x 20 far-side addresses, the set the daemons post for one node's outage.
std::string FleetBody(std::string_view status, int hosts, int offs) {
  std::vector<std::string> alerts;
  for (int h = 0; h < hosts; ++h) {
    for (int o = 0; o < offs; ++o) {
      alerts.push_back(PathAlert(status, fmt::format("10.1.{}.{}", h / 200, h % 200 + 1),
                                 fmt::format("10.2.0.{}", o + 1)));
    }
  }
  return WebhookBody(status, kPathGroup, alerts);
}

TEST(WebhookTextTest, HostsThatLoseTheSameAddressesAreOneLine) {
  EXPECT_EQ(OneText(FleetBody("firing", 300, 20)),
            "[FIRING:6000] GatewardenPathDown up=10.0.0.1:443\nseverity=critical\ninstance -> "
            "off\n10.1.0.1~10.1.0.200, 10.1.1.1~10.1.1.100 -> 10.2.0.1~10.2.0.20\n6000 x off "
            "address unreachable\n请及时处理");
}

TEST(WebhookTextTest, TooLongIsSplitIntoWholePartsEachAlertOnce) {
  // Every host loses a set of addresses of its own, none next to another, each address shared
  // with other hosts: one line per host, more than one message holds.
  std::vector<std::string> alerts;
  for (int h = 0; h < 200; ++h) {
    for (int o = 0; o < 5; ++o) {
      // Host h loses 1+h, 3+h, 5+h, 7+h and 9+h in the last octet: host 0 has 1,3,5,7,9 and host 2
      // has 3,5,7,9,11. The step of two prevents ranges, and the overlap prevents off from
      // determining instance, which would change the layout. The highest value is 1+199+8=208,
      // still a valid octet.
      alerts.push_back(PathAlert("firing",
                                 fmt::format("gatewarden-host-{:03d}.example.internal", h),
                                 fmt::format("10.2.0.{}", 1 + h + 2 * o), "s"));
    }
  }
  // Parsed once and split twice below; the empty HostSilent passed there means no host is treated
  // as silent.
  auto n = ParseWebhookPayload(WebhookBody("firing", kPathGroup, alerts));
  ASSERT_TRUE(n);
  // The second cap shows that the splitting follows the argument and not just the default limit.
  // It is spelled size_t{3000} because both elements of the braced list must have the same type.
  for (size_t cap : {kMaxAlarmBytes, size_t{3000}}) {
    const std::vector<std::string> texts = NotificationTexts(*n, {}, cap);
    // Stops here if the input fits one message, since the checks below would then prove nothing
    // about splitting.
    ASSERT_GT(texts.size(), 1u);
    std::string all;
    for (size_t i = 0; i < texts.size(); ++i) {
      const std::string& t = texts[i];
      // size() counts bytes, not characters, so the Chinese closing line weighs more than its five
      // characters suggest. Heading, part number and closing line all have to fit under the cap
      // too.
      EXPECT_LE(t.size(), cap);
      // Each part repeats the total of the whole notification, 1000, not the number of alerts it
      // holds itself. Parts are numbered from 1, as in (1/n).
      EXPECT_TRUE(t.starts_with(
          fmt::format("[FIRING:1000] ({}/{}) GatewardenPathDown up=", i + 1, texts.size())))
          << t.substr(0, 60);
      // The column heading has to be repeated in each part, otherwise the lines in later parts
      // could not be read on their own.
      EXPECT_NE(t.find("\ninstance -> off\n"), std::string::npos) << "part " << i;
      EXPECT_TRUE(t.ends_with("\n请及时处理"));
      all += t;
    }
    // Looks for each host's line across all parts joined together. The newline at both ends means
    // only a whole line matches, so a host cut in two at a part boundary would count 0 and one
    // repeated in the next part would count 2.
    for (int h = 0; h < 200; ++h) {
      const std::string line = fmt::format(
          "\ngatewarden-host-{:03d}.example.internal -> 10.2.0.{}, 10.2.0.{}, 10.2.0.{}, "
          "10.2.0.{}, "
          "10.2.0.{}\n",
          h, h + 1, h + 3, h + 5, h + 7, h + 9);
      EXPECT_EQ(CountOf(all, line), 1u) << line;
    }
    // The summary count is for the whole notification, so it may stand in one part only; repeated
    // in each, it would read as further alerts.
    EXPECT_EQ(CountOf(all, "1000 x s\n"), 1u);
  }
}

// Each row breaks one thing, and the error has to name the place, with alerts counted from 0: a
// bad second alert is alerts[1]. The version must be the text "4", so the number 4 is refused. A
// byte 0xff is not valid UTF-8 and fails as "not JSON" before any field is looked at.
TEST(WebhookPayloadTest, RefusesWhatIsNotAVersion4Payload) {
  // A valid alert to pair with faults elsewhere in the body, so that the expected error cannot
  // come from the alert itself.
  const std::string ok_alert = WebhookAlertJson("firing", R"({"a":"b"})");
  struct Case {
    std::string body, error;
  } cases[] = {
      {"", "not JSON"},
      {"{\"version\":\"4\"", "not JSON"},
      {"[1]", "not a JSON object"},
      {R"({"status":"firing","alerts":[)" + ok_alert + "]}", "version is not \"4\""},
      {R"({"version":4,"status":"firing","alerts":[)" + ok_alert + "]}", "version is not \"4\""},
      {R"({"version":"4","status":"pending","alerts":[)" + ok_alert + "]}",
       "status is not \"firing\" or \"resolved\""},
      {R"({"version":"4","status":"firing","alerts":[]})", "alerts is not a non-empty array"},
      {R"({"version":"4","status":"firing","alerts":{}})", "alerts is not a non-empty array"},
      {R"({"version":"4","status":"firing","alerts":[1]})", "alerts[0] is not an object"},
      {R"({"version":"4","status":"firing","alerts":[{"status":"firing"}]})",
       "alerts[0].labels is missing"},
      {R"({"version":"4","status":"firing","alerts":[)" + ok_alert +
           R"(,{"status":"firing","labels":{"a":1}}]})",
       "alerts[1].labels is not an object of texts"},
      {R"({"version":"4","status":"firing","alerts":[{"status":"x","labels":{}}]})",
       "alerts[0].status is not \"firing\" or \"resolved\""},
      {R"({"version":"4","status":"firing","groupLabels":[],"alerts":[)" + ok_alert + "]}",
       "groupLabels is not an object of texts"},
      {R"({"version":"4","status":"firing","alerts":[{"status":"firing","labels":{},"annotations":{"summary":true}}]})",
       "alerts[0].annotations is not an object of texts"},
      {"{\"version\":\"4\",\"status\":\"firing\",\"alerts\":[{\"status\":\"firing\",\"labels\":{"
       "\"a\":\"\xff\"}}]}",
       "not JSON"},
  };
  for (const Case& c : cases) {
    auto n = ParseWebhookPayload(c.body);
    // Must be ASSERT: the next line reads the error, which is there only if parsing failed.
    ASSERT_FALSE(n) << c.body;
    EXPECT_EQ(n.error().Text(), c.error) << c.body;
  }
}

// The scheme name is matched without regard to case and may be followed by more than one space.
// The token must match in full and in case: one character short, one too many or a capital S all
// fail.
TEST(BearerTokenTest, MatchesOnlyTheExactTokenUnderTheBearerScheme) {
  struct Case {
    // nullopt stands for a request without the header, as distinct from a header that is present
    // but empty; neither matches.
    std::optional<std::string_view> header;
    bool match;
  } cases[] = {
      {"Bearer s3cret", true},
      {"bearer s3cret", true},
      {"BEARER  s3cret", true},
      {std::nullopt, false},
      {"", false},
      {"Bearer", false},
      {"Bearer ", false},
      {"Bearer s3cre", false},
      {"Bearer s3crett", false},
      {"Bearer S3cret", false},
      {"Basic s3cret", false},
      {"s3cret", false},
      {"Bearers3cret", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BearerTokenMatches(c.header, "s3cret"), c.match) << c.header.value_or("(none)");
  }
  EXPECT_FALSE(BearerTokenMatches("Bearer ", ""));  // no token configured matches nothing
}

// The limit is kept per reason, not per peer: the 401s come from different ports and still share
// one count, while the 404 in the same instant gets its own line.
TEST(RefusalLogTest, OneLineASecondForEachReasonThenHowManyMore) {
  testing::FakeClock clock;
  testing::LogCapture capture;
  // Advancing the clock below changes what this object logs, so it works on the same clock object
  // and the clock must outlive it. Declaring the clock first ensures that.
  RefusalLog refusals(clock);
  refusals.Note(401, "127.0.0.1:5000", "missing or wrong token");
  refusals.Note(401, "127.0.0.1:5001", "missing or wrong token");
  refusals.Note(404, "127.0.0.1:5002", "unknown path or robot", " /x");
  // At 999 ms the second is not over, so the next 401 is only counted. With the one from port 5001
  // that makes the "2 more".
  clock.Advance(std::chrono::milliseconds(999));
  refusals.Note(401, "127.0.0.1:5003", "missing or wrong token");
  // Exactly 1000 ms after the first line the next one is let through, so the limit itself already
  // counts as over.
  clock.Advance(std::chrono::milliseconds(1));
  // The newline in the peer's address has to come out as the two characters \n, so that text from
  // outside cannot break the log line. This line also reports the 2 held back and starts the count
  // anew.
  refusals.Note(401, "10.0.0.9:5004\n", "missing or wrong token");
  refusals.Note(404, "127.0.0.1:5005", "unknown path or robot", " /y");
  std::vector<std::string> msgs;
  for (const log::Record& r : capture.Records()) msgs.push_back(r.message);
  EXPECT_EQ(msgs, (std::vector<std::string>{
                      "[Relay] refused 401 from 127.0.0.1:5000: missing or wrong token",
                      "[Relay] refused 404 from 127.0.0.1:5002: unknown path or robot /x",
                      "[Relay] refused 401 from 10.0.0.9:5004\\n: missing or wrong token (2 more "
                      "since the last line)",
                      "[Relay] refused 404 from 127.0.0.1:5005: unknown path or robot /y",
                  }));
}

TEST(HeartbeatStateTest, HostsRoundTripAndARetiredHostIsGone) {
  // The quote in the second name checks that host names are escaped when written as JSON keys, and
  // its empty region checks that an empty value survives the round trip.
  KnownHosts hosts{{"10.1.0.1", {"bj", 1700000000}}, {"h\"2", {"", 5}}};
  auto back = DecodeKnownHosts(EncodeKnownHosts(hosts));
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(back->at("10.1.0.1").region, "bj");
  EXPECT_EQ(back->at("10.1.0.1").last_seen, 1700000000);
  EXPECT_EQ(back->at("h\"2").last_seen, 5);
  // Both inputs are valid JSON of the wrong shape: an array at the top, then an array where hosts
  // has to be an object. They must be refused, not read as an empty set of hosts.
  EXPECT_FALSE(DecodeKnownHosts("[1]"));
  EXPECT_FALSE(DecodeKnownHosts(R"({"hosts":[]})"));

  testing::TempDir dir;
  const std::string state = dir.path().string();
  // RetireHost is given only the directory and finds relay-hosts.json in it by name, so the file
  // has to be written under exactly that name.
  ASSERT_TRUE(WriteFileAtomically(state + "/relay-hosts.json", EncodeKnownHosts(hosts), 0640));
  ASSERT_TRUE(RetireHost(state, "10.1.0.1"));
  // Retiring a host that is already gone is an error, not a silent success, so a mistyped name is
  // noticed; the message gives the host and the file.
  Status again = RetireHost(state, "10.1.0.1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "no host 10.1.0.1 is known in " + state + "/relay-hosts.json");
  auto left = ReadSmallFile(state + "/relay-hosts.json", 1 << 20);
  // Two layers to check: the read itself may fail, and a successful read may still hold no
  // content. Both must be ruled out before **left below.
  ASSERT_TRUE(left && *left);
  auto rest = DecodeKnownHosts(**left);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 1u);
  EXPECT_TRUE(rest->contains("h\"2"));
}

// An Alertmanager's API as the watch uses it, on loopback: the heartbeats it holds, its start,
// and the alerts posted to it.
class FakeAlertmanagerApi {
 public:
  // Port 0 lets the system pick a free port, so tests can run side by side. The server starts in
  // the constructor body, when all members are already built, so a request may use them at once.
  FakeAlertmanagerApi() {
    HttpServerOptions options;
    options.max_body = 1 << 20;
    auto server = HttpServer::Start(
        "127.0.0.1:0",
        [this](const HttpRequest& r) {
          // The handler answers the server's requests while the test calls Set and TakePosts, so
          // all of them take mu_ before they touch the shared lists and the uptime.
          std::lock_guard lock(mu_);
          HttpResponse answer;
          answer.content_type = "application/json";
          if (r.method == "GET" && r.path == "/api/v2/status") {
            // In Alertmanager's status reply "uptime" is the time it started, not a duration. The
            // watch reads it to judge whether the instance has run long enough for a missing
            // heartbeat to mean something.
            answer.body = json{{"uptime", uptime_}}.dump();
          } else if (r.method == "GET" && r.path == "/api/v2/alerts") {
            json list = json::array();
            for (const std::string& h : heartbeats_) {
              list.push_back({{"labels", {{"alertname", "GatewardenHeartbeat"}, {"instance", h}}}});
            }
            answer.body = list.dump();
          } else if (r.method == "POST" && r.path == "/api/v2/alerts") {
            // Keeps each request body whole. A body is an array of alerts, which TakePosts later
            // flattens into single alerts.
            posts_.push_back(json::parse(r.body));
          } else {
            answer.status = 404;
          }
          return answer;
        },
        std::move(options));
    // A constructor has no return value to carry the error, and going on would leave server_ null
    // for url() to dereference. The exception fails the test with the reason instead.
    if (!server) throw std::runtime_error(server.error().Text());
    server_ = std::move(*server);
  }
  std::string url() const { return "http://" + server_->Addr(); }
  // The default start in the year 2000 makes the instance one that has been up for ages, so its
  // list of heartbeats counts as complete. Pass the present time to play an instance that has just
  // started.
  void Set(std::vector<std::string> heartbeats, std::string uptime = "2000-01-01T00:00:00Z") {
    std::lock_guard lock(mu_);
    heartbeats_ = std::move(heartbeats);
    uptime_ = std::move(uptime);
  }
  // The alerts posted since the last call.
  std::vector<json> TakePosts() {
    // Takes the alerts out and clears the store, so a test that calls this after each round sees
    // only that round's posts. Calling it twice in a row gives an empty second result.
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (json& p : posts_) {
      for (json& a : p) out.push_back(std::move(a));
    }
    posts_.clear();
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> heartbeats_;
  std::string uptime_ = "2000-01-01T00:00:00Z";
  std::vector<json> posts_;
  std::unique_ptr<HttpServer> server_;  // last: stops before what its handler uses
};

TEST(HeartbeatWatchTest, SilentUntilBackRememberedAcrossRestartsAndRetired) {
  testing::TempDir dir;
  FakeAlertmanagerApi am;
  const HeartbeatWatchOptions options{
      {am.url()}, std::chrono::seconds(30), std::chrono::seconds(150), dir.path().string()};
  // An end still ahead means the alert is firing; an end that has passed is how a poster tells
  // Alertmanager that it is resolved. The text comparison works because both sides are RFC 3339
  // times in UTC.
  auto ends_after_now = [](const json& a) {
    return a["endsAt"].get<std::string>() > FormatRfc3339ForTest(std::chrono::system_clock::now());
  };
  am.Set({"10.1.0.1", "10.1.0.2"});
  json first_start;
  {
    // The inner scope destroys this watch before the second one is built on the same directory, so
    // what the second knows of the hosts can only come from the saved state.
    HeartbeatWatch watch(options);
    watch.Round();
    EXPECT_TRUE(am.TakePosts().empty());
    am.Set({"10.1.0.1"});
    // Round is called by hand, so the test does not wait for the 30-second interval. The instance
    // has been up since long before the grace time, so the missing heartbeat counts at once.
    watch.Round();
    EXPECT_TRUE(watch.Silent("10.1.0.2"));
    EXPECT_FALSE(watch.Silent("10.1.0.1"));
    std::vector<json> posts = am.TakePosts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["labels"], (json{{"alertname", "GatewardenHostSilent"},
                                        {"instance", "10.1.0.2"},
                                        {"severity", "critical"}}));
    EXPECT_TRUE(posts[0]["annotations"]["summary"].get<std::string>().starts_with(
        "gatewarden on 10.1.0.2 is silent: nothing heard since "));
    EXPECT_TRUE(ends_after_now(posts[0]));
    // Kept to compare with what the restarted watch posts.
    first_start = posts[0]["startsAt"];
  }
  // A relay started again remembers the host; an instance that started lately is not asked.
  // The alert starts when the host was last heard, the same at every post (else each post would
  // read to Alertmanager as a new start).
  HeartbeatWatch watch(options);
  watch.Round();
  EXPECT_TRUE(watch.Silent("10.1.0.2"));
  {
    std::vector<json> again = am.TakePosts();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]["startsAt"], first_start);
    EXPECT_LE(first_start.get<std::string>(),
              FormatRfc3339ForTest(std::chrono::system_clock::now()));
  }
  am.Set({}, FormatRfc3339ForTest(std::chrono::system_clock::now()));
  watch.Round();
  EXPECT_FALSE(watch.Silent("10.1.0.1"));
  EXPECT_TRUE(watch.Silent("10.1.0.2"));
  EXPECT_EQ(am.TakePosts().size(), 1u);  // kept up meanwhile
  // Retired: resolved at the next look, and no longer named.
  am.Set({"10.1.0.1"});
  // Changes the state file while the watch is running. The watch must take this in at its next
  // round and not write the host back from memory.
  ASSERT_TRUE(RetireHost(dir.path().string(), "10.1.0.2"));
  watch.Round();
  EXPECT_FALSE(watch.Silent("10.1.0.2"));
  std::vector<json> posts = am.TakePosts();
  // One last post is needed with an end that is not ahead, so that Alertmanager closes the alert
  // now instead of holding it until its earlier end runs out.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["labels"]["instance"], "10.1.0.2");
  EXPECT_FALSE(ends_after_now(posts[0]));
  // The resolving post is sent once; from here on the retired host causes no more posts, even
  // though it still has no heartbeat.
  watch.Round();
  EXPECT_TRUE(am.TakePosts().empty());
}

TEST(RelayConfigTest, DecodesByTheConfigurationRulesAndFillsDefaults) {
  // Keys match whatever their case, and of two that match the later wins, so "listen" overrides
  // "Listen". null leaves the default in place, here "info", and an unknown key is ignored.
  auto c = DecodeRelayConfig(R"({"Listen":"0.0.0.0:9095","listen":"127.0.0.1:9095",
    "WEBHOOK_TOKEN":"t","log_level":null,"unknown":[1],
    "robots":{"ops":{"Access_Token":"a","secret":"s","alarm_member":["138"],"ding_max_per_minute":5},
              "dev":{"access_token":"b","secret":"s2","ding_endpoint":"https://127.0.0.1:8443"},
              "ops":{"access_token":"a2","secret":"s"}}})");
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE(CheckRelayConfig(&*c));
  EXPECT_EQ(c->listen, "127.0.0.1:9095");
  EXPECT_EQ(c->webhook_token, "t");
  EXPECT_EQ(c->log_level, "info");
  ASSERT_EQ(c->robots.size(), 2u);
  // A robot named twice keeps its first place and takes the later value.
  EXPECT_EQ(c->robots[0].name, "ops");
  EXPECT_EQ(c->robots[0].access_token, "a2");
  // The first "ops" object set a member and a limit of 5. The later object replaces it whole and
  // is not merged with it, so the list is empty and the limit is back at the default of 20.
  EXPECT_TRUE(c->robots[0].alarm_member.empty());
  EXPECT_EQ(c->robots[0].ding_max_per_minute, 20);
  EXPECT_EQ(c->robots[0].ding_endpoint, "https://oapi.dingtalk.com");
  EXPECT_EQ(c->robots[1].name, "dev");
  EXPECT_EQ(c->robots[1].ding_endpoint, "https://127.0.0.1:8443");
  // The heartbeat watch is off until given instances; its defaults.
  EXPECT_TRUE(c->alertmanager_urls.empty());
  EXPECT_EQ(c->watch_interval, 30);
  EXPECT_EQ(c->watch_grace, 150);
  EXPECT_EQ(c->state_dir, "/var/lib/gatewarden");
}

// Faults show up at two stages. The first table decodes without error and is refused by
// CheckRelayConfig for its values; the second is already refused by DecodeRelayConfig because a
// value has the wrong JSON type.
TEST(RelayConfigTest, Faults) {
  // A valid robots member without the outer braces, to be joined into a larger object. With it in
  // place, the fault under test is the only one in the row.
  const std::string robot = R"("robots":{"ops":{"access_token":"a","secret":"s"}})";
  struct Case {
    std::string json, error;
  } cases[] = {
      {"{" + robot + "}", "listen is empty"},
      {R"({"listen":"9095",)" + robot + "}", "listen \"9095\" is not host:port: no port"},
      {R"({"listen":"127.0.0.1:9095"})", "robots is empty"},
      {R"({"listen":"127.0.0.1:9095","robots":{}})", "robots is empty"},
      {R"({"listen":"127.0.0.1:9095","robots":{"a/b":{"access_token":"a","secret":"s"}}})",
       "robot name \"a/b\" must be letters, digits, '.', '_' or '-'"},
      {R"({"listen":"127.0.0.1:9095","robots":{"ops":{"secret":"s"}}})",
       "robot ops: access_token is empty"},
      {R"({"listen":"127.0.0.1:9095","robots":{"ops":{"access_token":"a"}}})",
       "robot ops: secret is empty"},
      {R"({"listen":"127.0.0.1:9095","robots":{"ops":{"access_token":"a","secret":"s","ding_endpoint":"http://example.com"}}})",
       "robot ops: ding_endpoint must use https: http://example.com"},
      {R"({"listen":"127.0.0.1:9095","alertmanager_urls":["https://am:9093"],)" + robot + "}",
       "alertmanager_urls: https://am:9093: not http://host:port"},
      {R"({"listen":"127.0.0.1:9095","alertmanager_urls":["http://am"],)" + robot + "}",
       "alertmanager_urls: http://am: not http://host:port"},
      {R"({"listen":"127.0.0.1:9095","alertmanager_urls":["http://u@am:1"],)" + robot + "}",
       "alertmanager_urls: http://u@am:1: not http://host:port"},
      {R"({"listen":"127.0.0.1:9095","watch_interval":-1,)" + robot + "}",
       "watch_interval is negative"},
  };
  for (const Case& c : cases) {
    auto config = DecodeRelayConfig(c.json);
    // Decoding has to succeed here, which pins these faults to the check; it also has to hold
    // before the result is dereferenced below.
    ASSERT_TRUE(config) << c.json;
    Status st = CheckRelayConfig(&*config);
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().Text(), c.error);
  }
  // The message names the field in its own lower-case spelling even when the input wrote
  // ALARM_MEMBER. A fraction such as 1.5 is refused for a whole-number field and not rounded.
  struct DecodeCase {
    std::string json, error;
  } decode_cases[] = {
      {R"({"listen":1})", "cannot decode number into \"listen\" of type string"},
      {R"({"robots":[]})", "cannot decode array into \"robots\" of type object of robots"},
      {R"({"robots":{"ops":1}})", "cannot decode number into \"robots\" of type robot object"},
      {R"({"robots":{"ops":{"ALARM_MEMBER":"138"}}})",
       "cannot decode string into \"alarm_member\" of type list of strings"},
      {R"({"robots":{"ops":{"ding_max_per_minute":1.5}}})",
       "number 1.5 is not a whole number for \"ding_max_per_minute\" of type int64"},
      {"[]", "cannot decode array into the configuration object"},
  };
  for (const DecodeCase& c : decode_cases) {
    auto config = DecodeRelayConfig(c.json);
    ASSERT_FALSE(config) << c.json;
    EXPECT_EQ(config.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace gw
