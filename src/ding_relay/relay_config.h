// The relay's configuration: one JSON file, read at start (and by -t), by the same rules as the
// daemon's (config/json_tree.h): keys match ignoring letter case, the later of two equal keys
// wins, null leaves the default, unknown keys are ignored (the caller may have them noted), a value
// of the wrong type fails the whole file. Robot names are matched exactly: they are the last part
// of the webhook's path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace gw {

// One robot the relay sends to, as the daemon's robot keys describe it.
struct RelayRobot {
  std::string name;                       // the member name under "robots"
  std::string access_token;               // "access_token", required
  std::string secret;                     // "secret", required
  std::vector<std::string> alarm_member;  // "alarm_member": mobiles to mention; empty: everyone
  std::string ding_endpoint;              // "ding_endpoint", default https://oapi.dingtalk.com
  std::string ding_ca_file;               // "ding_ca_file"
  int64_t ding_max_per_minute = 0;        // "ding_max_per_minute", default 20; negative: none
};

struct RelayConfig {
  std::string listen;              // "listen": host:port of the webhook, required
  std::string webhook_token;       // "webhook_token": the Bearer token every request must carry
  std::vector<RelayRobot> robots;  // "robots", in file order, at least one
  std::string log_level;           // "log_level", default "info"
  std::string log_path;            // "log_path": directory of the daily files; empty: stderr
  // "local_ip": the address named in the lost-text notice ("详见 <address> 日志"); default: the
  // host of listen, or this host's name when listen names every address.
  std::string local_ip;
  std::string region;  // "region": the log's region field; left out of the log when empty
  // The heartbeat watch (heartbeat_watch.h), off while alertmanager_urls is empty:
  std::vector<std::string> alertmanager_urls;  // "alertmanager_urls": http://host:port of each
  int64_t watch_interval = 0;  // "watch_interval": seconds between looks, default 30
  int64_t watch_grace = 0;     // "watch_grace": an instance up for less is not asked, default 150
  std::string state_dir;       // "state_dir": where the hosts seen are kept, default
                               // /var/lib/gatewarden
};

// Decodes the JSON text (no defaults, no checks). The error is the decoder's description.
// Keys that no setting has are ignored; with unknown_keys, the text of each (UnknownKeyText of
// config/config_keys.h, "robot <name>: " before one inside a robot) is appended in file order.
Result<RelayConfig> DecodeRelayConfig(std::string_view json,
                                      std::vector<std::string>* unknown_keys = nullptr);

// Fills the defaults and checks: "listen is empty", "listen <reason>", "robots is empty",
// "robot name \"<name>\" must be letters, digits, '.', '_' or '-'", "robot <name>: access_token
// is empty", "robot <name>: secret is empty", "robot <name>: ding_endpoint ..." (the daemon's
// endpoint check). The first failure rejects the whole record.
Status CheckRelayConfig(RelayConfig* config);

// Reads, decodes and checks the file: "read config file failed: ...", "decode config file
// failed: ..." or a text of CheckRelayConfig.
// unknown_keys as for DecodeRelayConfig.
Result<RelayConfig> InitRelayConfig(const std::string& path,
                                    std::vector<std::string>* unknown_keys = nullptr);

}  // namespace gw
