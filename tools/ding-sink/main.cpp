// ding-sink: a local stand-in for the DingTalk robot endpoint, for operators, demos and tests.
//
// It accepts POST /robot/send over HTTPS (or plain HTTP without --cert), checks each request's
// signature against --secret, prints one readable block per message on standard output and
// answers like the robot, throttling included when asked. Several connections at once, several
// requests per connection. The access token is never printed.
#include <fmt/format.h>
#include <httplib.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/flags.h"
#include "log/json.h"
#include "utils/addr.h"

namespace gw {
namespace {

constexpr size_t kMaxBody = 1024 * 1024;
constexpr int64_t kMaxClockSkewMs = 60 * 60 * 1000;
constexpr std::chrono::seconds kIdleLimit{60};
constexpr size_t kMaxRequestsPerConnection = 100000;
constexpr std::chrono::seconds kRateWindow{60};
constexpr int64_t kBadSignatureErrcode = 310000;
constexpr int64_t kThrottledErrcode = 130101;
// The robot's own limit, named in its refusal when --max-per-minute does not set another.
constexpr int64_t kRobotPerMinute = 20;

constexpr std::string_view kUsageHead =
    "usage: ding-sink --listen HOST:PORT [--cert CERT.pem --key KEY.pem] [--secret SECRET]\n"
    "                 [--errcode N] [--errmsg TEXT] [--status N] [--delay-ms N] [--garbage]\n"
    "                 [--throttle-first N] [--max-per-minute N] [--fail-first N]\n"
    "                 [--fail-status N] [--record FILE]\n"
    "\n"
    "A local DingTalk robot endpoint: accepts POST /robot/send over HTTPS (plain HTTP without\n"
    "--cert), checks the signature with --secret and the timestamp (within an hour), prints each\n"
    "message with the number of requests of the last 60 seconds and the answer, and answers\n"
    "{\"errcode\":0,\"errmsg\":\"ok\"}. A bad signature is answered with errcode 310000; a\n"
    "throttled request (--throttle-first, --max-per-minute) with errcode 130101, as the robot\n"
    "does; the first --fail-first requests get --fail-status (default 502) and a gateway's\n"
    "error page instead, as a robot behind a failing gateway does. Options take one dash or\n"
    "two.\n"
    "\n"
    "options:\n";

struct Options {
  std::string listen, cert, key, secret, record;
  int64_t errcode = 0;
  std::string errmsg;
  int64_t status = 200;
  int64_t delay_ms = 0;
  bool garbage = false;
  int64_t throttle_first = 0;
  int64_t max_per_minute = 0;
  int64_t fail_first = 0;
  int64_t fail_status = 502;
};

[[noreturn]] void Die(std::string_view msg) {
  fmt::print(stderr, "ding-sink: {}\n", msg);
  std::exit(2);
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  FlagSet flags("ding-sink");
  flags.String("listen", &o.listen, "", "address to listen on, HOST:PORT (port 0: a free port)");
  flags.String("cert", &o.cert, "", "PEM certificate chain: serve HTTPS (with -key)");
  flags.String("key", &o.key, "", "PEM private key of the certificate");
  flags.String("secret", &o.secret, "", "the robot secret to check signatures with");
  flags.Int("errcode", &o.errcode, 0, "errcode to answer");
  flags.String("errmsg", &o.errmsg, "ok", "errmsg to answer");
  flags.Int("status", &o.status, 200, "HTTP status to answer, 100 to 599");
  flags.Int("delay-ms", &o.delay_ms, 0, "wait this long before answering");
  flags.Bool("garbage", &o.garbage, false, "answer with a body that is not JSON");
  flags.Int("throttle-first", &o.throttle_first, 0,
            "answer the first N requests with errcode 130101");
  flags.Int("max-per-minute", &o.max_per_minute, 0,
            "answer errcode 130101 to a request beyond N in the 60 s up to it (0: no limit)");
  flags.Int("fail-first", &o.fail_first, 0,
            "answer the first N requests with --fail-status and an error page");
  flags.Int("fail-status", &o.fail_status, 502, "HTTP status of --fail-first, 100 to 599");
  flags.String("record", &o.record, "",
               "append every request (request line, headers, body) to FILE");
  flags.SetUsageText(std::string(kUsageHead), "");

  std::vector<std::string> args(argv + 1, argv + argc);
  std::string err;
  switch (flags.Parse(args, &err)) {
    case FlagSet::Outcome::kHelp:
      fmt::print("{}", err);
      std::exit(0);
    case FlagSet::Outcome::kError:
      fmt::print(stderr, "ding-sink: {}", err);
      std::exit(2);
    case FlagSet::Outcome::kOk:
      break;
  }
  if (!flags.Args().empty()) {
    Die(fmt::format("unknown argument {:?}\n{}", flags.Args().front(), flags.Usage()));
  }
  if (o.listen.empty()) Die(fmt::format("--listen is required\n{}", flags.Usage()));
  if (o.cert.empty() != o.key.empty()) Die("--cert and --key go together");
  if (o.status < 100 || o.status > 599 || o.fail_status < 100 || o.fail_status > 599) {
    Die("--status and --fail-status must be between 100 and 599");
  }
  if (o.delay_ms < 0 || o.throttle_first < 0 || o.max_per_minute < 0 || o.fail_first < 0) {
    Die("--delay-ms, --throttle-first, --max-per-minute and --fail-first take no negative number");
  }
  return o;
}

std::string OpensslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::string> QueryValue(const httplib::Request& req, const std::string& key) {
  if (!req.has_param(key)) return std::nullopt;
  return req.get_param_value(key);
}

// The robot's signature, computed here from its description rather than taken from the daemon,
// so that a fault in the daemon's signing shows.
std::string ExpectedSign(const std::string& secret, const std::string& timestamp) {
  std::string msg = timestamp + "\n" + secret;
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t mac_len = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
                reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, sizeof mac,
                &mac_len) == nullptr) {
    return "";
  }
  std::string b64(4 * ((mac_len + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), mac, static_cast<int>(mac_len));
  b64.resize(static_cast<size_t>(n));
  return b64;
}

std::string SignatureVerdict(const Options& o, const httplib::Request& req) {
  auto sign = QueryValue(req, "sign");
  auto ts = QueryValue(req, "timestamp");
  if (o.secret.empty()) return "not checked (no --secret given)";
  if (!sign || !ts) return "BAD: sign or timestamp missing";
  auto ts_ms = ParseInt(*ts);
  if (!ts_ms) return "BAD: timestamp is not a number";
  int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::string want = ExpectedSign(o.secret, *ts);
  if (want.size() != sign->size() || CRYPTO_memcmp(want.data(), sign->data(), want.size()) != 0) {
    return "BAD: signature does not match the secret";
  }
  if (std::llabs(now_ms - *ts_ms) > kMaxClockSkewMs) {
    return fmt::format("BAD: timestamp is {} s away from now", (now_ms - *ts_ms) / 1000);
  }
  return "ok";
}

std::string LocalTimeNow() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  return fmt::format("{}.{:03d}", buf, ms.count());
}

