// The configuration record, its loading from one JSON file, its defaults and its checks.
// InitConfig is called once at start-up, which hands the values each module needs down to it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace gw {

// One GA entry: its up addresses (proxy nodes, dialled) and off addresses (named in the check).
struct GaAddrInfo {
  bool operator==(const GaAddrInfo&) const = default;
  std::string name;                   // "name"
  bool enabled = false;               // "switch": monitored only when true
  std::vector<std::string> up_addr;   // "up_addr"
  std::vector<std::string> off_addr;  // "off_addr"
};

// ga_flap_percent when the file does not set it.
inline constexpr int64_t kDefaultGaFlapPercent = 50;

struct Config {
  std::string access_token;               // "access_token"
  std::string secret;                     // "secret"
  std::vector<std::string> alarm_member;  // "alarm_member"
  int64_t sql_monitor_time = 0;           // "sql_monitor_time", minutes, default 60
  int64_t alarm_port_usage = 0;           // "alarm_port_usage", default 300
  std::string sql_conn;                   // "sql_conn"
  std::string log_level;                  // "log_level", default "info"
  std::string log_path;                   // "log_path"
  std::vector<GaAddrInfo> ga_addr;        // "ga_addr"
  int64_t ga_frequency = 0;               // "ga_frequency", seconds, default 60
  int64_t ga_alarm_time = 0;              // "ga_alarm_time", default 3
  int64_t ga_suppress_time = 0;           // "ga_suppress_time", minutes, default 10
  // "ga_parallel": the most GA probes of a pass in flight at once; default 1 (one after another),
  // at most 1024.
  int64_t ga_parallel = 0;
  // "ga_slow_ms": a healthy probe that took longer than this many milliseconds is slow;
  // ga_alarm_time slow probes in a row raise the slow alarm. 0 or less: off (the default).
  int64_t ga_slow_ms = 0;
  // "ga_flap_window": the flap rule looks at each pair's last this many probes. 0 or less: off (the
  // default).
  int64_t ga_flap_window = 0;
  // "ga_flap_percent": the share of failed probes in a full window that raises the flap alarm;
  // default 50, 1 to 100 when the window is on.
  int64_t ga_flap_percent = kDefaultGaFlapPercent;
  std::string ga_secret;      // "ga_secret"; empty: the installed default GA key (DefaultGaKey)
  std::string region;         // "region"
  std::string local_ip;       // "local_ip"
  std::string ding_endpoint;  // "ding_endpoint", default "https://oapi.dingtalk.com"
  std::string ding_ca_file;   // "ding_ca_file": PEM bundle replacing the system store

  // Alarm delivery.
  int64_t ding_max_per_minute = 0;  // "ding_max_per_minute", default 20; negative: no limit
  bool alarm_drop_notice = true;    // "alarm_drop_notice": tell the group when texts were lost
  bool ga_recovery_notice = false;  // "ga_recovery_notice": a text when an alarmed pair recovers
  // "alarm_digest": the GA alarms of one node in a pass become one text, and texts waiting in the
  // sender go out together in one message.
  bool alarm_digest = false;

  // "metrics_listen": host:port ([ipv6]:port) of the metrics endpoint; empty: none.
  std::string metrics_listen;
  // "metrics_pair_histograms": each pair's probe durations in a histogram of its own rather than
  // its node's; default false.
  bool metrics_pair_histograms = false;

  // "alertmanager_urls": base URLs (http:// or https://, host, optional port and path prefix) of
  // the Alertmanagers that get every alert; empty: none.
  std::vector<std::string> alertmanager_urls;
  // "alertmanager_ca_file": PEM bundle replacing the system store for https Alertmanagers.
  std::string alertmanager_ca_file;
  // "state_dir": where the daemon keeps its pairs' state and the maintenance mutes across
  // restarts; empty: nothing is kept.
  std::string state_dir;
};

inline constexpr int64_t kDefaultDingMaxPerMinute = 20;

inline constexpr std::string_view kDefaultDingEndpoint = "https://oapi.dingtalk.com";
// ga_parallel above this is taken as this.
inline constexpr int64_t kMaxGaParallel = 1024;

// Checks the robot endpoint's base URL as the sender will use it: an https:// URL (http:// only
// for a loopback host) with a host, an optional port, and no user information, query or fragment.
// Errors start with "ding_endpoint " and name the scheme and host at most, never the rest.
Status CheckDingEndpoint(std::string_view url);

// Reads, decodes and checks the file at path. Errors: "read config file failed: <reason naming the
// path>", "decode config file failed: <where parsing stopped, or which key has the wrong type>",
// or a text of CheckConfigAndInit.
// Keys that no setting has are ignored; with unknown_keys, the text of each (UnknownKeyText,
// "ga_addr entry <n>: " before one inside a GA entry) is appended to it in file order.
Result<Config> InitConfig(const std::string& path,
                          std::vector<std::string>* unknown_keys = nullptr);

// Decodes the JSON text into a zeroed record (alarm_drop_notice, a switch that is on unless
// turned off, starts true; ga_flap_percent starts at its default), by the rules of the
// configuration file: keys matched ignoring letter case, the later of two equal keys wins, null
// leaves the zero value, integers are whole JSON numbers within 64 bits, a value of the wrong type
// fails the whole text, unknown keys are ignored (and noted as InitConfig notes them). The error
// text is the decoder's description (without the "decode" prefix).
Result<Config> DecodeConfig(std::string_view json,
                            std::vector<std::string>* unknown_keys = nullptr);

// Fills the defaults of the key table (config/config_keys.h; ga_parallel more than kMaxGaParallel
// gives kMaxGaParallel) and checks the GA entries and the flap rule ("ga_flap_percent must be
// between 1 and 100" when ga_flap_window is on); the first failure rejects the whole record. A null
// config fails with "config is nil".
Status CheckConfigAndInit(Config* config);

// The default GA key: the content of the installed key file (one trailing line feed removed). The
// path is fixed when the program is built. Error: "default GA key: open <path>: <reason>" (or
// "read <path>" when the file opens but cannot be read).
Result<std::string> DefaultGaKey();
// The path DefaultGaKey reads.
std::string DefaultGaKeyPath();
// Sets the path DefaultGaKey reads; tests point it at a file of their own.
void SetDefaultGaKeyPath(std::string path);

}  // namespace gw
