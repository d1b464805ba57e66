// ding-sink: a local stand-in for the DingTalk robot endpoint, for operators, demos and tests.
//
// It accepts POST /robot/send over HTTPS (or plain HTTP without --cert), checks each request's
// signature against --secret, prints one readable block per message on standard output and
// answers like the robot. Several connections at once, several requests per connection. The
// access token is never printed.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/json.h"

namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 1024 * 1024;
constexpr int64_t kMaxClockSkewMs = 60 * 60 * 1000;

constexpr std::string_view kUsage =
    "usage: ding-sink --listen HOST:PORT [--cert CERT.pem --key KEY.pem] [--secret SECRET]\n"
    "                 [--errcode N] [--errmsg TEXT] [--status N] [--delay-ms N] [--garbage]\n"
    "                 [--record FILE]\n"
    "\n"
    "A local DingTalk robot endpoint: accepts POST /robot/send over HTTPS (plain HTTP without\n"
    "--cert), checks the signature with --secret and the timestamp (within an hour), prints each\n"
    "message and answers {\"errcode\":0,\"errmsg\":\"ok\"}.\n"
    "  --listen HOST:PORT  address to listen on; port 0 picks a free port (printed at start)\n"
    "  --cert, --key       PEM certificate chain and private key: serve HTTPS\n"
    "  --secret SECRET     the robot secret to check signatures with (none: not checked)\n"
    "  --errcode N         errcode to answer (default 0)\n"
    "  --errmsg TEXT       errmsg to answer (default \"ok\")\n"
    "  --status N          HTTP status to answer (default 200)\n"
    "  --delay-ms N        wait this long before answering\n"
    "  --garbage           answer 200 with a body that is not JSON\n"
    "  --record FILE       append every raw request (request line, headers, body) to FILE\n";

struct Options {
  std::string listen;
  std::string cert, key, secret, record;
  int64_t errcode = 0;
  std::string errmsg = "ok";
  int status = 200;
  int64_t delay_ms = 0;
  bool garbage = false;
};

[[noreturn]] void Die(std::string_view msg) {
  fmt::print(stderr, "ding-sink: {}\n", msg);
  std::exit(2);
}

std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  try {
    size_t used = 0;
    int64_t v = std::stoll(std::string(s), &used);
    if (used != s.size()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die(fmt::format("{} needs a value\n{}", a, kUsage));
      return argv[++i];
    };
    auto number = [&]() -> int64_t {
      std::string v = value();
      auto n = ParseInt(v);
      if (!n) Die(fmt::format("{} needs a number, got {:?}", a, v));
      return *n;
    };
    if (a == "--listen") {
      o.listen = value();
    } else if (a == "--cert") {
      o.cert = value();
    } else if (a == "--key") {
      o.key = value();
    } else if (a == "--secret") {
      o.secret = value();
    } else if (a == "--errcode") {
      o.errcode = number();
    } else if (a == "--errmsg") {
      o.errmsg = value();
    } else if (a == "--status") {
      o.status = static_cast<int>(number());
      if (o.status < 100 || o.status > 599) Die("--status must be between 100 and 599");
    } else if (a == "--delay-ms") {
      o.delay_ms = number();
    } else if (a == "--garbage") {
      o.garbage = true;
    } else if (a == "--record") {
      o.record = value();
    } else if (a == "--help" || a == "-h") {
      fmt::print("{}", kUsage);
      std::exit(0);
    } else {
      Die(fmt::format("unknown argument {:?}\n{}", a, kUsage));
    }
  }
  if (o.listen.empty()) Die(fmt::format("--listen is required\n{}", kUsage));
  if (o.cert.empty() != o.key.empty()) Die("--cert and --key go together");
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

