// What the alarm sender needs of the DingTalk custom robot: one signed text message to a group
// chat, mentioning some members by mobile number or everyone. The robot is used with the signature
// security setting; the secret is only used to sign and is never sent.
#pragma once

#include <cstddef>
#include <functional>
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

// A robot client. Not thread-safe: one thread sends at a time.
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

// Makes a robot client for the settings; the clock gives the request timestamps and must outlive
// the client.
using RobotClientFactory =
    std::function<Result<std::unique_ptr<RobotClient>>(RobotSettings, Clock&)>;

}  // namespace gw