// The message part of the readable block: type, mentions and the text, one line of it per line.
std::string DescribeBody(const std::string& body) {
  std::string out;
  try {
    auto j = nlohmann::json::parse(body);
    std::string mentions;
    if (j.contains("at") && j["at"].is_object()) {
      const auto& at = j["at"];
      if (at.contains("atMobiles") && at["atMobiles"].is_array()) {
        for (const auto& m : at["atMobiles"]) {
          mentions += " @" + (m.is_string() ? m.get<std::string>() : m.dump());
        }
      }
      if (at.value("isAtAll", false)) mentions += " @all";
    }
    out += fmt::format("msgtype:      {}\n", j.value("msgtype", std::string("(none)")));
    out += fmt::format("mentions:    {}\n", mentions.empty() ? " (nobody)" : mentions);
    std::string content = "(none)";
    if (j.contains("text") && j["text"].is_object() && j["text"].contains("content") &&
        j["text"]["content"].is_string()) {
      content = j["text"]["content"].get<std::string>();
    }
    out += "content:\n";
    size_t start = 0;
    for (;;) {
      size_t nl = content.find('\n', start);
      out += "    " + content.substr(start, nl == std::string::npos ? nl : nl - start) + "\n";
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  } catch (const nlohmann::json::exception& e) {
    out += fmt::format("body is not JSON: {}\n", e.what());
  }
  return out;
}

std::string RobotBody(int64_t errcode, std::string_view errmsg) {
  std::string body = fmt::format(R"({{"errcode":{},"errmsg":)", errcode);
  AppendJsonString(&body, errmsg);
  return body + "}";
}

// The request as it came, near enough for reading: the request line, the headers (in the order
// the server keeps them) and the body.
std::string RawRequest(const httplib::Request& req) {
  std::string out = fmt::format("{} {} {}\r\n", req.method, req.target, req.version);
  for (const auto& [name, value] : req.headers) {
    // The server files the peer's and its own address among the headers; they were not sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    out += fmt::format("{}: {}\r\n", name, value);
  }
  return out + "\r\n" + req.body;
}

class Sink {
 public:
  explicit Sink(const Options& o) : o_(o) {}

  void Robot(const httplib::Request& req, httplib::Response& res) {
    const std::string verdict = SignatureVerdict(o_, req);
    std::string body;
    int64_t status = o_.status;
    {
      std::lock_guard lock(mu_);
      Record(req);
      const uint64_t n = ++count_;
      const auto now = std::chrono::steady_clock::now();
      arrivals_.push_back(now);
      while (arrivals_.front() <= now - kRateWindow) arrivals_.pop_front();
      const auto in_window = static_cast<int64_t>(arrivals_.size());
      const bool over_rate = o_.max_per_minute > 0 && in_window > o_.max_per_minute;
      const bool throttled = static_cast<int64_t>(n) <= o_.throttle_first || over_rate;

      if (static_cast<int64_t>(n) <= o_.fail_first) {
        status = o_.fail_status;
        body = fmt::format("<html><body>{} error from the gateway</body></html>", status);
      } else if (o_.garbage) {
        body = "<html><body>this is not JSON</body></html>";
      } else if (verdict.starts_with("BAD")) {
        // Like the robot, a request that fails the signature check is refused.
        body = RobotBody(kBadSignatureErrcode, verdict);
      } else if (throttled) {
        const int64_t limit = o_.max_per_minute > 0 ? o_.max_per_minute : kRobotPerMinute;
        body = RobotBody(kThrottledErrcode,
                         fmt::format("send too fast, exceed {} times per minute", limit));
      } else {
        body = RobotBody(o_.errcode, o_.errmsg);
      }

      auto token = QueryValue(req, "access_token");
      std::string block = fmt::format("=== message {} at {}\n", n, LocalTimeNow());
      block += fmt::format("access token: {}\n", token && !token->empty() ? "present" : "MISSING");
      block += fmt::format("signature:    {}\n", verdict);
      block += fmt::format(
          "rate:         {} in the last 60 s{}\n", in_window,
          o_.max_per_minute > 0 ? fmt::format(" (limit {})", o_.max_per_minute) : std::string());
      block += fmt::format("answer:       {} {}\n", status, body);
      block += DescribeBody(req.body) + "\n";
      std::fwrite(block.data(), 1, block.size(), stdout);
      std::fflush(stdout);
    }
    if (o_.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o_.delay_ms));
    res.status = static_cast<int>(status);
    res.set_content(body, "application/json;charset=utf-8");
  }

  // Every answer of 400 or more that the robot handler did not write: requests for other paths
  // and requests the server could not read.
  httplib::Server::HandlerResponse Error(const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (res.status == 404) {
      {
        std::lock_guard lock(mu_);
        Record(req);
      }
      fmt::print(stderr, "ding-sink: {} {}: not a robot request\n", req.method, req.path);
      res.set_content(RobotBody(404, "not found"), "application/json;charset=utf-8");
    } else {
      fmt::print(stderr, "ding-sink: bad request: answered {}\n", res.status);
      res.set_content(RobotBody(res.status, "bad request"), "application/json;charset=utf-8");
    }
    return httplib::Server::HandlerResponse::Handled;
  }

 private:
  // Appends the request to the record file. Holds mu_.
  void Record(const httplib::Request& req) {
    if (!o_.record.empty()) {
      std::ofstream(o_.record, std::ios::binary | std::ios::app) << RawRequest(req);
    }
  }

  const Options& o_;
  std::mutex mu_;  // guards standard output, the record file, the count and the arrivals
  uint64_t count_ = 0;
  std::deque<std::chrono::steady_clock::time_point> arrivals_;  // of the last 60 s
};

