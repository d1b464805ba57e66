#include "alarm/robot_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "log/json.h"

namespace gw {

namespace {

constexpr long kTimeoutMs = 2000;
constexpr long kKeepAliveSeconds = 2;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// libcurl's global set-up is not safe to race with other threads' use of the library; it runs
// once, from the first client creation, which happens during start-up.
Status GlobalInitCurl() {
  static CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) return Fail(fmt::format("curl init: {}", curl_easy_strerror(code)));
  return {};
}

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void ReplaceAll(std::string* s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t pos = s->find(what); pos != std::string::npos;
       pos = s->find(what, pos + with.size())) {
    s->replace(pos, what.size(), with);
  }
}

class CurlRobotClient final : public RobotClient {
 public:
  CurlRobotClient(RobotSettings settings, Clock& clock, std::unique_ptr<CURL, CurlDeleter> curl)
      : s_(std::move(settings)), clock_(clock), curl_(std::move(curl)) {
    while (!s_.endpoint.empty() && s_.endpoint.back() == '/') s_.endpoint.pop_back();
  }

  Status SendText(std::string_view content, const Mention& mention) override;

 private:
  Status Post(const std::string& url, const std::string& body, std::string* reply, long* status);
  // Removes the credentials and the signature, raw and escaped, from a text meant for a log.
  std::string Scrub(std::string text, std::string_view sign) const;

  RobotSettings s_;
  Clock& clock_;
  // One handle for the life of the client, so that the connection to the robot is reused.
  std::unique_ptr<CURL, CurlDeleter> curl_;
};

Status CurlRobotClient::SendText(std::string_view content, const Mention& mention) {
  int64_t ts =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
          .count();
  std::string sign = RobotSign(s_.secret, ts);
  std::string url = s_.endpoint + RobotRequestTarget(s_.access_token, sign, ts);
  std::string body = RobotRequestBody(content, mention);

  std::string reply;
  long status = 0;
  if (auto st = Post(url, body, &reply, &status); !st) {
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

Status CurlRobotClient::Post(const std::string& url, const std::string& body, std::string* reply,
                             long* status) {
  CURL* c = curl_.get();
  // Back to the defaults; the connection cache survives, so the next request may reuse it.
  curl_easy_reset(c);
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  // No "Expect: 100-continue" round trip for long texts.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, reply);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!s_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, s_.ca_file.c_str());
  // Proxies: libcurl reads the standard environment variables by default.

  CURLcode rc = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    return Fail(text, rc == CURLE_OPERATION_TIMEDOUT ? Error::Kind::kTimeout : Error::Kind::kOther);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, status);
  return {};
}

std::string CurlRobotClient::Scrub(std::string text, std::string_view sign) const {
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
  if (auto st = GlobalInitCurl(); !st) return Fail(st.error());
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Fail("curl_easy_init failed");
  return std::make_unique<CurlRobotClient>(std::move(settings), clock, std::move(curl));
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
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
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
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
