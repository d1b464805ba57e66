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

#include "utils/addr.h"
#include "utils/fd.h"
#include "utils/url.h"

namespace gw {
namespace {

// A JSON value that keeps every member of an object in file order, duplicates included, so that
// the later of two equal keys can win by the decoding rules.
struct Node {
  enum class Type { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject };
  Type type = Type::kNull;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  std::string s;                  // string value, or the literal text of a non-integer number
  std::vector<Node> items;        // array elements, or object member values
  std::vector<std::string> keys;  // object member names, parallel to items
};

const char* TypeName(Node::Type t) {
  switch (t) {
    case Node::Type::kNull:
      return "null";
    case Node::Type::kBool:
      return "boolean";
    case Node::Type::kInt:
    case Node::Type::kUint:
    case Node::Type::kFloat:
      return "number";
    case Node::Type::kString:
      return "string";
    case Node::Type::kArray:
      return "array";
    case Node::Type::kObject:
      return "object";
  }
  return "value";
}

// Builds a Node tree from nlohmann's SAX events, without recursion, refusing deep nesting.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  static constexpr size_t kMaxDepth = 64;

  bool null() override { return Attach(Node{}); }
  bool boolean(bool v) override {
    Node n;
    n.type = Node::Type::kBool;
    n.b = v;
    return Attach(std::move(n));
  }
  bool number_integer(number_integer_t v) override {
    Node n;
    n.type = Node::Type::kInt;
    n.i = v;
    return Attach(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n;
    n.type = Node::Type::kUint;
    n.u = v;
    return Attach(std::move(n));
  }
  bool number_float(number_float_t, const string_t& text) override {
    Node n;
    n.type = Node::Type::kFloat;
    n.s = text;
    return Attach(std::move(n));
  }
  bool string(string_t& v) override {
    Node n;
    n.type = Node::Type::kString;
    n.s = std::move(v);
    return Attach(std::move(n));
  }
  bool binary(binary_t&) override { return Attach(Node{}); }
  bool start_object(std::size_t) override { return Open(Node::Type::kObject); }
  bool key(string_t& k) override {
    keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Node::Type::kArray); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  Node& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  bool Open(Node::Type t) {
    if (stack_.size() >= kMaxDepth) {
      error_ = fmt::format("nesting deeper than {} levels", kMaxDepth);
      return false;
    }
    Node n;
    n.type = t;
    stack_.push_back(std::move(n));
    return true;
  }
  bool Close() {
    Node n = std::move(stack_.back());
    stack_.pop_back();
    return Attach(std::move(n));
  }
  bool Attach(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
    } else if (stack_.back().type == Node::Type::kArray) {
      stack_.back().items.push_back(std::move(n));
    } else {
      stack_.back().keys.push_back(std::move(keys_.back()));
      stack_.back().items.push_back(std::move(n));
      keys_.pop_back();
    }
    return true;
  }

