#include "alarm/robot_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "log/json.h"
#include "utils/fd.h"
#include "utils/hex.h"
#include "utils/sigpipe.h"
#include "utils/url.h"

namespace gw {

namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

// Connecting, and the whole request from the first lookup to the last reply byte.
constexpr std::chrono::milliseconds kTimeout = 2s;
constexpr int kKeepAliveSeconds = 2;
constexpr int kDefaultProxyPort = 1080;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// "host:port" as it appears in a URL: IPv6 addresses in brackets.
std::string HostPort(const std::string& host, int port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                             : fmt::format("{}:{}", host, port);
}

struct Authority {
  std::string host;  // IPv6 addresses without brackets
  int port = 0;      // 0: none given
};

// Splits "host", "host:port", "[v6]" or "[v6]:port".
Result<Authority> ParseAuthority(std::string_view a) {
  Authority out;
  std::string_view port;
  if (a.starts_with('[')) {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return Fail("address not terminated");
    out.host = a.substr(1, close - 1);
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return Fail("unexpected text after the address");
      port = rest.substr(1);
    }
  } else {
    size_t colon = a.find(':');
    out.host = a.substr(0, colon);
    if (colon != std::string_view::npos) port = a.substr(colon + 1);
  }
  if (out.host.empty()) return Fail("no host");
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
    if (ec != std::errc() || end != port.data() + port.size() || out.port < 1 || out.port > 65535) {
      return Fail("bad port");
    }
  }
  return out;
}

struct Endpoint {
  bool https = true;
  std::string host;
  int port = 443;
  std::string path;  // prefix of the request target, without a trailing '/'
};

// The configured endpoint, parsed as the configuration check parsed it (which refused anything
// this would refuse); errors never quote the URL.
Result<Endpoint> ParseEndpoint(std::string_view url) {
  auto parsed = ParseBaseUrl(url);
  if (!parsed) return Fail("endpoint " + parsed.error().Text());
  if (parsed->scheme.empty()) return Fail("endpoint has no scheme");
  if (parsed->scheme != "https" && parsed->scheme != "http") {
    return Fail("endpoint scheme must be http or https");
  }
  Endpoint out;
  out.https = parsed->scheme == "https";
  out.host = std::move(parsed->host);
  out.port = parsed->port ? *parsed->port : (out.https ? 443 : 80);
  out.path = std::move(parsed->path);
  return out;
}

struct Proxy {
  std::string host;
  int port = kDefaultProxyPort;
};

const char* GetEnv(const char* lower, const char* upper) {
  const char* v = std::getenv(lower);
  if (v == nullptr || *v == '\0') v = std::getenv(upper);
  return v == nullptr || *v == '\0' ? nullptr : v;
}

// The proxy for an https endpoint on host, from the environment; none when unset or exempted.
// Only plain-HTTP proxies without credentials are supported; the value is never quoted, as it
// may hold a password.
Result<std::optional<Proxy>> ProxyFromEnvironment(const std::string& host) {
  const char* value = GetEnv("https_proxy", "HTTPS_PROXY");
  if (value == nullptr) return std::nullopt;
  if (const char* no_proxy = GetEnv("no_proxy", "NO_PROXY");
      no_proxy != nullptr && NoProxyMatches(no_proxy, host)) {
    return std::nullopt;
  }
  std::string_view v = value;
  if (size_t sep = v.find("://"); sep != std::string_view::npos) {
    if (Lower(v.substr(0, sep)) != "http") {
      return Fail("https_proxy: only http:// proxies are supported");
    }
    v.remove_prefix(sep + 3);
  }
  v = v.substr(0, v.find('/'));
  if (v.find('@') != std::string_view::npos) {
    return Fail("https_proxy: proxy credentials are not supported");
  }
  auto a = ParseAuthority(v);
  if (!a) return Fail("https_proxy: " + a.error().Text());
  return Proxy{a->host, a->port != 0 ? a->port : kDefaultProxyPort};
}