// One accepted connection, TLS or plain.
class Conn {
 public:
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Bytes read, 0 at the end of the stream or on an error.
  size_t Read(char* buf, size_t n) {
    if (ssl_) {
      int r = SSL_read(ssl_, buf, static_cast<int>(n));
      return r > 0 ? static_cast<size_t>(r) : 0;
    }
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r < 0 && errno == EINTR) continue;
      return r > 0 ? static_cast<size_t>(r) : 0;
    }
  }
  bool WriteAll(std::string_view s) {
    while (!s.empty()) {
      ssize_t r;
      if (ssl_) {
        int w = SSL_write(ssl_, s.data(), static_cast<int>(s.size()));
        r = w > 0 ? w : -1;
      } else {
        r = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
      }
      if (r <= 0) return false;
      s.remove_prefix(static_cast<size_t>(r));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

struct Request {
  std::string head, body;
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return v;
      }
    }
    return "";
  }
};

enum class ReadOutcome { kOk, kClosed, kBad };

// Reads one request from the connection; `buf` keeps bytes that arrived after it.
ReadOutcome ReadRequest(Conn& c, std::string& buf, Request* req, std::string* why) {
  char chunk[16 * 1024];
  size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead) {
      *why = "request head too long";
      return ReadOutcome::kBad;
    }
    size_t n = c.Read(chunk, sizeof chunk);
    if (n == 0) return ReadOutcome::kClosed;
    buf.append(chunk, n);
  }
  req->head = buf.substr(0, head_end + 4);
  std::string_view rest = std::string_view(req->head).substr(0, head_end);
  size_t eol = rest.find("\r\n");
  std::string_view line = rest.substr(0, eol);
  size_t s1 = line.find(' '), s2 = line.rfind(' ');
  if (s1 == std::string_view::npos || s2 == s1) {
    *why = "malformed request line";
    return ReadOutcome::kBad;
  }
  req->method = line.substr(0, s1);
  req->target = line.substr(s1 + 1, s2 - s1 - 1);
  req->version = line.substr(s2 + 1);
  while (eol != std::string_view::npos) {
    rest.remove_prefix(eol + 2);
    eol = rest.find("\r\n");
    std::string_view h = rest.substr(0, eol);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view v = h.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    req->headers.emplace_back(h.substr(0, colon), v);
  }
  if (!req->Header("Transfer-Encoding").empty()) {
    *why = "chunked bodies are not supported";
    return ReadOutcome::kBad;
  }
  std::string cl = req->Header("Content-Length");
  auto length = cl.empty() ? std::optional<int64_t>(0) : ParseInt(cl);
  if (!length || *length < 0 || static_cast<size_t>(*length) > kMaxBody) {
    *why = "bad or too large Content-Length";
    return ReadOutcome::kBad;
  }
  size_t total = head_end + 4 + static_cast<size_t>(*length);
  while (buf.size() < total) {
    size_t n = c.Read(chunk, sizeof chunk);
    if (n == 0) return ReadOutcome::kClosed;
    buf.append(chunk, n);
  }
  req->body = buf.substr(head_end + 4, static_cast<size_t>(*length));
  buf.erase(0, total);
  return ReadOutcome::kOk;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    size_t eq = kv.find('=');
    if (QueryUnescape(kv.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? "" : QueryUnescape(kv.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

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

std::string SignatureVerdict(const Options& o, std::string_view query) {
  auto sign = QueryValue(query, "sign");
  auto ts = QueryValue(query, "timestamp");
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

// The readable block for one message, given the signature verdict.
std::string Describe(const Request& req, std::string_view query, std::string_view verdict,
                     uint64_t n) {
  std::string out = fmt::format("=== message {} at {}\n", n, LocalTimeNow());
  auto token = QueryValue(query, "access_token");
  out += fmt::format("access token: {}\n", token && !token->empty() ? "present" : "MISSING");
  out += fmt::format("signature:    {}\n", verdict);
  try {
    auto j = nlohmann::json::parse(req.body);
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
  out += "\n";
  return out;
}

std::string Response(int status, std::string_view reason, std::string_view body, bool close) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json;charset=utf-8\r\nContent-Length: "
      "{}\r\nConnection: {}\r\n\r\n{}",
      status, reason, body.size(), close ? "close" : "keep-alive", body);
}

std::string Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Guards standard output, the record file and the message count: connections are served on
// threads of their own.
std::mutex gOutputMu;
uint64_t gCount = 0;

void Serve(const Options& o, Conn& c) {
  std::string buf;
  for (;;) {
    Request req;
    std::string why;
    switch (ReadRequest(c, buf, &req, &why)) {
      case ReadOutcome::kClosed:
        return;
      case ReadOutcome::kBad:
        fmt::print(stderr, "ding-sink: bad request: {}\n", why);
        c.WriteAll(Response(400, "Bad Request", R"({"errcode":400,"errmsg":"bad request"})", true));
        return;
      case ReadOutcome::kOk:
        break;
    }
    if (!o.record.empty()) {
      std::lock_guard lock(gOutputMu);
      std::ofstream(o.record, std::ios::binary | std::ios::app) << req.head << req.body;
    }
    bool close = req.version != "HTTP/1.1" || req.Header("Connection") == "close";
    std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
    if (req.method != "POST" || path != "/robot/send") {
      fmt::print(stderr, "ding-sink: {} {}: not a robot request\n", req.method, path);
      if (!c.WriteAll(Response(404, "Not Found", R"({"errcode":404,"errmsg":"not found"})", close)))
        return;
      if (close) return;
      continue;
    }
    size_t q = req.target.find('?');
    std::string_view query =
        q == std::string::npos ? "" : std::string_view(req.target).substr(q + 1);
    std::string verdict = SignatureVerdict(o, query);
    {
      std::lock_guard lock(gOutputMu);
      std::string block = Describe(req, query, verdict, ++gCount);
      std::fwrite(block.data(), 1, block.size(), stdout);
      std::fflush(stdout);
    }

    if (o.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.delay_ms));
    std::string body;
    if (o.garbage) {
      body = "<html><body>this is not JSON</body></html>";
    } else {
      // Like the robot, a request that fails the signature check is refused with errcode 310000.
      bool refused = verdict.starts_with("BAD");
      body = fmt::format(R"({{"errcode":{},"errmsg":)", refused ? 310000 : o.errcode);
      gw::AppendJsonString(&body, refused ? std::string_view(verdict) : o.errmsg);
      body += "}";
    }
    if (!c.WriteAll(Response(o.status, Reason(o.status), body, close)) || close) return;
  }
}

int Listen(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) Die("--listen wants HOST:PORT");
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
      rc != 0) {
    Die(fmt::format("cannot resolve {}: {}", addr, gai_strerror(rc)));
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
    Die(fmt::format("cannot listen on {}: {}", addr, std::strerror(errno)));
  }
  ::freeaddrinfo(res);
  return fd;
}

