#include "config/config.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace gw {
namespace {

using testing::TempDir;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDefaultGaKeyPath(dir_.Write("ga_secret", "default-ga-key-1234567\n"));
  }
  void TearDown() override { SetDefaultGaKeyPath(GATEWARDEN_GA_SECRET_FILE); }
  Result<Config> Load(std::string_view json) { return InitConfig(dir_.Write("config.json", json)); }
  TempDir dir_;
};

TEST_F(ConfigTest, EmptyObjectAndNullGiveDefaults) {
  for (const char* text : {"{}", "null", " \n{ } \n"}) {
    auto c = Load(text);
    ASSERT_TRUE(c) << text << ": " << c.error().Text();
    EXPECT_EQ(c->sql_monitor_time, 60);
    EXPECT_EQ(c->alarm_port_usage, 300);
    EXPECT_EQ(c->log_level, "info");
    EXPECT_EQ(c->ga_frequency, 60);
    EXPECT_EQ(c->ga_alarm_time, 3);
    EXPECT_EQ(c->ga_suppress_time, 10);
    EXPECT_EQ(c->ga_secret, "");  // the default key is read where it is needed
    EXPECT_EQ(c->ding_endpoint, "https://oapi.dingtalk.com");
    EXPECT_TRUE(c->sql_conn.empty());
    EXPECT_TRUE(c->ga_addr.empty());
    EXPECT_TRUE(c->access_token.empty());
  }
}

// The configuration never reads the default key file: it stands whatever the file's state, and
// the key is read only where it is needed (the GA monitor's cipher).
TEST_F(ConfigTest, DefaultKeyFileIsReadOnlyWhenAsked) {
  const std::string absent = (dir_.path() / "absent").string();
  const std::string directory = dir_.path().string();
  const struct {
    std::string key_path;
    std::string want_error;  // empty: no error
    const char* want_key;
  } cases[] = {
      {absent, "default GA key: open " + absent + ": No such file or directory", ""},
      {directory, "default GA key: read " + directory + ": Is a directory", ""},
      {dir_.Write("empty", ""), "", ""},  // the cipher refuses an empty key later
      {dir_.Write("two", "k\n\n"), "", "k\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key_path);
    SetDefaultGaKeyPath(c.key_path);
    auto config = Load("{}");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->ga_secret, "");
    auto key = DefaultGaKey();
    if (c.want_error.empty()) {
      ASSERT_TRUE(key) << key.error().Text();
      EXPECT_EQ(*key, c.want_key);
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().Text(), c.want_error);
    }
  }
}

TEST_F(ConfigTest, EveryKeyDecodes) {
  auto c = Load(R"({
    "access_token": "tok", "secret": "sec", "alarm_member": ["138", "139"],
    "sql_monitor_time": -5, "alarm_port_usage": 7, "sql_conn": "u@tcp(h)/db",
    "log_level": "debug", "log_path": "/tmp/x", "ga_frequency": -1, "ga_alarm_time": 2,
    "ga_suppress_time": 9223372036854775807, "ga_secret": "k", "region": "r1", "local_ip": "x",
    "ding_endpoint": "https://127.0.0.1:9", "ding_ca_file": "/ca.pem", "unknown": {"a": [1]},
    "ga_addr": [{"name": "n", "switch": true, "up_addr": ["a:1", "b:2"], "off_addr": ["c:3"]},
                {"name": "m", "up_addr": ["d:4"], "off_addr": ["e:5"]}]
  })");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->access_token, "tok");
  EXPECT_EQ(c->secret, "sec");
  EXPECT_EQ(c->alarm_member, (std::vector<std::string>{"138", "139"}));
  EXPECT_EQ(c->sql_monitor_time, -5);  // negatives stay as written
  EXPECT_EQ(c->alarm_port_usage, 7);
  EXPECT_EQ(c->sql_conn, "u@tcp(h)/db");
  EXPECT_EQ(c->log_level, "debug");
  EXPECT_EQ(c->log_path, "/tmp/x");
  EXPECT_EQ(c->ga_frequency, -1);
  EXPECT_EQ(c->ga_alarm_time, 2);
  EXPECT_EQ(c->ga_suppress_time, INT64_MAX);
  EXPECT_EQ(c->ga_secret, "k");
  EXPECT_EQ(c->region, "r1");
  EXPECT_EQ(c->local_ip, "x");
  EXPECT_EQ(c->ding_endpoint, "https://127.0.0.1:9");
  EXPECT_EQ(c->ding_ca_file, "/ca.pem");
  ASSERT_EQ(c->ga_addr.size(), 2u);
  EXPECT_EQ(c->ga_addr[0].name, "n");
  EXPECT_TRUE(c->ga_addr[0].enabled);
  EXPECT_EQ(c->ga_addr[0].up_addr, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(c->ga_addr[0].off_addr, (std::vector<std::string>{"c:3"}));
  EXPECT_FALSE(c->ga_addr[1].enabled);  // absent switch means off
}