// Each connection on a thread of its own, so that a kept-alive connection of one sender does not
// hold up another (the server's default is a fixed pool).
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { std::thread(std::move(fn)).detach(); }
  void shutdown() override {}
};

void LogTlsAlert(const SSL* ssl, int where, int ret) {
  if ((where & SSL_CB_ALERT) == 0 || std::string_view(SSL_alert_type_string(ret)) != "F") return;
  fmt::print(stderr, "ding-sink: TLS {}: {} alert {}\n",
             SSL_in_init(ssl) ? "handshake failed" : "connection failed",
             (where & SSL_CB_READ) ? "received" : "sent", SSL_alert_desc_string_long(ret));
}

std::unique_ptr<httplib::Server> NewServer(const Options& o) {
  if (o.cert.empty()) return std::make_unique<httplib::Server>();
  std::string why;
  auto server = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
    SSL_CTX_set_info_callback(&ctx, LogTlsAlert);
    if (SSL_CTX_use_certificate_chain_file(&ctx, o.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(&ctx, o.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(&ctx) != 1) {
      why = OpensslError();
      return false;
    }
    return true;
  });
  if (!server->is_valid()) Die(fmt::format("cannot load certificate and key: {}", why));
  return server;
}

std::string SocketAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  ::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
                NI_NUMERICHOST | NI_NUMERICSERV);
  return ss.ss_family == AF_INET6 ? fmt::format("[{}]:{}", host, serv)
                                  : fmt::format("{}:{}", host, serv);
}

