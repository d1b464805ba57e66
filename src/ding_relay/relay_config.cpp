#include "ding_relay/relay_config.h"

#include <fmt/format.h>

#include <algorithm>

#include "config/config.h"
#include "config/json_tree.h"
#include "utils/addr.h"
#include "utils/printable.h"

namespace gw {
namespace {

using json_tree::DecodeInt;
using json_tree::DecodeString;
using json_tree::DecodeStrings;
using json_tree::EqualFoldAscii;
using json_tree::Node;
using json_tree::TypeError;
using json_tree::TypeName;

Status DecodeRobot(const Node& n, RelayRobot* r) {
  if (n.type == Node::Type::kNull) return {};
  if (n.type != Node::Type::kObject) return Fail(TypeError("robots", n, "robot object"));
  for (size_t m = 0; m < n.keys.size(); ++m) {
    const std::string& key = n.keys[m];
    const Node& v = n.items[m];
    Status st;
    if (EqualFoldAscii(key, "access_token")) {
      st = DecodeString("access_token", v, &r->access_token);
    } else if (EqualFoldAscii(key, "secret")) {
      st = DecodeString("secret", v, &r->secret);
    } else if (EqualFoldAscii(key, "alarm_member")) {
      st = DecodeStrings("alarm_member", v, &r->alarm_member);
    } else if (EqualFoldAscii(key, "ding_endpoint")) {
      st = DecodeString("ding_endpoint", v, &r->ding_endpoint);
    } else if (EqualFoldAscii(key, "ding_ca_file")) {
      st = DecodeString("ding_ca_file", v, &r->ding_ca_file);
    } else if (EqualFoldAscii(key, "ding_max_per_minute")) {
      st = DecodeInt("ding_max_per_minute", v, &r->ding_max_per_minute);
    }
    if (!st) return st;
  }
  return {};
}

// The robots object: one member per robot; a name given twice keeps its first place and takes the
// later value, as a key given twice does.
Status DecodeRobots(const Node& n, std::vector<RelayRobot>* out) {
  if (n.type == Node::Type::kNull) {
    out->clear();
    return {};
  }
  if (n.type != Node::Type::kObject) return Fail(TypeError("robots", n, "object of robots"));
  std::vector<RelayRobot> robots;
  for (size_t m = 0; m < n.keys.size(); ++m) {
    RelayRobot r;
    r.name = n.keys[m];
    if (auto st = DecodeRobot(n.items[m], &r); !st) return st;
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

bool IsRobotName(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

}  // namespace

Result<RelayConfig> DecodeRelayConfig(std::string_view json) {
  auto tree = json_tree::Parse(json);
  if (!tree) return Fail(tree.error());
  RelayConfig c;
  const Node& root = *tree;
  if (root.type == Node::Type::kNull) return c;
  if (root.type != Node::Type::kObject) {
    return Fail(fmt::format("cannot decode {} into the configuration object", TypeName(root.type)));
  }
  for (size_t m = 0; m < root.keys.size(); ++m) {
    const std::string& key = root.keys[m];
    const Node& v = root.items[m];
    Status st;
    if (EqualFoldAscii(key, "listen")) {
      st = DecodeString("listen", v, &c.listen);
    } else if (EqualFoldAscii(key, "webhook_token")) {
      st = DecodeString("webhook_token", v, &c.webhook_token);
    } else if (EqualFoldAscii(key, "robots")) {
      st = DecodeRobots(v, &c.robots);
    } else if (EqualFoldAscii(key, "log_level")) {
      st = DecodeString("log_level", v, &c.log_level);
    } else if (EqualFoldAscii(key, "log_path")) {
      st = DecodeString("log_path", v, &c.log_path);
    } else if (EqualFoldAscii(key, "local_ip")) {
      st = DecodeString("local_ip", v, &c.local_ip);
    }
    if (!st) return Fail(st.error());
  }
  return c;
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
  return {};
}

Result<RelayConfig> InitRelayConfig(const std::string& path) {
  auto content = json_tree::ReadWholeFile(path);
  if (!content) return Fail("read config file failed: " + content.error().Text());
  auto config = DecodeRelayConfig(*content);
  if (!config) return Fail("decode config file failed: " + config.error().Text());
  if (auto st = CheckRelayConfig(&*config); !st) return Fail(st.error());
  return config;
}

}  // namespace gw
