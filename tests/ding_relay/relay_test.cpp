// The relay's parts from strings: the webhook payload and its text, the token check, the
// configuration rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "alarm/alarm_text.h"
#include "ding_relay/bearer_token.h"
#include "ding_relay/relay_config.h"
#include "ding_relay/webhook_payload.h"

namespace gw {
namespace {

using nlohmann::json;

// Builds one alert object for a webhook body. The labels and annotations are spliced in as raw
// JSON, so callers pass a whole object such as {"a":"b"} with its own escapes. Empty annotations
// leave the key out altogether, which is a different input from an annotations key holding null or
// {}.
std::string WebhookAlertJson(std::string_view status, std::string_view labels,
                             std::string_view annotations = "") {
  // In a fmt string a doubled brace prints one brace, so this opens the object and leaves it open.
  // The closing brace is appended last, after the optional annotations: ("firing", "{}") gives
  // {"status":"firing","labels":{}}.
  std::string a = fmt::format(R"({{"status":"{}","labels":{})", status, labels);
  if (!annotations.empty()) a += fmt::format(R"(,"annotations":{})", annotations);
  return a + "}";
}

// Wraps finished alert objects in a version "4" payload. The group status is set apart from the
// status inside each alert, and nothing here makes them agree; the mixed firing/resolved case
// relies on that.
std::string WebhookBody(std::string_view status, std::string_view group_labels,
                        std::vector<std::string> alerts, std::string_view common = "{}") {
  std::string list;
  // The comma goes before each alert except the first. An empty list marks the first one, which
  // works because every alert text holds at least its braces.
  for (const std::string& a : alerts) list += (list.empty() ? "" : ",") + a;
  // The raw literals join into one format string whose single {} slots take status, group labels,
  // common labels and alerts in that order. Doubled braces come out single, so groupKey becomes
  // "{}:{}" and commonAnnotations an empty object.
  return fmt::format(
      R"({{"version":"4","groupKey":"{{}}:{{}}","truncatedAlerts":0,"status":"{}","receiver":"ops",)"
      R"("groupLabels":{},"commonLabels":{},"commonAnnotations":{{}},"externalURL":"http://am",)"
      R"("alerts":[{}]}})",
      status, group_labels, common, list);
}

// Runs each body through ParseWebhookPayload and then NotificationText and compares the whole
// text. The number in a heading counts the alerts of that status, not the whole group: one firing
// and one resolved alert give [FIRING:1] and [RESOLVED:1], each list numbered from 1. Every \r or
// \n in a summary becomes one space, so a\nb\r\nc ends as "a b  c" with two spaces before the c.
TEST(WebhookTextTest, Table) {
  // Group labels shared by most cases. The alertname value stands alone in the heading, and the
  // other labels follow it as key=value.
  const std::string down = R"({"alertname":"GatewardenPathDown","up":"10.0.0.1:443"})";
  struct Case {
    std::string what, body, text;
  } cases[] = {
      {"firing, summaries, group labels in payload order",
       WebhookBody(
           "firing", R"({"up":"10.0.0.1:443","alertname":"GatewardenPathDown","name":"a"})",
           {WebhookAlertJson("firing", R"({"instance":"h1"})", R"({"summary":"h1: down"})"),
            WebhookAlertJson("firing", R"({"instance":"h2"})", R"({"summary":"h2: down"})")}),
       "[FIRING:2] GatewardenPathDown up=10.0.0.1:443 name=a\n1. h1: down\n2. h2: "
       "down\n请及时处理"},
      {"no summary: the labels, in order",
       WebhookBody("firing", down,
                   {WebhookAlertJson("firing", R"({"instance":"h1","job":"gatewarden"})")}),
       "[FIRING:1] GatewardenPathDown up=10.0.0.1:443\n1. instance=h1 job=gatewarden\n请及时处理"},
      {"an empty summary counts as none",
       WebhookBody("firing", down,
                   {WebhookAlertJson("firing", R"({"i":"h1"})", R"({"summary":""})")}),
       "[FIRING:1] GatewardenPathDown up=10.0.0.1:443\n1. i=h1\n请及时处理"},
      {"resolved: no closing line",
       WebhookBody("resolved", down,
                   {WebhookAlertJson("resolved", R"({"i":"h1"})", R"({"summary":"h1: down"})"),
                    WebhookAlertJson("resolved", R"({"i":"h2"})", R"({"summary":"h2: down"})")}),
       "[RESOLVED:2] GatewardenPathDown up=10.0.0.1:443\n1. h1: down\n2. h2: down"},
      {"firing group with a resolved alert",
       WebhookBody("firing", down,
                   {WebhookAlertJson("resolved", R"({"i":"h1"})", R"({"summary":"h1"})"),
                    WebhookAlertJson("firing", R"({"i":"h2"})", R"({"summary":"h2"})")}),
       "[FIRING:1] GatewardenPathDown up=10.0.0.1:443\n1. h2\n[RESOLVED:1]\n1. h1\n请及时处理"},
      {"alertname only in the common labels",
       WebhookBody("firing", R"({"up":"u"})", {WebhookAlertJson("firing", "{}")},
                   R"({"alertname":"X"})"),
       "[FIRING:1] X up=u\n1. \n请及时处理"},
      {"no alertname at all",
       WebhookBody("firing", "{}", {WebhookAlertJson("firing", R"({"a":"b"})")}),
       "[FIRING:1]\n1. a=b\n请及时处理"},
      {"line breaks inside a summary stay on its line",
       WebhookBody("firing", down,
                   {WebhookAlertJson("firing", "{}", R"({"summary":"a\nb\r\nc"})")}),
       "[FIRING:1] GatewardenPathDown up=10.0.0.1:443\n1. a b  c\n请及时处理"},
      {"groupLabels and annotations may be null",
       R"({"version":"4","status":"firing","groupLabels":null,"alerts":[{"status":"firing","labels":{"a":"b"},"annotations":null}]})",
       "[FIRING:1]\n1. a=b\n请及时处理"},
  };
  for (const Case& c : cases) {
    auto n = ParseWebhookPayload(c.body);
    // A failed parse leaves no payload to render, so this ends the test, while a wrong text below
    // is recorded and the remaining cases still run.
    ASSERT_TRUE(n) << c.what << ": " << n.error().Text();
    EXPECT_EQ(NotificationText(*n), c.text) << c.what;
  }
}

// Each summary is 47 to 50 bytes long, so the 2000 of them hold over 94,000 bytes and the list has
// to be cut. The heading must still count all 2000 alerts, and the closing line must survive the
// cut.
TEST(WebhookTextTest, ManyAlertsKeepTheFirstAndClosingLinesWithinTheLimit) {
  std::vector<std::string> alerts;
  for (int i = 0; i < 2000; ++i) {
    alerts.push_back(
        WebhookAlertJson("firing", fmt::format(R"({{"instance":"host-{}"}})", i),
                         fmt::format(R"({{"summary":"host-{} {}"}})", i, std::string(40, 'x'))));
  }
  auto n = ParseWebhookPayload(WebhookBody("firing", R"({"alertname":"A"})", alerts));
  ASSERT_TRUE(n);
  const std::string text = NotificationText(*n);
  // size() counts bytes, not characters; each Chinese character in the text takes three in UTF-8.
  EXPECT_LE(text.size(), kMaxAlarmBytes);
  EXPECT_TRUE(text.starts_with("[FIRING:2000] A\n1. host-0 ")) << text.substr(0, 80);
  EXPECT_TRUE(text.ends_with(" 条告警\n请及时处理")) << text.substr(text.size() - 80);
  // Together with the ending checked above, this pins the line that tells how many alerts were
  // left out. The number itself is not compared, because it depends on how many lines fit.
  EXPECT_NE(text.find("\n... 另有 "), std::string::npos);
}

// Each body breaks one rule, so the exact error text shows which check refused it. A numeric
// version 4 fails like a missing one, since only the string "4" counts. The \xff byte in the last
// case is not valid UTF-8, and the parser reports that as "not JSON" too.
TEST(WebhookPayloadTest, RefusesWhatIsNotAVersion4Payload) {
  // A valid alert, used where the fault lies elsewhere; placed first in the list, it also proves
  // that the error carries the index of the bad alert, as in alerts[1].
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
    ASSERT_FALSE(n) << c.body;
    EXPECT_EQ(n.error().Text(), c.error) << c.body;
  }
}

// The scheme word matches in any letter case and may be followed by more than one space, but the
// token must agree in case and length: s3cre, s3crett and S3cret all fail against s3cret.
TEST(BearerTokenTest, MatchesOnlyTheExactTokenUnderTheBearerScheme) {
  struct Case {
    // nullopt stands for a request without the header, "" for a header with no value.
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

// Keys match in any letter case, unknown keys are ignored and a null leaves the default. When a
// key comes twice the later value wins, so "listen" overrides the earlier "Listen".
TEST(RelayConfigTest, DecodesByTheConfigurationRulesAndFillsDefaults) {
  auto c = DecodeRelayConfig(R"({"Listen":"0.0.0.0:9095","listen":"127.0.0.1:9095",
    "WEBHOOK_TOKEN":"t","log_level":null,"unknown":[1],
    "robots":{"ops":{"Access_Token":"a","secret":"s","alarm_member":["138"],"ding_max_per_minute":5},
              "dev":{"access_token":"b","secret":"s2","ding_endpoint":"https://127.0.0.1:8443"},
              "ops":{"access_token":"a2","secret":"s"}}})");
  ASSERT_TRUE(c) << c.error().Text();
  // The fields are read only after both calls, so the test does not depend on which of the two
  // fills in a default.
  ASSERT_TRUE(CheckRelayConfig(&*c));
  EXPECT_EQ(c->listen, "127.0.0.1:9095");
  EXPECT_EQ(c->webhook_token, "t");
  EXPECT_EQ(c->log_level, "info");
  // Three robot entries make two robots because "ops" is given twice. The size is asserted since
  // the lines below index the list.
  ASSERT_EQ(c->robots.size(), 2u);
  // A robot named twice keeps its first place and takes the later value.
  EXPECT_EQ(c->robots[0].name, "ops");
  EXPECT_EQ(c->robots[0].access_token, "a2");
  // The second "ops" replaces the first as a whole instead of merging with it: the member 138 and
  // the limit of 5 are gone, and the defaults are back.
  EXPECT_TRUE(c->robots[0].alarm_member.empty());
  EXPECT_EQ(c->robots[0].ding_max_per_minute, 20);
  EXPECT_EQ(c->robots[0].ding_endpoint, "https://oapi.dingtalk.com");
  EXPECT_EQ(c->robots[1].name, "dev");
  EXPECT_EQ(c->robots[1].ding_endpoint, "https://127.0.0.1:8443");
}

// Two stages of refusal: the first table holds configurations that decode but fail
// CheckRelayConfig, the second those that DecodeRelayConfig itself turns down because a value has
// the wrong type.
TEST(RelayConfigTest, Faults) {
  // A complete robot, so that the listen address is the only fault in the cases that use it.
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
  };
  for (const Case& c : cases) {
    auto config = DecodeRelayConfig(c.json);
    // Missing or empty values must not stop the decoding; reporting them is left to the check that
    // follows.
    ASSERT_TRUE(config) << c.json;
    Status st = CheckRelayConfig(&*config);
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().Text(), c.error);
  }
  // These inputs may lack other required settings, as decoding fails before the check would run.
  // The message names the key in its lower-case form even when the input wrote ALARM_MEMBER, and a
  // robot that is not an object is reported under "robots", not under its own name.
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
