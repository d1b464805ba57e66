#include "ding_relay/relay_config.h"

#include <fmt/format.h>

#include <algorithm>

#include "config/config.h"
#include "config/config_keys.h"
#include "config/json_tree.h"
#include "ding_relay/heartbeat_watch.h"
#include "utils/addr.h"
#include "utils/printable.h"

namespace gw {
namespace {

using json_tree::DecodeField;
using json_tree::DecodeMembers;
using json_tree::EqualFoldAscii;
using json_tree::Node;
template <typename T>
using Field = json_tree::Field<T>;

constexpr Field<RelayRobot> kRobotFields[] = {
    {"access_token", &RelayRobot::access_token},
    {"secret", &RelayRobot::secret},
    {"alarm_member", &RelayRobot::alarm_member},
    {"ding_endpoint", &RelayRobot::ding_endpoint},
    {"ding_ca_file", &RelayRobot::ding_ca_file},
    {"ding_max_per_minute", &RelayRobot::ding_max_per_minute},
};

// unknown: where the texts of unknown keys go; null: they are ignored unsaid.
Status DecodeRobot(const Node& n, RelayRobot* r, std::vector<std::string>* unknown) {
  return DecodeMembers("robots", n, "robot object", [&](std::string_view key, const Node& v) {
    if (!json_tree::HasField<RelayRobot>(kRobotFields, key)) {
      if (unknown != nullptr) {
        std::string where;
        AppendPrintable(&where, r->name);
        unknown->push_back(
            fmt::format("robot {}: {}", where,
                        UnknownKeyText(key, json_tree::FieldNames<RelayRobot>(kRobotFields))));
      }
      return Status{};
    }
    return DecodeField<RelayRobot>(kRobotFields, key, v, r);
  });
}

// The robots object: one member per robot; a name given twice keeps its first place and takes the
// later value, as a key given twice does.
Status DecodeRobots(const Node& n, std::vector<RelayRobot>* out,
                    std::vector<std::string>* unknown) {
  if (n.type == Node::Type::kNull) {
    out->clear();
    return {};
  }
  if (n.type != Node::Type::kObject) {
    return Fail(json_tree::TypeError("robots", n, "object of robots"));
  }
  std::vector<RelayRobot> robots;
  for (size_t m = 0; m < n.keys.size(); ++m) {
    RelayRobot r;
    r.name = n.keys[m];
    if (auto st = DecodeRobot(n.items[m], &r, unknown); !st) return st;
    auto same = std::ranges::find(robots, r.name, &RelayRobot::name);
    if (same != robots.end()) {
      *same = std::move(r);
    } else {
      robots.push_back(std::move(r));
    }
  }
  *out = std::move(robots);
  return {};
}

// The keys but robots.
constexpr Field<RelayConfig> kRelayFields[] = {
    {"listen", &RelayConfig::listen},
    {"webhook_token", &RelayConfig::webhook_token},
    {"log_level", &RelayConfig::log_level},
    {"log_path", &RelayConfig::log_path},
    {"local_ip", &RelayConfig::local_ip},
    {"region", &RelayConfig::region},
    {"alertmanager_urls", &RelayConfig::alertmanager_urls},
    {"watch_interval", &RelayConfig::watch_interval},
    {"watch_grace", &RelayConfig::watch_grace},
    {"state_dir", &RelayConfig::state_dir},
};

Status DecodeRelayMember(std::string_view key, const Node& v, RelayConfig* c,
                         std::vector<std::string>* unknown) {
  if (EqualFoldAscii(key, "robots")) return DecodeRobots(v, &c->robots, unknown);
  if (!json_tree::HasField<RelayConfig>(kRelayFields, key)) {
    if (unknown != nullptr) {
      std::vector<std::string_view> known = json_tree::FieldNames<RelayConfig>(kRelayFields);
      known.push_back("robots");
      unknown->push_back(UnknownKeyText(key, known));
    }
    return {};
  }
  return DecodeField<RelayConfig>(kRelayFields, key, v, c);
}

bool IsRobotName(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

}  // namespace

Result<RelayConfig> DecodeRelayConfig(std::string_view json,
                                      std::vector<std::string>* unknown_keys) {
  return json_tree::DecodeConfigText<RelayConfig>(
      json, [unknown_keys](std::string_view key, const Node& v, RelayConfig* c) {
        return DecodeRelayMember(key, v, c, unknown_keys);
      });
}

Status CheckRelayConfig(RelayConfig* c) {
  if (c->listen.empty()) return Fail("listen is empty");
  if (auto addr = ParseListenAddress(c->listen); !addr) {
    return Fail(fmt::format("listen {}", addr.error()));
  }
  if (c->robots.empty()) return Fail("robots is empty");
  for (RelayRobot& r : c->robots) {
    if (!IsRobotName(r.name)) {
      std::string quoted;
      AppendPrintable(&quoted, r.name, '"');
      return Fail(
          fmt::format("robot name \"{}\" must be letters, digits, '.', '_' or '-'", quoted));
    }
    if (r.access_token.empty()) return Fail(fmt::format("robot {}: access_token is empty", r.name));
    if (r.secret.empty()) return Fail(fmt::format("robot {}: secret is empty", r.name));
    if (r.ding_endpoint.empty()) r.ding_endpoint = kDefaultDingEndpoint;
    if (auto st = CheckDingEndpoint(r.ding_endpoint); !st) {
      return Fail(fmt::format("robot {}: {}", r.name, st.error()));
    }
    if (r.ding_max_per_minute == 0) r.ding_max_per_minute = kDefaultDingMaxPerMinute;
  }
  if (c->log_level.empty()) c->log_level = "info";
  for (const std::string& url : c->alertmanager_urls) {
    if (auto st = CheckWatchUrl(url); !st)
      return Fail(fmt::format("alertmanager_urls: {}", st.error()));
  }
  if (c->watch_interval < 0) return Fail("watch_interval is negative");
  if (c->watch_grace < 0) return Fail("watch_grace is negative");
  if (c->watch_interval == 0) c->watch_interval = 30;
  if (c->watch_grace == 0) c->watch_grace = 150;
  if (c->state_dir.empty()) c->state_dir = "/var/lib/gatewarden";
  return {};
}

Result<RelayConfig> InitRelayConfig(const std::string& path,
                                    std::vector<std::string>* unknown_keys) {
  return json_tree::LoadConfigFile(
      path, [unknown_keys](std::string_view json) { return DecodeRelayConfig(json, unknown_keys); },
      CheckRelayConfig);
}

}  // namespace gw