// A name lookup bounded by a deadline. getaddrinfo cannot be interrupted, so it runs on a helper
// thread that the caller leaves behind on time-out; at most one such thread is ever left
// running, later lookups fail at once until it has finished.
class BoundedResolver {
 public:
  // The first address of host, as numeric text. IP literals are returned as they are.
  Result<std::string> Resolve(const std::string& host, SteadyTime deadline) {
    if (IsIpLiteral(host)) return host;
    if (pending_) {
      std::lock_guard lock(pending_->mu);
      if (!pending_->done) {
        return Fail(Error(fmt::format("lookup {}: an earlier lookup has not finished", host),
                          Error::Kind::kTimeout));
      }
    }
    auto state = std::make_shared<State>();
    try {
      std::thread([state, host] { Run(*state, host); }).detach();
    } catch (const std::system_error& e) {
      return Fail(fmt::format("lookup {}: cannot start a thread: {}", host, e.what()));
    }
    std::unique_lock lock(state->mu);
    if (!state->cv.wait_until(lock, deadline, [&] { return state->done; })) {
      pending_ = state;
      return Fail(Error(fmt::format("lookup {}: timed out", host), Error::Kind::kTimeout));
    }
    pending_.reset();
    if (!state->error.empty()) return Fail(fmt::format("lookup {}: {}", host, state->error));
    return state->address;
  }

 private:
  struct State {
    std::mutex mu;  // guards everything below
    std::condition_variable cv;
    bool done = false;
    std::string address;
    std::string error;
  };

  static void Run(State& state, const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::string address, error;
    if (rc != 0) {
      error = rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc);
    } else {
      char buf[NI_MAXHOST];
      if (::getnameinfo(res->ai_addr, res->ai_addrlen, buf, sizeof buf, nullptr, 0,
                        NI_NUMERICHOST) == 0) {
        address = buf;
      } else {
        error = "no usable address";
      }
      ::freeaddrinfo(res);
    }
    std::lock_guard lock(state.mu);
    state.done = true;
    state.address = std::move(address);
    state.error = std::move(error);
    state.cv.notify_all();
  }

  std::shared_ptr<State> pending_;
};

void ReplaceAll(std::string* s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t pos = s->find(what); pos != std::string::npos;
       pos = s->find(what, pos + with.size())) {
    s->replace(pos, what.size(), with);
  }
}

class HttplibRobotClient final : public RobotClient {
 public:
  HttplibRobotClient(RobotSettings settings, Clock& clock, Endpoint endpoint,
                     Result<std::optional<Proxy>> proxy)
      : s_(std::move(settings)),
        clock_(clock),
        endpoint_(std::move(endpoint)),
        proxy_(std::move(proxy)) {}

  ~HttplibRobotClient() override {
    ScopedSigpipeBlock no_sigpipe;  // closing a TLS connection writes to its socket
    cli_.reset();
  }

  Status Init();
  Status SendText(std::string_view content, const Mention& mention) override;

 private:
  // Sends the request; the reply body goes to reply, at most kMaxRobotReplyBytes of it.
  Status Post(const std::string& target, const std::string& body, std::string* reply, int* status);
  Error Describe(httplib::Error err) const;
  // The watchdog that bounds the whole request: at the deadline it shuts the connection's
  // socket down (through a duplicate, so that a descriptor number the library has closed and
  // the process reused is never touched), which ends any read or write under way.
  void Watch(SteadyTime deadline);
  void OnSocket(int sock);
  // Removes the credentials and the signature, raw and escaped, from a text meant for a log.
  std::string Scrub(std::string text, std::string_view sign) const;

  RobotSettings s_;
  Clock& clock_;
  Endpoint endpoint_;
  Result<std::optional<Proxy>> proxy_;
  BoundedResolver resolver_;
  // One client for the life of the robot client, so that its connection is reused.
  std::unique_ptr<httplib::ClientImpl> cli_;
  httplib::SSLClient* ssl_ = nullptr;  // cli_ when the endpoint is https
  int connect_status_ = 0;             // the proxy's answer to CONNECT in this send; 0: none

  std::mutex watch_mu_;  // guards the members below, shared with the watchdog
  std::condition_variable watch_cv_;
  bool sending_ = false;
  bool timed_out_ = false;
  UniqueFd watch_fd_;  // a duplicate of the connection's socket, during a send
};