int Main(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);

  Result<Endpoint> listen = ParseEndpoint(o.listen);
  if (!listen) Die("--listen wants HOST:PORT");
  const std::string host = listen->host.empty() ? "0.0.0.0" : listen->host;
  const uint16_t port = listen->port;

  std::unique_ptr<httplib::Server> server = NewServer(o);
  Sink sink(o);
  server->new_task_queue = [] { return new ThreadPerConnection; };
  server->set_keep_alive_max_count(kMaxRequestsPerConnection)
      .set_keep_alive_timeout(kIdleLimit.count())
      .set_read_timeout(kIdleLimit)
      .set_write_timeout(kIdleLimit)
      .set_payload_max_length(kMaxBody)
      .set_error_handler(httplib::Server::HandlerWithResponse(
          [&](const httplib::Request& req, httplib::Response& res) {
            return sink.Error(req, res);
          }));
  server->Post("/robot/send",
               [&](const httplib::Request& req, httplib::Response& res) { sink.Robot(req, res); });
  // The listening socket passes through here before it is bound; the one kept is the last.
  int listen_fd = -1;
  server->set_socket_options([&](int fd) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    listen_fd = fd;
  });
  const bool bound = port == 0 ? server->bind_to_any_port(host) > 0
                               : server->bind_to_port(host, static_cast<int>(port));
  if (!bound) Die(fmt::format("cannot listen on {}: {}", o.listen, std::strerror(errno)));
  fmt::print("ding-sink listening on {}://{}{}\n\n", o.cert.empty() ? "http" : "https",
             SocketAddress(listen_fd),
             o.secret.empty() ? " (signatures not checked: no --secret)" : "");
  std::fflush(stdout);
  server->listen_after_bind();
  return 1;
}

}  // namespace
}  // namespace gw

int main(int argc, char** argv) { return gw::Main(argc, argv); }
