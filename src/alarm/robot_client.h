// The DingTalk custom robot client: sends one signed text message to a group chat, mentioning
// some members by mobile number or everyone. The robot is used with the signature security
// setting; the secret is only used to sign and is never sent.
//
// A request is a POST to <endpoint>/robot/send?access_token=..&sign=..&timestamp=.. with a compact
// JSON body. Certificates and host names are always verified (against the given CA file when one
// is set) over TLS 1.2 or later; redirects are not followed; connecting and the whole request are
// each bounded by 2 seconds; a reply over 64 KiB fails the send. An HTTPS proxy is taken from
// https_proxy (or HTTPS_PROXY) unless no_proxy (or NO_PROXY) names the host. No error text ever
// holds the access token, the secret or the signature.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock.h"
#include "utils/error.h"

namespace gw {

// Whom a message notifies: the listed mobile numbers, or everyone in the group.
struct Mention {
  std::vector<std::string> at_mobiles;
  bool at_all = false;

  static Mention Everyone() { return Mention{{}, true}; }
  static Mention Mobiles(std::vector<std::string> mobiles) { return Mention{std::move(mobiles)}; }
};

// What the alarm sender needs of the robot. Not thread-safe: one thread sends at a time.
class RobotClient {
 public:
  virtual ~RobotClient() = default;
  // Sends content as one text message. Fails with the transport's error text, the HTTP status
  // with the request body, the reply decoder's error text, or "send msg err. err msg: <errmsg>"
  // when the robot answers a non-zero errcode (of kind kThrottled for errcode 130101).
  virtual Status SendText(std::string_view content, const Mention& mention) = 0;
};

struct RobotSettings {
  std::string access_token;
  std::string secret;
  std::string endpoint;  // scheme and host, optionally a port: "https://oapi.dingtalk.com"
  std::string ca_file;   // PEM bundle replacing the system store; empty: the system store
};

// The largest reply body read; a longer reply fails the send with "reply too large: ...".
inline constexpr size_t kMaxRobotReplyBytes = 64 * 1024;

// Creates the robot client. The clock gives the request timestamps. Fails when the endpoint is
// not an http:// or https:// URL with a host, or when the TLS library cannot be set up. The
// proxy variables are read here, once. The clock must outlive the client.
Result<std::unique_ptr<RobotClient>> NewRobotClient(RobotSettings settings,
                                                    Clock& clock = Clock::Real());

// Whether a no_proxy list (names separated by commas or blanks) exempts host from the proxy: "*"
// exempts every host, and an entry matches the host itself and every name below it
// ("example.com" and ".example.com" both match "a.example.com"), without regard to case.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host);

// Percent-encodes a URL query value: letters, digits and -_.~ stay, a blank becomes '+', every
// other byte becomes %XX with upper-case hexadecimal digits.
std::string QueryEscape(std::string_view s);

// The robot signature: standard Base64 of HMAC-SHA256 keyed with the secret over
// "<timestamp_ms>\n<secret>"; 44 characters.
std::string RobotSign(std::string_view secret, int64_t timestamp_ms);

// The compact JSON body of a text message: {"msgtype":"text","text":{"content":..},"at":{..}}.
// Empty content or mobile lists and a false at_all are left out of their objects.
std::string RobotRequestBody(std::string_view content, const Mention& mention);

// The request target: "/robot/send?access_token=..&sign=..&timestamp=..", values escaped.
std::string RobotRequestTarget(std::string_view access_token, std::string_view sign,
                               int64_t timestamp_ms);

}  // namespace gw
