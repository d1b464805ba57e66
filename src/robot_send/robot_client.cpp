#include "robot_send/robot_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "log/json.h"
#include "utils/hex.h"
#include "utils/sigpipe.h"
#include "utils/url.h"

namespace gw {

namespace {

using namespace std::chrono_literals;

// Connecting, and each read and write; the whole request is bounded by the program's one timer.
constexpr std::chrono::milliseconds kTimeout = 10s;
constexpr int kDefaultProxyPort = 1080;

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char holding a byte above 0x7F
  // can be, hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Takes the address without brackets: ::1 is a literal, [::1] is not. The buffer has the size of
// an IPv6 address, which also covers the four bytes of an IPv4 one.
bool IsIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// "host:port" as it appears in a URL: IPv6 addresses in brackets.
std::string HostPort(const std::string& host, int port) {
  // A colon inside the host marks an IPv6 address: ::1 with 443 gives [::1]:443, while example.com
  // gives example.com:443.
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                             : fmt::format("{}:{}", host, port);
}

// The configured endpoint, parsed as the configuration check parsed it (which refused anything
// this would refuse), with the scheme's port filled in; errors never quote the URL.
Result<BaseUrl> ParseEndpoint(std::string_view url) {
  auto parsed = ParseBaseUrl(url);
  if (!parsed) return Fail("endpoint " + parsed.error().Text());
  if (parsed->scheme.empty()) return Fail("endpoint has no scheme");
  if (parsed->scheme != "https" && parsed->scheme != "http") {
    return Fail("endpoint scheme must be http or https");
  }
  // On success the port is always set; Init and Describe dereference it without a check.
  if (!parsed->port) parsed->port = parsed->scheme == "https" ? 443 : 80;
  return parsed;
}

struct Proxy {
  std::string host;
  int port = kDefaultProxyPort;
};

// The lower-case name wins. An empty variable counts as unset, so an empty lower-case one falls
// through to the upper-case one. The result points into the environment and must not be freed.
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
  // No proxy is a success with an empty optional; an error is kept for a value that is set but
  // unusable.
  if (value == nullptr) return std::nullopt;
  if (const char* no_proxy = GetEnv("no_proxy", "NO_PROXY");
      no_proxy != nullptr && NoProxyMatches(no_proxy, host)) {
    return std::nullopt;
  }
  auto parsed = ParseBaseUrl(value);
  if (!parsed) return Fail("https_proxy " + parsed.error().Text());
  // A value without a scheme, such as proxy:3128, is taken as a plain-HTTP proxy.
  if (!parsed->scheme.empty() && parsed->scheme != "http") {
    return Fail("https_proxy: only http:// proxies are supported");
  }
  return Proxy{std::move(parsed->host), parsed->port.value_or(kDefaultProxyPort)};
}

// A 5xx answer (or a 429) is the server's trouble of the moment; any other status is an answer to
// this request.
Error::Kind StatusKind(int status) {
  return status >= 500 || status == 429 ? Error::Kind::kUnavailable : Error::Kind::kOther;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. An empty search text would match at every position and never let the loop
// end.
void ReplaceAll(std::string* s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t pos = s->find(what); pos != std::string::npos;
       pos = s->find(what, pos + with.size())) {
    s->replace(pos, what.size(), with);
  }
}

// Serves one request at a time: connect_status_ belongs to the Post that is running. Init has to
// succeed first, since cli_ is null until then.
class HttplibRobotClient final : public RobotClient {
 public:
  // The clock is kept by reference and must outlive the client.
  HttplibRobotClient(RobotSettings settings, Clock& clock, BaseUrl endpoint,
                     std::optional<Proxy> proxy, std::chrono::milliseconds timeout = kTimeout)
      : s_(std::move(settings)),
        clock_(clock),
        endpoint_(std::move(endpoint)),
        proxy_(std::move(proxy)),
        timeout_(timeout) {}

  ~HttplibRobotClient() override {
    ScopedSigpipeBlock no_sigpipe;  // closing a TLS connection writes to its socket
    // Done here and not left to the member's own destruction, which would come after the body has
    // ended and the SIGPIPE block with it.
    cli_.reset();
  }

  Status Init();
  Status SendText(std::string_view content, const Mention& mention) override;
  // Sends the request; the reply body goes to reply, at most kMaxRobotReplyBytes of it.
  Status Post(const std::string& target, const std::string& body, std::string* reply, int* status);

