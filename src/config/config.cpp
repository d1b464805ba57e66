#include "config/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "config/json_tree.h"
#include "utils/addr.h"
#include "utils/url.h"

namespace gw {
namespace {

using json_tree::DecodeField;
using json_tree::DecodeMembers;
using json_tree::EqualFoldAscii;
using Node = json_tree::Node;
template <typename T>
using Field = json_tree::Field<T>;

constexpr Field<GaAddrInfo> kGaEntryFields[] = {
    {"name", &GaAddrInfo::name},
    {"switch", &GaAddrInfo::enabled},
    {"up_addr", &GaAddrInfo::up_addr},
    {"off_addr", &GaAddrInfo::off_addr},
};

Status DecodeGaEntries(const Node& n, std::vector<GaAddrInfo>* out) {
  if (n.type == Node::Type::kNull) {
    out->clear();
    return {};
  }
  if (n.type != Node::Type::kArray) {
    return Fail(json_tree::TypeError("ga_addr", n, "list of GA entries"));
  }
  std::vector<GaAddrInfo> entries(n.items.size());
  for (size_t i = 0; i < n.items.size(); ++i) {
    GaAddrInfo* entry = &entries[i];
    Status st = DecodeMembers("ga_addr", n.items[i], "GA entry object",
                              [entry](std::string_view key, const Node& value) {
                                return DecodeField<GaAddrInfo>(kGaEntryFields, key, value, entry);
                              });
    if (!st) return st;
  }
  *out = std::move(entries);
  return {};
}

// The keys but ga_addr; unknown keys are ignored.
constexpr Field<Config> kConfigFields[] = {
    {"access_token", &Config::access_token},
    {"secret", &Config::secret},
    {"alarm_member", &Config::alarm_member},
    {"sql_monitor_time", &Config::sql_monitor_time},
    {"alarm_port_usage", &Config::alarm_port_usage},
    {"sql_conn", &Config::sql_conn},
    {"log_level", &Config::log_level},
    {"log_path", &Config::log_path},
    {"ga_frequency", &Config::ga_frequency},
    {"ga_alarm_time", &Config::ga_alarm_time},
    {"ga_suppress_time", &Config::ga_suppress_time},
    {"ga_parallel", &Config::ga_parallel},
    {"ga_slow_ms", &Config::ga_slow_ms},
    {"ga_flap_window", &Config::ga_flap_window},
    {"ga_flap_percent", &Config::ga_flap_percent},
    {"ga_secret", &Config::ga_secret},
    {"region", &Config::region},
    {"local_ip", &Config::local_ip},
    {"ding_endpoint", &Config::ding_endpoint},
    {"ding_ca_file", &Config::ding_ca_file},
    {"ding_max_per_minute", &Config::ding_max_per_minute},
    {"alarm_drop_notice", &Config::alarm_drop_notice},
    {"ga_recovery_notice", &Config::ga_recovery_notice},
    {"alarm_digest", &Config::alarm_digest},
    {"metrics_listen", &Config::metrics_listen},
    {"metrics_pair_histograms", &Config::metrics_pair_histograms},
    {"alertmanager_urls", &Config::alertmanager_urls},
    {"alertmanager_ca_file", &Config::alertmanager_ca_file},
    {"state_dir", &Config::state_dir},
};

Status DecodeMember(std::string_view key, const Node& v, Config* c) {
  if (EqualFoldAscii(key, "ga_addr")) return DecodeGaEntries(v, &c->ga_addr);
  return DecodeField<Config>(kConfigFields, key, v, c);
}

std::mutex g_key_path_mu;  // guards g_key_path
std::string g_key_path = GATEWARDEN_GA_SECRET_FILE;

}  // namespace

// The robot endpoint is checked here, so that -t and start-up fail rather than every send. It
// carries the access token and a valid signature, so it must use https; plain http is accepted only
// for loopback hosts (tests, a local sink). Errors name the scheme and the host at most: a path or
// user information may hold secrets.
Status CheckDingEndpoint(std::string_view url) {
  auto parsed = ParseBaseUrl(url);
  if (!parsed) return Fail("ding_endpoint " + parsed.error().Text());
  const std::string& s = parsed->scheme;
  if (s == "https") return {};
  std::string host = parsed->host;
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s == "http") {
    in_addr v4{};
    if (host == "localhost" || host == "::1" ||
        (::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127)) {
      return {};
    }
  }
  const bool v6 = host.find(':') != std::string::npos;
  return Fail(fmt::format("ding_endpoint must use https: {}://{}{}{}", s, v6 ? "[" : "",
                          parsed->host, v6 ? "]" : ""));
}