// Unknown keys change nothing but are noted, in file order, with where they stand.
TEST_F(ConfigTest, UnknownKeysAreNotedAndIgnored) {
  const char* text = R"({"ga_frequncy": 5, "Ga_Frequency": 7, "zzz": {"deep": 1},
    "ga_addr": [{"name": "n", "swich": true, "up_addr": ["a:1"], "off_addr": ["b:2"]},
                {"name": "m", "up_addr": ["c:3"], "off_addr": ["d:4"], "off_adr": []}]})";
  std::vector<std::string> unknown;
  auto c = InitConfig(dir_.Write("config.json", text), &unknown);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->ga_frequency, 7);
  EXPECT_FALSE(c->ga_addr[0].enabled);
  EXPECT_EQ(unknown, (std::vector<std::string>{
                         R"(unknown key "ga_frequncy" (did you mean "ga_frequency"?))",
                         R"(unknown key "zzz")",
                         R"(ga_addr entry 1: unknown key "swich" (did you mean "switch"?))",
                         R"(ga_addr entry 2: unknown key "off_adr" (did you mean "off_addr"?))",
                     }));
  EXPECT_TRUE(Load(text));  // without a list to fill, the same file loads as it always did
}

TEST_F(ConfigTest, LetterCaseDuplicatesAndNull) {
  auto c = Load(R"({"Secret": "a", "SECRET": "b", "Access_Token": "t", "access_token": "u",
                    "region": "r", "region": null, "ga_frequency": 5, "GA_FREQUENCY": null,
                    "alarm_member": ["x"], "alarm_member": null,
                    "ga_addr": [{"NAME": "n", "Up_Addr": ["a:1"], "off_addr": ["b:2"], "name": "m"}]})");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->secret, "b");  // the later of two equal keys wins
  EXPECT_EQ(c->access_token, "u");
  EXPECT_EQ(c->region, "r");  // null leaves the value as it was
  EXPECT_EQ(c->ga_frequency, 5);
  EXPECT_TRUE(c->alarm_member.empty());  // null empties a list
  ASSERT_EQ(c->ga_addr.size(), 1u);
  EXPECT_EQ(c->ga_addr[0].name, "m");
}

// The alarm delivery keys: defaults, 0 taking the default rate, negatives kept, null leaving the
// default, and a wrong type failing the file.
TEST_F(ConfigTest, AlarmDeliveryKeys) {
  struct Case {
    const char* json;
    int64_t max_per_minute;
    bool drop_notice;
    bool recovery_notice;
    bool digest;
  };
  const Case cases[] = {
      {"{}", 20, true, false, false},
      {R"({"ding_max_per_minute": 0})", 20, true, false, false},
      {R"({"ding_max_per_minute": 3, "alarm_drop_notice": false, "ga_recovery_notice": true,
           "alarm_digest": true})",
       3, false, true, true},
      {R"({"DING_MAX_PER_MINUTE": -1, "Alarm_Drop_Notice": null, "ga_recovery_notice": null,
           "ALARM_DIGEST": null})",
       -1, true, false, false},
  };
  for (const auto& c : cases) {
    auto cfg = Load(c.json);
    ASSERT_TRUE(cfg) << c.json << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->ding_max_per_minute, c.max_per_minute) << c.json;
    EXPECT_EQ(cfg->alarm_drop_notice, c.drop_notice) << c.json;
    EXPECT_EQ(cfg->ga_recovery_notice, c.recovery_notice) << c.json;
    EXPECT_EQ(cfg->alarm_digest, c.digest) << c.json;
  }
  for (const char* bad : {R"({"alarm_drop_notice": "yes"})", R"({"ding_max_per_minute": 1.5})",
                          R"({"ga_recovery_notice": 1})", R"({"alarm_digest": "true"})"}) {
    EXPECT_FALSE(Load(bad)) << bad;
  }
}