Status HttplibRobotClient::Init() {
  if (endpoint_.https) {
    auto ssl = std::make_unique<httplib::SSLClient>(endpoint_.host, endpoint_.port);
    if (!ssl->is_valid()) return Fail("TLS client set-up failed");
    SSL_CTX* ctx = ssl->ssl_context();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
      return Fail("TLS client set-up failed: minimum version");
    }
    // The library checks the peer's name itself; OpenSSL's own check (RFC 6125: no common name
    // fallback when the certificate has subject alternative names) is required on top.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    int ok = IsIpLiteral(endpoint_.host)
                 ? X509_VERIFY_PARAM_set1_ip_asc(param, endpoint_.host.c_str())
                 : X509_VERIFY_PARAM_set1_host(param, endpoint_.host.c_str(), 0);
    if (ok != 1) return Fail("TLS client set-up failed: host name check");
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ssl->enable_server_certificate_verification(true);
    if (!s_.ca_file.empty()) ssl->set_ca_cert_path(s_.ca_file);  // replaces the system store
    ssl_ = ssl.get();
    cli_ = std::move(ssl);
  } else {
    cli_ = std::make_unique<httplib::ClientImpl>(endpoint_.host, endpoint_.port);
  }
  cli_->set_keep_alive(true);
  cli_->set_follow_location(false);
  cli_->set_url_encode(false);  // the target is escaped already; '+' must stay '+'
  cli_->set_compress(false);
  cli_->set_decompress(false);
  cli_->set_tcp_nodelay(true);
  cli_->set_read_timeout(kTimeout);
  cli_->set_write_timeout(kTimeout);
  cli_->set_socket_options([this](int sock) { OnSocket(sock); });
  // The library reports a proxy's refusal of CONNECT only through its logger.
  cli_->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    if (req.method == "CONNECT") connect_status_ = res.status;
  });
  return {};
}

void HttplibRobotClient::OnSocket(int sock) {
  int on = 1, idle = kKeepAliveSeconds;
  ::setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  std::lock_guard lock(watch_mu_);
  watch_fd_.reset(::fcntl(sock, F_DUPFD_CLOEXEC, 0));
}

void HttplibRobotClient::Watch(SteadyTime deadline) {
  std::unique_lock lock(watch_mu_);
  if (watch_cv_.wait_until(lock, deadline, [&] { return !sending_; })) return;
  timed_out_ = true;
  // Repeated until the send returns: the socket may be made after the deadline passed.
  while (sending_) {
    if (watch_fd_) ::shutdown(watch_fd_.get(), SHUT_RDWR);
    watch_cv_.wait_for(lock, 50ms, [&] { return !sending_; });
  }
}