 private:
  // Words a transport error for the log; the peer it names depends on the stage that failed.
  Error Describe(httplib::Error err) const;
  // Removes the credentials and the signature, raw and escaped, from a text meant for a log.
  std::string Scrub(std::string text, std::string_view sign) const;

  RobotSettings s_;
  Clock& clock_;
  BaseUrl endpoint_;  // with its port
  const std::optional<Proxy> proxy_;
  const std::chrono::milliseconds timeout_;  // connecting, and each read and write
  std::unique_ptr<httplib::ClientImpl> cli_;
  // Not owned: it points at the object that cli_ owns.
  httplib::SSLClient* ssl_ = nullptr;  // cli_ when the endpoint is https
  int connect_status_ = 0;             // the proxy's answer to CONNECT in this send; 0: none
};

Status HttplibRobotClient::Init() {
  if (endpoint_.scheme == "https") {
    auto ssl = std::make_unique<httplib::SSLClient>(endpoint_.host, *endpoint_.port);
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
    // Refuses a wildcard that is only part of a label, such as www*.example.com; *.example.com
    // still matches.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ssl->enable_server_certificate_verification(true);
    if (!s_.ca_file.empty()) ssl->set_ca_cert_path(s_.ca_file);  // replaces the system store
    // Taken before the move, which leaves ssl null.
    ssl_ = ssl.get();
    cli_ = std::move(ssl);
  } else {
    cli_ = std::make_unique<httplib::ClientImpl>(endpoint_.host, *endpoint_.port);
  }
  // No "Connection: close" on the request: its bytes are what the robot has always been sent.
  // The connection ends with the program.
  cli_->set_keep_alive(true);
  // A redirect comes back as its own status, so the signed target and the body are not sent on to
  // another host.
  cli_->set_follow_location(false);
  cli_->set_url_encode(false);  // the target is escaped already; '+' must stay '+'
  cli_->set_compress(false);
  // Post's size limit thus counts the body as the peer sent it, not an unpacked one.
  cli_->set_decompress(false);
  cli_->set_tcp_nodelay(true);
  // These bound each single wait, not their sum: a reply that trickles in can last longer than
  // timeout_.
  cli_->set_read_timeout(timeout_);
  cli_->set_write_timeout(timeout_);
  cli_->set_connection_timeout(timeout_);
  if (proxy_) cli_->set_proxy(proxy_->host, proxy_->port);
  // The library reports a proxy's refusal of CONNECT only through its logger.
  cli_->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    // The answer to the POST must not be stored here, or a 500 from the robot would be reported as
    // the proxy's refusal.
    if (req.method == "CONNECT") connect_status_ = res.status;
  });
  return {};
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
    return Fail(Scrub(fmt::format("http status code: {}, request body: {}", status, body), sign),
                StatusKind(status));
  }

  // A reply that is not the robot's JSON comes from something on the way (a proxy, a gateway's
  // error page) or from a robot in trouble: a later try may meet the robot itself.
  constexpr Error::Kind kNotTheRobot = Error::Kind::kUnavailable;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(reply);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Scrub(e.what(), sign), kNotTheRobot);
  }
  if (!j.is_object()) {
    return Fail(fmt::format("reply is a JSON {}, not an object", j.type_name()), kNotTheRobot);
  }
  int64_t errcode = 0;
  std::string errmsg;
  if (auto it = j.find("errcode"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer())
      return Fail("reply member errcode is not an integer", kNotTheRobot);
    errcode = it->get<int64_t>();
  }
  if (auto it = j.find("errmsg"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("reply member errmsg is not a string", kNotTheRobot);
    errmsg = it->get<std::string>();
  }
  if (errcode != 0) {
    // 130101: the robot is throttled, -1: it is busy; the text was not delivered and may be on a
    // later try. Any other errcode says the request itself is wrong (a bad token, a failed
    // security check, a body too long): trying it again changes nothing.
    const Error::Kind kind = errcode == 130101 ? Error::Kind::kThrottled
                             : errcode == -1   ? Error::Kind::kUnavailable
                                               : Error::Kind::kOther;
    return Fail(Scrub(fmt::format("send msg err. err msg: {}", errmsg), sign), kind);
  }
  return {};
}

