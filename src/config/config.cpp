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

#include "config/config_keys.h"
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

// unknown: where the texts of unknown keys go; null: they are ignored unsaid.
Status DecodeGaEntries(const Node& n, std::vector<GaAddrInfo>* out,
                       std::vector<std::string>* unknown) {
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
    Status st = DecodeMembers(
        "ga_addr", n.items[i], "GA entry object", [&](std::string_view key, const Node& value) {
          if (!json_tree::HasField<GaAddrInfo>(kGaEntryFields, key)) {
            if (unknown != nullptr) {
              unknown->push_back(fmt::format("ga_addr entry {}: {}", i + 1,
                                             UnknownKeyText(key, GaEntryKeyNames())));
            }
            return Status{};
          }
          return DecodeField<GaAddrInfo>(kGaEntryFields, key, value, entry);
        });
    if (!st) return st;
  }
  *out = std::move(entries);
  return {};
}

// The key's row of the table decodes the value; a key of no row is unknown.
Status DecodeMember(std::string_view key, const Node& v, Config* c,
                    std::vector<std::string>* unknown) {
  for (const ConfigKey& k : ConfigKeys()) {
    if (!EqualFoldAscii(key, k.name)) continue;
    return std::visit(
        [&](auto member) -> Status {
          auto* field = &(c->*member);
          if constexpr (std::is_same_v<std::decay_t<decltype(*field)>, std::vector<GaAddrInfo>>) {
            return DecodeGaEntries(v, field, unknown);
          } else {
            return json_tree::DecodeValue(k.name, v, field);
          }
        },
        k.member);
  }
  if (unknown != nullptr) unknown->push_back(UnknownKeyText(key, ConfigKeyNames()));
  return {};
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

Result<Config> DecodeConfig(std::string_view json, std::vector<std::string>* unknown_keys) {
  return json_tree::DecodeConfigText<Config>(
      json, [unknown_keys](std::string_view key, const Node& v, Config* c) {
        return DecodeMember(key, v, c, unknown_keys);
      });
}

Result<Config> InitConfig(const std::string& path, std::vector<std::string>* unknown_keys) {
  return json_tree::LoadConfigFile(
      path, [unknown_keys](std::string_view json) { return DecodeConfig(json, unknown_keys); },
      CheckConfigAndInit);
}

Status CheckConfigAndInit(Config* c) {
  if (c == nullptr) return Fail("config is nil");
  ApplyKeyDefaults(c, false);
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
  ApplyKeyDefaults(c, true);
  if (c->ga_parallel > kMaxGaParallel) c->ga_parallel = kMaxGaParallel;
  if (c->ga_flap_window > 0 && (c->ga_flap_percent < 1 || c->ga_flap_percent > 100)) {
    return Fail("ga_flap_percent must be between 1 and 100");
  }
  return {};
}

Result<std::string> DefaultGaKey() {
  const std::string path = DefaultGaKeyPath();
  auto content = json_tree::ReadWholeFile(path);
  if (!content) return Fail(Wrap("default GA key", content.error()));
  std::string key = std::move(*content);
  if (!key.empty() && key.back() == '\n') key.pop_back();
  return key;
}

std::string DefaultGaKeyPath() {
  std::lock_guard lock(g_key_path_mu);
  return g_key_path;
}

void SetDefaultGaKeyPath(std::string path) {
  std::lock_guard lock(g_key_path_mu);
  g_key_path = std::move(path);
}

}  // namespace gw
