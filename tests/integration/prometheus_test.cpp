// The shipped Prometheus rules and Grafana dashboard against a real Prometheus that scrapes a real
// daemon: Prometheus loads the rules file (so every rule parses), and every expression of the
// rules and of the dashboard, asked of Prometheus's query API, parses and returns series.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <regex>

#include "support/daemon_harness.h"
#include "support/loopback.h"
#include "support/mysql_test_env.h"

namespace gw::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kGaKey = "ga-test-key-0123456789";

std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(GATEWARDEN_SOURCE_DIR) + "/" + relative);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An alert's expression with its comparison made to keep every series (`a > 0` becomes
// `a > bool 0`): a healthy run fires no alert, but the series each alert watches must exist.
std::string EverySeries(const std::string& expr) {
  static const std::regex comparison(" (>=|<=|==|!=|>|<) ");
  return std::regex_replace(expr, comparison, " $1 bool ", std::regex_constants::format_first_only);
}

// The dashboard's expressions with Grafana's variables given values.
std::vector<std::string> DashboardExpressions() {
  json dashboard = json::parse(ReadSource("packaging/prometheus/gatewarden-dashboard.json"));
  std::vector<std::string> out;
  for (const json& panel : dashboard.at("panels")) {
    for (const json& target : panel.at("targets")) {
      std::string e = target.at("expr");
      e = std::regex_replace(e, std::regex("\\$__rate_interval"), "30s");
      e = std::regex_replace(e, std::regex("\\$instance"), ".*");
      out.push_back(e);
    }
  }
  return out;
}

class PrometheusMariaDbTest : public ::testing::Test {
 protected:
  // The answer of the query API to one instant query: its result, or the error it gave.
  json Query(const std::string& expr) {
    httplib::Client cli("127.0.0.1", prometheus_port_);
    auto r = cli.Get("/api/v1/query", httplib::Params{{"query", expr}}, httplib::Headers{});
    if (!r) return json{{"error", "no answer"}};
    json body = json::parse(r->body, nullptr, false);
    if (body.is_discarded()) return json{{"error", r->body}};
    if (body.value("status", "") != "success") return json{{"error", body.value("error", "")}};
    return body.at("data").at("result");
  }

  TempDir dir_;
  int prometheus_port_ = 0;
};

TEST_F(PrometheusMariaDbTest, EveryRuleAndDashboardExpressionReturnsSeries) {
  // A database with a cluster over the threshold, so that the port usage series exist.
  auto env = GetMysqlEnv();
  ASSERT_TRUE(env) << MissingMysqlEnvMessage();
  auto db = TestDatabase::Create(env->root_socket, env->host, env->port);
  ASSERT_TRUE(db) << db.error().Text();
  ASSERT_TRUE((*db)->LoadPortUsageSchema());
  ASSERT_TRUE((*db)->Exec(
      "INSERT INTO spa_connector_server_cluster (cluster_id, cluster_name) VALUES (11, 'edge-a');"
      "INSERT INTO spa_connector_server_cluster_port_usage (cluster_id, tcp_port, use_status, "
      "is_deleted) SELECT 11, 10000 + seq, 'open', 0 FROM seq_1_to_6;"));

  // A healthy node and a failing one, and an Alertmanager URL where nothing listens (its posts
  // fail and are counted).
  NodeSim healthy(kGaKey);
  NodeSim failing(kGaKey, {"--mode", "code", "--code", "3", "--errmsg", "off address unreachable"});
  LoopbackSocket closed = BindLoopbackPort();
  LoopbackSocket metrics_port = BindLoopbackPort();
  const std::string metrics_addr = metrics_port.addr();
  metrics_port.fd.reset();
  json c = {{"local_ip", "10.0.0.9"},
            {"sql_conn", (*db)->Dsn()},
            {"alarm_port_usage", 5},
            {"ga_secret", kGaKey},
            {"ga_frequency", 1},
            {"ga_alarm_time", 2},
            {"metrics_listen", metrics_addr},
            {"alertmanager_urls", {"http://" + closed.addr()}},
            {"ga_addr", json::array({{{"name", "path-a"},
                                      {"switch", true},
                                      {"up_addr", {healthy.addr(), failing.addr()}},
                                      {"off_addr", {"10.0.0.1:443"}}}})}};
  Daemon d(dir_.path(), c);

  // Prometheus scrapes it every second as job "gatewarden", with the shipped rules.
  LoopbackSocket prom = BindLoopbackPort();
  prometheus_port_ = prom.port;
  prom.fd.reset();
  const std::string rules =
      std::string(GATEWARDEN_SOURCE_DIR) + "/packaging/prometheus/gatewarden-rules.yml";
  dir_.Write("prometheus.yml",
             "global:\n"
             "  scrape_interval: 1s\n"
             "  evaluation_interval: 1s\n"
             "rule_files: ['" +
                 rules +
                 "']\n"
                 "scrape_configs:\n"
                 "  - job_name: gatewarden\n"
                 "    static_configs:\n"
                 "      - targets: ['" +
                 metrics_addr + "']\n");
  Child prometheus({"prometheus", "--config.file=" + (dir_.path() / "prometheus.yml").string(),
                    "--storage.tsdb.path=" + (dir_.path() / "tsdb").string(),
                    "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port_),
                    "--log.level=warn"});

  // Every rule of the file loaded: the rules API lists them with their expressions.
  json groups;
  ASSERT_TRUE(Eventually(
      [&] {
        httplib::Client cli("127.0.0.1", prometheus_port_);
        auto r = cli.Get("/api/v1/rules");
        if (!r || r->status != 200) return false;
        groups = json::parse(r->body, nullptr, false);
        return !groups.is_discarded() && groups["data"]["groups"].size() == 2;
      },
      30s))
      << prometheus.Err();
  std::vector<std::pair<std::string, std::string>> expressions;  // what, expression
  for (const json& g : groups["data"]["groups"]) {
    for (const json& rule : g["rules"]) {
      const std::string query = rule["query"];
      const bool alert = rule["type"] == "alerting";
      expressions.emplace_back(rule.value("name", ""), alert ? EverySeries(query) : query);
    }
  }
  EXPECT_EQ(expressions.size(), 11u) << groups.dump();
  for (const std::string& e : DashboardExpressions()) expressions.emplace_back("dashboard", e);

  // Rates need two scrapes, the failing pair its first failures, the port usage check its first
  // run (four seconds after the start) and the recording rules one evaluation after that: each
  // expression is asked until it returns series.
  for (const auto& [what, expr] : expressions) {
    json last;
    EXPECT_TRUE(Eventually(
        [&] {
          last = Query(expr);
          return last.is_array() && !last.empty();
        },
        30s))
        << what << ": " << expr << "\n -> " << last.dump() << "\n"
        << d.Tail();
  }
  // The rules as Prometheus evaluated them: no rule in error.
  httplib::Client cli("127.0.0.1", prometheus_port_);
  auto r = cli.Get("/api/v1/rules");
  ASSERT_TRUE(r);
  for (const json& g : json::parse(r->body)["data"]["groups"]) {
    for (const json& rule : g["rules"]) {
      EXPECT_EQ(rule.value("health", ""), "ok") << rule.dump();
    }
  }
  // The daemon's own alert fires in Prometheus too: the failing pair, at ga_alarm_time.
  EXPECT_TRUE(Eventually(
      [&] {
        json a = Query("ALERTS{alertname=\"GatewardenPathDown\",up=\"" + failing.addr() + "\"}");
        return a.is_array() && a.size() == 1;
      },
      20s));
}

}  // namespace
}  // namespace gw::testing