Status HttplibRobotClient::Post(const std::string& target, const std::string& body,
                                std::string* reply, int* status) {
  const auto start = std::chrono::steady_clock::now();
  ScopedSigpipeBlock no_sigpipe;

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
  std::optional<httplib::Result> sent;
  try {
    sent.emplace(cli_->send(req));
  } catch (const std::bad_alloc&) {
    // The reply's head is read whole before any of it reaches this code: one that never ends
    // runs into the helper's memory limit (LimitHelperMemory).
    return Fail(fmt::format("reply too large: its head outgrew the helper's {} MiB of memory",
                            kHelperMemoryLimit / (1024 * 1024)));
  }
  httplib::Result& res = *sent;

  if (connect_status_ != 0 && connect_status_ != 200) {
    return Fail(fmt::format("proxy {} refused the tunnel: HTTP {}",
                            HostPort(proxy_->host, proxy_->port), connect_status_),
                StatusKind(connect_status_));
  }
  if (too_large) {
    return Fail(fmt::format("reply too large: more than {} bytes", kMaxRobotReplyBytes),
                Error::Kind::kUnavailable);
  }
  if (!res) {
    // A read or write that waited out its time-out: the request has taken its time.
    if (std::chrono::steady_clock::now() - start >= timeout_) {
      return Fail(Error(fmt::format("request timed out after {:g} s",
                                    std::chrono::duration<double>(timeout_).count()),
                        Error::Kind::kTimeout));
    }
    return Fail(Describe(res.error()));
  }
  *status = res->status;
  return {};
}

Error HttplibRobotClient::Describe(httplib::Error err) const {
  const std::string peer = proxy_ ? fmt::format("proxy {}", HostPort(proxy_->host, proxy_->port))
                                  : HostPort(endpoint_.host, *endpoint_.port);
  const std::string robot = HostPort(endpoint_.host, *endpoint_.port);
  switch (err) {
    case httplib::Error::Connection:
      return Error(fmt::format("cannot connect to {}", peer), Error::Kind::kUnavailable);
    case httplib::Error::ConnectionTimeout:
      return Error(fmt::format("connecting to {} timed out", peer), Error::Kind::kTimeout);
    case httplib::Error::SSLConnection:
      // A reset in the handshake looks the same as a refused version: both are tried again.
      return Error(fmt::format("TLS handshake with {} failed", robot), Error::Kind::kUnavailable);
    case httplib::Error::SSLLoadingCerts:
      return Error(fmt::format("cannot load the CA file {}", s_.ca_file));
    case httplib::Error::SSLServerVerification: {
      long v = ssl_ != nullptr ? ssl_->get_openssl_verify_result() : X509_V_OK;
      return Error(
          fmt::format("certificate of {} not trusted: {}", robot,
                      v != X509_V_OK ? X509_verify_cert_error_string(v) : "name does not match"));
    }
    case httplib::Error::Read:
      return Error(fmt::format("reading the reply from {} failed", robot),
                   Error::Kind::kUnavailable);
    case httplib::Error::Write:
      return Error(fmt::format("sending the request to {} failed", robot),
                   Error::Kind::kUnavailable);
    default:
      return Error(fmt::format("request to {} failed: {}", robot, httplib::to_string(err)),
                   Error::Kind::kUnavailable);
  }
}

// Both spellings are needed: a signature a+b= stands in a URL as a%2Bb%3D, but may be quoted raw
// elsewhere.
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

// The client is handed out only after Init has succeeded, so it can send at once. The clock must
// outlive it.
Result<std::unique_ptr<RobotClient>> NewRobotClient(RobotSettings settings, Clock& clock) {
  auto endpoint = ParseEndpoint(settings.endpoint);
  if (!endpoint) return Fail(endpoint.error());
  std::optional<Proxy> proxy;
  // A plain http endpoint is contacted directly, whatever the environment says.
  if (endpoint->scheme == "https") {
    auto from_env = ProxyFromEnvironment(endpoint->host);
    if (!from_env) return Fail(from_env.error());
    proxy = std::move(*from_env);
  }
  auto client = std::make_unique<HttplibRobotClient>(std::move(settings), clock,
                                                     std::move(*endpoint), std::move(proxy));
  if (auto st = client->Init(); !st) return Fail(st.error());
  return client;
}

