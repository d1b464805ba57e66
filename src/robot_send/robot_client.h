// The DingTalk robot client over HTTPS, in the calling process: the robot-send program (this
// folder) makes one send with it and exits; the daemon runs that program for each send (see
// alarm/robot_process.h), and tests call the client directly.
//
// A request is a POST to <endpoint>/robot/send?access_token=..&sign=..&timestamp=.. with a compact
// JSON body. Certificates and host names are always verified (against the given CA file when one
// is set) over TLS 1.2 or later; redirects are not followed; connecting and each read and write
// are bounded by 10 seconds (the whole request is bounded by the program's timer, not here); a
// reply over 64 KiB fails the send. An HTTPS proxy is taken from https_proxy (or HTTPS_PROXY)
// unless no_proxy (or NO_PROXY) names the host. No error text ever holds the access token, the
// secret or the signature. A failure that a later try may not meet has kind kUnavailable (a 5xx
// or 429 status, a refused or broken connection, a reply that is not the robot's JSON, errcode
// -1), kTimeout or kThrottled (errcode 130101); the rest (another status or errcode, an untrusted
// certificate) say that the request itself is wrong.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "alarm/robot.h"

namespace gw {

// Creates the robot client. The clock gives the request timestamps. Fails when the endpoint is
// not an http:// or https:// URL with a host, when https_proxy is not a plain http:// proxy
// without credentials ("https_proxy: ..."), or when the TLS library cannot be set up. The proxy
// variables are read here, once. The clock must outlive the client.
Result<std::unique_ptr<RobotClient>> NewRobotClient(RobotSettings settings,
                                                    Clock& clock = Clock::Real());

// One POST of a JSON body to <base_url><path> over http:// or https://, in the calling process:
// certificates and host names are verified as the robot's are (against ca_file when set), no
// proxy is used, redirects are not followed, and connecting and the whole request are each bounded
// by timeout. A 2xx status is success; another fails with "http status code: <n>[, reply:
// <the first 200 bytes of the reply>]"; the transport fails with the robot client's texts.
Status PostJson(std::string_view base_url, std::string_view path, std::string_view ca_file,
                const std::string& body, std::chrono::milliseconds timeout);

// The most memory (heap and other private data) the robot-send program lets itself have. Whatever
// a peer sends, the program stays below it: the reply's body is capped at kMaxRobotReplyBytes, and
// a reply head that never ends fails the request with "reply too large: ..." once it reaches this.
inline constexpr uint64_t kHelperMemoryLimit = 64ull * 1024 * 1024;

// Sets kHelperMemoryLimit as this process's RLIMIT_DATA, for the robot-send program only (the
// limit holds for the whole process; builds with the address or thread sanitizer set none). Fails
// with setrlimit's error.
Status LimitHelperMemory();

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