  std::vector<Node> stack_;
  std::vector<std::string> keys_;
  Node root_;
  std::string error_;
};

// Turns nlohmann's parse error into "at line L, column C: <what>", leaving out the exception id and
// the last token read, which may hold part of a secret.
std::string DescribeParseError(std::string what) {
  if (size_t p = what.find("parse error "); p != std::string::npos) {
    what.erase(0, p + std::string_view("parse error ").size());
  }
  if (size_t p = what.find("; last read:"); p != std::string::npos) what.erase(p);
  return what;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Error TypeError(std::string_view key, const Node& n, std::string_view want) {
  return Error(fmt::format("cannot decode {} into \"{}\" of type {}", TypeName(n.type), key, want));
}

Status DecodeString(std::string_view key, const Node& n, std::string* out) {
  if (n.type == Node::Type::kNull) return {};
  if (n.type != Node::Type::kString) return Fail(TypeError(key, n, "string"));
  *out = n.s;
  return {};
}

Status DecodeInt(std::string_view key, const Node& n, int64_t* out) {
  switch (n.type) {
    case Node::Type::kNull:
      return {};
    case Node::Type::kInt:
      *out = n.i;
      return {};
    case Node::Type::kUint:
      if (n.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Fail(fmt::format("number {} does not fit \"{}\" of type int64", n.u, key));
      }
      *out = static_cast<int64_t>(n.u);
      return {};
    case Node::Type::kFloat:
      return Fail(
          fmt::format("number {} is not a whole number for \"{}\" of type int64", n.s, key));
    default:
      return Fail(TypeError(key, n, "int64"));
  }
}

Status DecodeBool(std::string_view key, const Node& n, bool* out) {
  if (n.type == Node::Type::kNull) return {};
  if (n.type != Node::Type::kBool) return Fail(TypeError(key, n, "bool"));
  *out = n.b;
  return {};
}

// A list: null empties it; an array replaces it; a null element is the empty text.
Status DecodeStrings(std::string_view key, const Node& n, std::vector<std::string>* out) {
  if (n.type == Node::Type::kNull) {
    out->clear();
    return {};
  }
  if (n.type != Node::Type::kArray) return Fail(TypeError(key, n, "list of strings"));
  std::vector<std::string> values;
  values.reserve(n.items.size());
  for (const Node& item : n.items) {
    std::string v;
    if (auto st = DecodeString(key, item, &v); !st) return st;
    values.push_back(std::move(v));
  }
  *out = std::move(values);
  return {};
}

Status DecodeGaEntry(const Node& n, GaAddrInfo* out) {
  if (n.type == Node::Type::kNull) return {};
  if (n.type != Node::Type::kObject) return Fail(TypeError("ga_addr", n, "GA entry object"));
  for (size_t m = 0; m < n.keys.size(); ++m) {
    const std::string& key = n.keys[m];
    const Node& value = n.items[m];
    Status st;
    if (EqualFoldAscii(key, "name")) {
      st = DecodeString("name", value, &out->name);
    } else if (EqualFoldAscii(key, "switch")) {
      st = DecodeBool("switch", value, &out->enabled);
    } else if (EqualFoldAscii(key, "up_addr")) {
      st = DecodeStrings("up_addr", value, &out->up_addr);
    } else if (EqualFoldAscii(key, "off_addr")) {
      st = DecodeStrings("off_addr", value, &out->off_addr);
    }
    if (!st) return st;
  }
  return {};
}

Status DecodeGaEntries(const Node& n, std::vector<GaAddrInfo>* out) {
  if (n.type == Node::Type::kNull) {
    out->clear();
    return {};
  }
  if (n.type != Node::Type::kArray) return Fail(TypeError("ga_addr", n, "list of GA entries"));
  std::vector<GaAddrInfo> entries(n.items.size());
  for (size_t i = 0; i < n.items.size(); ++i) {
    if (auto st = DecodeGaEntry(n.items[i], &entries[i]); !st) return st;
  }
  *out = std::move(entries);
  return {};
}

Status DecodeMember(std::string_view key, const Node& v, Config* c) {
  struct StringKey {
    std::string_view name;
    std::string Config::*field;
  };
  static constexpr StringKey kStrings[] = {
      {"access_token", &Config::access_token},
      {"secret", &Config::secret},
      {"sql_conn", &Config::sql_conn},
      {"log_level", &Config::log_level},
      {"log_path", &Config::log_path},
      {"ga_secret", &Config::ga_secret},
      {"region", &Config::region},
      {"local_ip", &Config::local_ip},
      {"ding_endpoint", &Config::ding_endpoint},
      {"ding_ca_file", &Config::ding_ca_file},
      {"metrics_listen", &Config::metrics_listen},
      {"alertmanager_ca_file", &Config::alertmanager_ca_file},
      {"state_dir", &Config::state_dir},
  };
  struct IntKey {
    std::string_view name;
    int64_t Config::*field;
  };
  static constexpr IntKey kInts[] = {
      {"sql_monitor_time", &Config::sql_monitor_time},
      {"alarm_port_usage", &Config::alarm_port_usage},
      {"ga_frequency", &Config::ga_frequency},
      {"ga_alarm_time", &Config::ga_alarm_time},
      {"ga_suppress_time", &Config::ga_suppress_time},
      {"ga_parallel", &Config::ga_parallel},
      {"ga_slow_ms", &Config::ga_slow_ms},
      {"ga_flap_window", &Config::ga_flap_window},
      {"ga_flap_percent", &Config::ga_flap_percent},
  };
  // The alarm delivery keys.
  static constexpr IntKey kAlarmInts[] = {
      {"ding_max_per_minute", &Config::ding_max_per_minute},
  };
  struct AlarmBoolKey {
    std::string_view name;
    bool Config::*field;
  };
  static constexpr AlarmBoolKey kAlarmBools[] = {
      {"alarm_drop_notice", &Config::alarm_drop_notice},
      {"ga_recovery_notice", &Config::ga_recovery_notice},
      {"alarm_digest", &Config::alarm_digest},
  };
  for (const auto& k : kStrings) {
    if (EqualFoldAscii(key, k.name)) return DecodeString(k.name, v, &(c->*k.field));
  }
  for (const auto& k : kInts) {
    if (EqualFoldAscii(key, k.name)) return DecodeInt(k.name, v, &(c->*k.field));
  }
  for (const auto& k : kAlarmInts) {
    if (EqualFoldAscii(key, k.name)) return DecodeInt(k.name, v, &(c->*k.field));
  }
  for (const auto& k : kAlarmBools) {
    if (EqualFoldAscii(key, k.name)) return DecodeBool(k.name, v, &(c->*k.field));
  }
  if (EqualFoldAscii(key, "alarm_member"))
    return DecodeStrings("alarm_member", v, &c->alarm_member);
  if (EqualFoldAscii(key, "ga_addr")) return DecodeGaEntries(v, &c->ga_addr);
  if (EqualFoldAscii(key, "alertmanager_urls")) {
    return DecodeStrings("alertmanager_urls", v, &c->alertmanager_urls);
  }
  return {};  // unknown keys are ignored
}

std::mutex g_key_path_mu;  // guards g_key_path
std::string g_key_path = GATEWARDEN_GA_SECRET_FILE;

Result<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError(fmt::format("open {}", path)));
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(fmt::format("read {}", path)));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