std::string LocalAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  ::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
                NI_NUMERICHOST | NI_NUMERICSERV);
  return ss.ss_family == AF_INET6 ? fmt::format("[{}]:{}", host, serv)
                                  : fmt::format("{}:{}", host, serv);
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseArgs(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);

  SSL_CTX* ctx = nullptr;
  if (!o.cert.empty()) {
    ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, o.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, o.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      Die(fmt::format("cannot load certificate and key: {}", OpensslError()));
    }
  }
  int lfd = Listen(o.listen);
  fmt::print("ding-sink listening on {}://{}{}\n\n", ctx ? "https" : "http", LocalAddress(lfd),
             o.secret.empty() ? " (signatures not checked: no --secret)" : "");
  std::fflush(stdout);

  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // A client that goes quiet is dropped after a while.
    timeval idle{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
    // Each connection on a thread of its own, so that a kept-alive connection of one sender does
    // not hold up another.
    std::thread([ctx, fd, &o] {
      SSL* ssl = nullptr;
      if (ctx) {
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
          fmt::print(stderr, "ding-sink: TLS handshake failed: {}\n", OpensslError());
          SSL_free(ssl);
          ::close(fd);
          return;
        }
      }
      Conn c(fd, ssl);
      Serve(o, c);
      ERR_clear_error();
    }).detach();
  }
}