// The slow and flap keys: off by default, negatives kept (and off), the flap percent checked only
// when the window is on, and a wrong type failing the file like any integer key.
TEST_F(ConfigTest, SlowAndFlapKeys) {
  struct Case {
    const char* json;
    int64_t slow_ms, window, percent;
  };
  const Case cases[] = {
      {"{}", 0, 0, 50},
      {R"({"ga_slow_ms": 150, "ga_flap_window": 6})", 150, 6, 50},
      {R"({"GA_Slow_Ms": -1, "ga_flap_window": -6, "ga_flap_percent": 0})", -1, -6, 0},
      {R"({"ga_flap_window": 0, "ga_flap_percent": 101})", 0, 0, 101},
      {R"({"ga_flap_window": 10, "ga_flap_percent": 1})", 0, 10, 1},
      {R"({"ga_flap_window": 10, "ga_flap_percent": 100})", 0, 10, 100},
      {R"({"ga_flap_window": 10, "ga_flap_percent": null})", 0, 10, 50},
  };
  for (const auto& c : cases) {
    auto cfg = Load(c.json);
    ASSERT_TRUE(cfg) << c.json << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->ga_slow_ms, c.slow_ms) << c.json;
    EXPECT_EQ(cfg->ga_flap_window, c.window) << c.json;
    EXPECT_EQ(cfg->ga_flap_percent, c.percent) << c.json;
  }
  for (const char* bad : {R"({"ga_flap_window": 6, "ga_flap_percent": 0})",
                          R"({"ga_flap_window": 1, "ga_flap_percent": 101})",
                          R"({"ga_flap_window": 6, "ga_flap_percent": -50})"}) {
    auto cfg = Load(bad);
    ASSERT_FALSE(cfg) << bad;
    EXPECT_EQ(cfg.error().Text(), "ga_flap_percent must be between 1 and 100") << bad;
  }
  for (const auto& [bad, key] : {std::pair{R"({"ga_slow_ms": "150"})", "ga_slow_ms"},
                                 std::pair{R"({"ga_flap_window": 6.5})", "ga_flap_window"},
                                 std::pair{R"({"ga_flap_percent": true})", "ga_flap_percent"}}) {
    auto cfg = Load(bad);
    ASSERT_FALSE(cfg) << bad;
    EXPECT_TRUE(cfg.error().Text().starts_with("decode config file failed: ")) << bad;
    EXPECT_NE(cfg.error().Text().find(std::string("\"") + key + "\""), std::string::npos)
        << cfg.error().Text();
  }
}