Status LimitHelperMemory() {
  // The address and thread sanitizers map terabytes of shadow memory as data before main: under
  // them a data limit would fail every allocation.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return {};
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return {};
#endif
#endif
  const rlimit limit{kHelperMemoryLimit, kHelperMemoryLimit};
  if (::setrlimit(RLIMIT_DATA, &limit) != 0) return Fail(ErrnoError("setrlimit RLIMIT_DATA"));
  return {};
}

Status PostJson(std::string_view base_url, std::string_view path, std::string_view ca_file,
                const std::string& body, std::chrono::milliseconds timeout) {
  auto endpoint = ParseEndpoint(base_url);
  if (!endpoint) return Fail(endpoint.error());
  // Built before the endpoint is moved into the client on the next statement.
  const std::string target = endpoint->path + std::string(path);
  // The credentials stay empty because Post neither signs nor scrubs. Passing no proxy means that
  // the proxy variables of the environment have no effect on alert posts.
  HttplibRobotClient client(RobotSettings{"", "", std::string(base_url), std::string(ca_file)},
                            Clock::Real(), std::move(*endpoint), std::nullopt, timeout);
  if (auto st = client.Init(); !st) return Fail(st.error());
  std::string reply;
  int status = 0;
  if (auto st = client.Post(target, body, &reply, &status); !st) return st;
  // Any 2xx will do, unlike the robot's strict 200.
  if (status >= 200 && status < 300) return {};
  // The peer's own words, cut short: an Alertmanager says what it did not like in one line.
  constexpr size_t kReplyShown = 200;
  // A reply of 250 bytes is shown as its first 200 and three dots. The cut comes before the
  // trimming of line ends, so only an uncut reply can lose any.
  if (reply.size() > kReplyShown) reply = reply.substr(0, kReplyShown) + "...";
  while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
  return Fail(reply.empty() ? fmt::format("http status code: {}", status)
                            : fmt::format("http status code: {}, reply: {}", status, reply));
}

// Matches the host itself and its subdomains, ignoring case, brackets and trailing dots. The entry
// .example.com covers example.com and api.example.com alike. Ports and address ranges get no
// special treatment: such an entry is compared as plain text.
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
    // The star works only as a whole entry; *.example.com is not a pattern here.
    if (entry == "*") return true;
    if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
    while (entry.starts_with('.')) entry.erase(0, 1);
    while (!entry.empty() && entry.back() == '.') entry.pop_back();
    // Arises from two separators in a row, as in "a, b", or from an entry made of dots alone.
    if (entry.empty()) continue;
    if (h == entry) return true;
    // The character before the suffix must be a dot. For api.example.com (15 characters) and
    // example.com (11) it is index 3, a dot, so they match; for myexample.com (13) it is index 1,
    // a 'y', so they do not.
    if (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// Form encoding: "a b+/" becomes a+b%2B%2F. A '+' in a base64 signature has to be escaped, or the
// receiver would read it as a blank.
std::string QueryEscape(std::string_view s) {
  std::string out;
  // Room for the worst case, in which each byte becomes three characters.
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

// The secret is both the HMAC key and the second line of the signed message. The result is plain
// base64, which the caller still has to escape for a URL.
std::string RobotSign(std::string_view secret, int64_t timestamp_ms) {
  std::string msg = fmt::format("{}\n{}", timestamp_ms, secret);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &mac_len);
  // A SHA-256 MAC has 32 bytes, so the size is 4 * (34 / 3) = 44 characters. EVP_EncodeBlock also
  // writes a NUL after them, which lands on the string's own terminator.
  std::string out(4 * ((mac_len + 2) / 3), '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(mac_len));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Written by hand, which fixes the order of the members and leaves out unset ones. Content "hi"
// with at_all gives {"msgtype":"text","text":{"content":"hi"},"at":{"isAtAll":true}}; with nothing
// set, text and at remain as empty objects.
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
    // The comma is due only when atMobiles was written before.
    if (!first) out += ',';
    out += R"("isAtAll":true)";
  }
  out += "}}";
  return out;
}

std::string RobotRequestTarget(std::string_view access_token, std::string_view sign,
                               int64_t timestamp_ms) {
  // The timestamp must be the one that was signed, since the receiver needs it to recompute the
  // signature.
  return fmt::format("/robot/send?access_token={}&sign={}&timestamp={}", QueryEscape(access_token),
                     QueryEscape(sign), timestamp_ms);
}

}  // namespace gw