Status HttplibRobotClient::SendText(std::string_view content, const Mention& mention) {
  int64_t ts =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
          .count();
  std::string sign = RobotSign(s_.secret, ts);
  std::string target = endpoint_.path + RobotRequestTarget(s_.access_token, sign, ts);
  std::string body = RobotRequestBody(content, mention);

  std::string reply;
  int status = 0;
  if (auto st = Post(target, body, &reply, &status); !st) {
    return Fail(Error(Scrub(st.error().Text(), sign), st.error().kind()));
  }
  if (status != 200) {
    return Fail(Scrub(fmt::format("http status code: {}, request body: {}", status, body), sign));
  }

  nlohmann::json j;
  try {
    j = nlohmann::json::parse(reply);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Scrub(e.what(), sign));
  }
  if (!j.is_object()) return Fail(fmt::format("reply is a JSON {}, not an object", j.type_name()));
  int64_t errcode = 0;
  std::string errmsg;
  if (auto it = j.find("errcode"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail("reply member errcode is not an integer");
    errcode = it->get<int64_t>();
  }
  if (auto it = j.find("errmsg"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("reply member errmsg is not a string");
    errmsg = it->get<std::string>();
  }
  if (errcode != 0) {
    // 130101: the robot is throttled; the text was not delivered and may be on a later try.
    return Fail(Scrub(fmt::format("send msg err. err msg: {}", errmsg), sign),
                errcode == 130101 ? Error::Kind::kThrottled : Error::Kind::kOther);
  }
  return {};
}

Status HttplibRobotClient::Post(const std::string& target, const std::string& body,
                                std::string* reply, int* status) {
  const SteadyTime deadline = std::chrono::steady_clock::now() + kTimeout;
  if (!proxy_) return Fail(proxy_.error());
  ScopedSigpipeBlock no_sigpipe;

  // A new connection needs the address of the robot or of the proxy, looked up within the
  // deadline; the library is then given numbers only.
  if (!cli_->is_socket_open()) {
    if (const auto& proxy = *proxy_) {
      auto addr = resolver_.Resolve(proxy->host, deadline);
      if (!addr) return Fail(Wrap("proxy", addr.error()));
      cli_->set_proxy(*addr, proxy->port);
    } else if (!IsIpLiteral(endpoint_.host)) {
      auto addr = resolver_.Resolve(endpoint_.host, deadline);
      if (!addr) return Fail(addr.error());
      cli_->set_hostname_addr_map({{endpoint_.host, *addr}});
    }
  }
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left <= 0us) return Fail(Error("request timed out after 2 s", Error::Kind::kTimeout));
  cli_->set_connection_timeout(left);

  {
    std::lock_guard lock(watch_mu_);
    sending_ = true;
    timed_out_ = false;
    if (int sock = cli_->socket(); sock != INVALID_SOCKET) {
      watch_fd_.reset(::fcntl(sock, F_DUPFD_CLOEXEC, 0));
    }
  }
  std::thread watchdog;
  try {
    watchdog = std::thread([this, deadline] { Watch(deadline); });
  } catch (const std::system_error& e) {
    std::lock_guard lock(watch_mu_);
    sending_ = false;
    watch_fd_.reset();
    return Fail(fmt::format("cannot start the request watchdog: {}", e.what()));
  }

  bool too_large = false;
  httplib::Request req;
  req.method = "POST";
  req.path = target;
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", "gatewarden"}};
  req.body = body;
  req.response_handler = [&](const httplib::Response& res) {
    if (res.has_header("Content-Length")) {
      std::string v = res.get_header_value("Content-Length");
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc::result_out_of_range || (ec == std::errc() && n > kMaxRobotReplyBytes)) {
        too_large = true;
        return false;
      }
    }
    return true;
  };
  req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    if (reply->size() + n > kMaxRobotReplyBytes) {
      too_large = true;
      return false;
    }
    reply->append(data, n);
    return true;
  };
  connect_status_ = 0;
  httplib::Result res = cli_->send(req);

  bool timed_out;
  {
    std::lock_guard lock(watch_mu_);
    sending_ = false;
  }
  watch_cv_.notify_all();
  watchdog.join();
  {
    std::lock_guard lock(watch_mu_);
    timed_out = timed_out_;
    watch_fd_.reset();
  }

  if (connect_status_ != 0 && connect_status_ != 200) {
    return Fail(fmt::format("proxy {} refused the tunnel: HTTP {}",
                            HostPort((*proxy_)->host, (*proxy_)->port), connect_status_));
  }
  if (too_large) {
    return Fail(fmt::format("reply too large: more than {} bytes", kMaxRobotReplyBytes));
  }
  if (!res) {
    // The library's own per-read time-out may end a stalled request a moment before the
    // watchdog does: past the deadline, either is the request's time-out.
    if (timed_out || std::chrono::steady_clock::now() >= deadline) {
      return Fail(Error("request timed out after 2 s", Error::Kind::kTimeout));
    }
    return Fail(Describe(res.error()));
  }
  *status = res->status;
  return {};
}