TEST_F(ConfigTest, DecodeFailures) {
  struct Case {
    const char* json;
    const char* contains;
  } cases[] = {
      {"", "decode config file failed: "},
      {"{} {}", "decode config file failed: "},
      {"{\"a\":1,}", "decode config file failed: "},
      {"[]", "decode config file failed: cannot decode array"},
      {"{\"sql_monitor_time\": \"60\"}", "\"sql_monitor_time\""},
      {"{\"sql_monitor_time\": 1.0}", "\"sql_monitor_time\""},
      {"{\"sql_monitor_time\": 1e3}", "\"sql_monitor_time\""},
      {"{\"ga_frequency\": 9223372036854775808}", "\"ga_frequency\""},
      {"{\"ga_frequency\": -9223372036854775809}", "\"ga_frequency\""},
      {"{\"secret\": 5}", "\"secret\""},
      {"{\"alarm_member\": \"138\"}", "\"alarm_member\""},
      {"{\"alarm_member\": [1]}", "\"alarm_member\""},
      {"{\"ga_addr\": [{\"switch\": \"true\"}]}", "\"switch\""},
      {"{\"ga_addr\": [5]}", "cannot decode number into \"ga_addr\" of type GA entry object"},
      {"{\"ga_addr\": {}}", "cannot decode object into \"ga_addr\" of type list of GA entries"},
      {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[", "nesting"},
  };
  for (const auto& c : cases) {
    auto r = Load(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_TRUE(r.error().Text().starts_with("decode config file failed: ")) << r.error().Text();
    EXPECT_NE(r.error().Text().find(c.contains), std::string::npos)
        << c.json << " -> " << r.error().Text();
  }
}

TEST_F(ConfigTest, DecodeErrorsNeverQuoteValues) {
  // A syntax fault inside a secret must not put the secret into the error text.
  auto r = Load(R"({"secret": "s3cr3t-value)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().find("s3cr3t"), std::string::npos) << r.error().Text();
  EXPECT_NE(r.error().Text().find("line 1"), std::string::npos) << r.error().Text();
}

TEST_F(ConfigTest, ReadFailureNamesThePath) {
  auto missing = InitConfig((dir_.path() / "nope.json").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("read config file failed: "))
      << missing.error().Text();
  EXPECT_NE(missing.error().Text().find("nope.json"), std::string::npos);
  EXPECT_NE(missing.error().Text().find("No such file or directory"), std::string::npos);

  auto dir = InitConfig(dir_.path().string());
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().Text().find(dir_.path().string()), std::string::npos) << dir.error().Text();
  EXPECT_NE(dir.error().Text().find("Is a directory"), std::string::npos) << dir.error().Text();
}

TEST_F(ConfigTest, GaEntryChecks) {
  struct Case {
    const char* ga_addr;
    const char* error;
  } cases[] = {
      {R"([{"switch": false, "up_addr": ["a:1"], "off_addr": ["b:2"]}])", "GA Node Name is empty "},
      {R"([{"name": "n", "off_addr": ["b:2"]}])", "GA Node UpAddr or OffAddr is empty "},
      {R"([{"name": "n", "up_addr": ["a:1"], "off_addr": []}])",
       "GA Node UpAddr or OffAddr is empty "},
      {R"([{"name": "n", "up_addr": ["a:1", "a:0"], "off_addr": ["b:x"]}])",
       "GA UpAddr format error: a:0"},
      {R"([{"name": "n", "up_addr": ["a:1 "], "off_addr": ["b:2"]}])",
       "GA UpAddr format error: a:1 "},
      {R"([{"name": "n", "up_addr": ["a:1"], "off_addr": ["b:2", "[::1]:80"]}])",
       "GA OffAddr format error: [::1]:80"},
      // The first failing entry decides; the second is not examined.
      {R"([{"name": "", "up_addr": []}, {"name": "m", "up_addr": ["bad"], "off_addr": ["b:2"]}])",
       "GA Node Name is empty "},
  };
  for (const auto& c : cases) {
    auto r = Load(std::string(R"({"ga_frequency": 0, "ga_addr": )") + c.ga_addr + "}");
    ASSERT_FALSE(r) << c.ga_addr;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

// The robot endpoint must use https, except on loopback hosts, and be a base URL the sender can
// use; the error shows neither path, query nor user information, which may hold the token.
TEST_F(ConfigTest, DingEndpointMustUseHttpsOffLoopback) {
  const struct {
    const char* endpoint;
    const char* error;  // null: accepted
  } cases[] = {
      {"https://oapi.dingtalk.com", nullptr},
      {"HTTPS://10.0.0.1:8443/robot", nullptr},
      {"http://127.0.0.1:8080", nullptr},
      {"http://127.200.3.4", nullptr},
      {"http://localhost:9", nullptr},
      {"http://[::1]:9/x", nullptr},
      {"http://oapi.dingtalk.com/robot/send",
       "ding_endpoint must use https: http://oapi.dingtalk.com"},
      // What the sender could not use is refused here too, never quoting the URL.
      {"https://user:SECRET@oapi.dingtalk.com", "ding_endpoint must not hold user information"},
      {"https://SECRET@10.0.0.1:443/robot", "ding_endpoint must not hold user information"},
      {"http://user:SECRET@127.0.0.1:80/p", "ding_endpoint must not hold user information"},
      {"https://oapi.dingtalk.com/robot/send?access_token=SECRET",
       "ding_endpoint must not hold a query or fragment"},
      {"https://oapi.dingtalk.com#SECRET", "ding_endpoint must not hold a query or fragment"},
      {"https://oapi.dingtalk.com:0", "ding_endpoint has a bad port"},
      {"https:///robot", "ding_endpoint has no host"},
      {"http://128.0.0.1", "ding_endpoint must use https: http://128.0.0.1"},
      {"http://localhost.example.com",
       "ding_endpoint must use https: http://localhost.example.com"},
      {"http://[::2]:80", "ding_endpoint must use https: http://[::2]"},
      {"ftp://127.0.0.1", "ding_endpoint must use https: ftp://127.0.0.1"},
      {"oapi.dingtalk.com", "ding_endpoint must use https: ://oapi.dingtalk.com"},
  };
  for (const auto& c : cases) {
    auto r = Load(fmt::format(R"({{"ding_endpoint": "{}"}})", c.endpoint));
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.endpoint << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.endpoint;
      EXPECT_EQ(r.error().Text(), c.error);
      EXPECT_EQ(r.error().Text().find("SECRET"), std::string::npos) << r.error().Text();
    }
  }
}

// Alertmanager URLs: http or https, a host, an optional port and path prefix; each refusal names
// the entry and never quotes the URL (user information or a path may hold a secret).
TEST_F(ConfigTest, AlertmanagerUrlsAreCheckedEntryByEntry) {
  const struct {
    const char* urls;   // the JSON list
    const char* error;  // null: accepted
  } cases[] = {
      {R"([])", nullptr},
      {R"(["http://10.0.0.1:9093", "https://am.example:9443/alertmanager/", "HTTP://[::1]:9093"])",
       nullptr},
      {R"(["http://am.example"])", nullptr},
      {R"(["http://10.0.0.1:9093", "http://user:SECRET@10.0.0.2:9093"])",
       "alertmanager_urls entry 2 must not hold user information"},
      {R"(["https://SECRET@am.example/p"])",
       "alertmanager_urls entry 1 must not hold user information"},
      {R"(["http://am.example:9093/?t=SECRET"])",
       "alertmanager_urls entry 1 must not hold a query or fragment"},
      {R"(["am.example:9093"])", "alertmanager_urls entry 1 must use http or https"},
      {R"(["ftp://am.example"])", "alertmanager_urls entry 1 must use http or https"},
      {R"(["http://am.example:99999"])", "alertmanager_urls entry 1 has a bad port"},
      {R"([""])", "alertmanager_urls entry 1 has no host"},
  };
  for (const auto& c : cases) {
    auto r = Load(
        fmt::format(R"({{"alertmanager_urls": {}, "Alertmanager_CA_File": "/ca.pem"}})", c.urls));
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.urls << ": " << r.error().Text();
      EXPECT_EQ(r->alertmanager_ca_file, "/ca.pem");
    } else {
      ASSERT_FALSE(r) << c.urls;
      EXPECT_EQ(r.error().Text(), c.error);
      EXPECT_EQ(r.error().Text().find("SECRET"), std::string::npos) << r.error().Text();
    }
  }
  auto r = Load(R"({"alertmanager_urls": ["http://a:1", "http://b:2"]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->alertmanager_urls, (std::vector<std::string>{"http://a:1", "http://b:2"}));
  EXPECT_FALSE(Load(R"({"alertmanager_urls": "http://a:1"})")) << "a list, not a text";
}

TEST_F(ConfigTest, GaDefaultsOnlyAfterEveryEntryPassed) {
  Config c;
  c.ga_addr.push_back(GaAddrInfo{"", false, {"a:1"}, {"b:2"}});
  ASSERT_FALSE(CheckConfigAndInit(&c));
  EXPECT_EQ(c.sql_monitor_time, 60);  // filled before the entries are examined
  EXPECT_EQ(c.ga_frequency, 0);       // not reached
  EXPECT_EQ(c.ga_secret, "");
  EXPECT_EQ(CheckConfigAndInit(nullptr).error().Text(), "config is nil");
}

}  // namespace
}  // namespace gw