// The robot endpoint is the base URL the sender uses: what it could not use is refused here, so
// that -t and start-up fail rather than every send. It carries the access token and a valid
// signature, so it must use https; plain http is accepted only for loopback hosts (tests, a local
// sink). Errors name the scheme and the host at most: a path or user information may hold secrets.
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
  TreeBuilder builder;
  bool ok = nlohmann::json::sax_parse(json.begin(), json.end(), &builder,
                                      nlohmann::json::input_format_t::json, /*strict=*/true);
  if (!ok) return Fail(DescribeParseError(builder.error()));
  Config config;
  const Node& root = builder.root();
  if (root.type == Node::Type::kNull) return config;
  if (root.type != Node::Type::kObject) {
    return Fail(fmt::format("cannot decode {} into the configuration object", TypeName(root.type)));
  }
  for (size_t m = 0; m < root.keys.size(); ++m) {
    if (auto st = DecodeMember(root.keys[m], root.items[m], &config); !st) return Fail(st.error());
  }
  return config;
}

Result<Config> InitConfig(const std::string& path) {
  auto content = ReadWholeFile(path);
  if (!content) return Fail("read config file failed: " + content.error().Text());
  auto config = DecodeConfig(*content);
  if (!config) return Fail("decode config file failed: " + config.error().Text());
  if (auto st = CheckConfigAndInit(&*config); !st) return Fail(st.error());
  return config;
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
  auto content = ReadWholeFile(path);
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