Error HttplibRobotClient::Describe(httplib::Error err) const {
  const std::string peer = *proxy_
                               ? fmt::format("proxy {}", HostPort((*proxy_)->host, (*proxy_)->port))
                               : HostPort(endpoint_.host, endpoint_.port);
  const std::string robot = HostPort(endpoint_.host, endpoint_.port);
  switch (err) {
    case httplib::Error::Connection:
      return Error(fmt::format("cannot connect to {}", peer));
    case httplib::Error::ConnectionTimeout:
      return Error(fmt::format("connecting to {} timed out", peer), Error::Kind::kTimeout);
    case httplib::Error::SSLConnection:
      return Error(fmt::format("TLS handshake with {} failed", robot));
    case httplib::Error::SSLLoadingCerts:
      return Error(fmt::format("cannot load the CA file {}", s_.ca_file));
    case httplib::Error::SSLServerVerification: {
      long v = ssl_ != nullptr ? ssl_->get_openssl_verify_result() : X509_V_OK;
      return Error(
          fmt::format("certificate of {} not trusted: {}", robot,
                      v != X509_V_OK ? X509_verify_cert_error_string(v) : "name does not match"));
    }
    case httplib::Error::Read:
      return Error(fmt::format("reading the reply from {} failed", robot));
    case httplib::Error::Write:
      return Error(fmt::format("sending the request to {} failed", robot));
    default:
      return Error(fmt::format("request to {} failed: {}", robot, httplib::to_string(err)));
  }
}

std::string HttplibRobotClient::Scrub(std::string text, std::string_view sign) const {
  for (std::string_view v :
       {std::string_view(s_.access_token), std::string_view(s_.secret), sign}) {
    if (v.empty()) continue;
    ReplaceAll(&text, QueryEscape(v), "***");
    ReplaceAll(&text, v, "***");
  }
  return text;
}

}  // namespace

Result<std::unique_ptr<RobotClient>> NewRobotClient(RobotSettings settings, Clock& clock) {
  auto endpoint = ParseEndpoint(settings.endpoint);
  if (!endpoint) return Fail(endpoint.error());
  Result<std::optional<Proxy>> proxy = std::nullopt;
  if (endpoint->https) proxy = ProxyFromEnvironment(endpoint->host);
  auto client = std::make_unique<HttplibRobotClient>(std::move(settings), clock,
                                                     std::move(*endpoint), std::move(proxy));
  if (auto st = client->Init(); !st) return Fail(st.error());
  return client;
}

bool NoProxyMatches(std::string_view no_proxy, std::string_view host) {
  std::string h = Lower(host);
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  while (!h.empty() && h.back() == '.') h.pop_back();
  size_t start = 0;
  while (start < no_proxy.size()) {
    size_t end = no_proxy.find_first_of(", \t", start);
    if (end == std::string_view::npos) end = no_proxy.size();
    std::string entry = Lower(no_proxy.substr(start, end - start));
    start = end + 1;
    if (entry == "*") return true;
    if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
    while (entry.starts_with('.')) entry.erase(0, 1);
    while (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (entry.empty()) continue;
    if (h == entry) return true;
    if (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      AppendHexByte(&out, c, kHexDigitsUpper);
    }
  }
  return out;
}

std::string RobotSign(std::string_view secret, int64_t timestamp_ms) {
  std::string msg = fmt::format("{}\n{}", timestamp_ms, secret);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &mac_len);
  std::string out(4 * ((mac_len + 2) / 3), '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(mac_len));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string RobotRequestBody(std::string_view content, const Mention& mention) {
  std::string out = R"({"msgtype":"text","text":{)";
  if (!content.empty()) {
    out += R"("content":)";
    AppendJsonString(&out, content);
  }
  out += R"(},"at":{)";
  bool first = true;
  if (!mention.at_mobiles.empty()) {
    out += R"("atMobiles":[)";
    for (size_t i = 0; i < mention.at_mobiles.size(); ++i) {
      if (i > 0) out += ',';
      AppendJsonString(&out, mention.at_mobiles[i]);
    }
    out += ']';
    first = false;
  }
  if (mention.at_all) {
    if (!first) out += ',';
    out += R"("isAtAll":true)";
  }
  out += "}}";
  return out;
}

std::string RobotRequestTarget(std::string_view access_token, std::string_view sign,
                               int64_t timestamp_ms) {
  return fmt::format("/robot/send?access_token={}&sign={}&timestamp={}", QueryEscape(access_token),
                     QueryEscape(sign), timestamp_ms);
}

}  // namespace gw