namespace {

// Each Alertmanager URL must be one the poster can use. Errors name the entry (from 1), never
// the URL: user information or a path may hold secrets.
Status CheckAlertmanagerUrls(const std::vector<std::string>& urls) {
  for (size_t i = 0; i < urls.size(); ++i) {
    auto parsed = ParseBaseUrl(urls[i]);
    if (!parsed) {
      return Fail(fmt::format("alertmanager_urls entry {} {}", i + 1, parsed.error().Text()));
    }
    if (parsed->scheme != "http" && parsed->scheme != "https") {
      return Fail(fmt::format("alertmanager_urls entry {} must use http or https", i + 1));
    }
  }
  return {};
}

}  // namespace

Result<Config> DecodeConfig(std::string_view json) {
  return json_tree::DecodeConfigText<Config>(json, DecodeMember);
}

Result<Config> InitConfig(const std::string& path) {
  return json_tree::LoadConfigFile(path, DecodeConfig, CheckConfigAndInit);
}

Status CheckConfigAndInit(Config* c) {
  if (c == nullptr) return Fail("config is nil");
  if (c->sql_monitor_time == 0) c->sql_monitor_time = 60;
  if (c->alarm_port_usage == 0) c->alarm_port_usage = 300;
  if (c->log_level.empty()) c->log_level = "info";
  if (c->ding_endpoint.empty()) c->ding_endpoint = kDefaultDingEndpoint;
  if (auto st = CheckDingEndpoint(c->ding_endpoint); !st) return st;
  if (!c->metrics_listen.empty()) {
    if (auto addr = ParseListenAddress(c->metrics_listen); !addr) {
      return Fail(fmt::format("metrics_listen {}", addr.error()));
    }
  }
  if (auto st = CheckAlertmanagerUrls(c->alertmanager_urls); !st) return st;
  for (const GaAddrInfo& ga : c->ga_addr) {
    if (ga.name.empty()) return Fail("GA Node Name is empty ");
    if (ga.up_addr.empty() || ga.off_addr.empty())
      return Fail("GA Node UpAddr or OffAddr is empty ");
    for (const std::string& up : ga.up_addr) {
      if (!CheckAddr(up)) return Fail("GA UpAddr format error: " + up);
    }
    for (const std::string& off : ga.off_addr) {
      if (!CheckAddr(off)) return Fail("GA OffAddr format error: " + off);
    }
  }
  if (c->ga_frequency == 0) c->ga_frequency = 60;
  if (c->ga_alarm_time == 0) c->ga_alarm_time = 3;
  if (c->ga_suppress_time == 0) c->ga_suppress_time = 10;
  if (c->ga_parallel <= 0) c->ga_parallel = 1;
  if (c->ga_parallel > kMaxGaParallel) c->ga_parallel = kMaxGaParallel;
  if (c->ga_flap_window > 0 && (c->ga_flap_percent < 1 || c->ga_flap_percent > 100)) {
    return Fail("ga_flap_percent must be between 1 and 100");
  }
  if (c->ding_max_per_minute == 0) c->ding_max_per_minute = kDefaultDingMaxPerMinute;
  return {};
}

Result<std::string> DefaultGaKey() {
  std::string path;
  {
    std::lock_guard lock(g_key_path_mu);
    path = g_key_path;
  }
  auto content = json_tree::ReadWholeFile(path);
  if (!content) return Fail(Wrap("default GA key", content.error()));
  std::string key = std::move(*content);
  if (!key.empty() && key.back() == '\n') key.pop_back();
  return key;
}

void SetDefaultGaKeyPath(std::string path) {
  std::lock_guard lock(g_key_path_mu);
  g_key_path = std::move(path);
}

}  // namespace gw
