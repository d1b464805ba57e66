// URLs: percent-decoding, and the one parser of the http(s) base URLs that the configuration
// names (the robot endpoint), so that the configuration check and the sender agree on what is
// usable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace gw {

enum class PlusMeans { kBlank, kItself };

// Decodes each %XX (either case); '+' stands for a blank in a query value (kBlank) and for itself
// in a path (kItself). nullopt when a '%' is not followed by two hex digits.
std::optional<std::string> UrlUnescape(std::string_view s, PlusMeans plus);

// A base URL: scheme://host[:port][/path], to which a caller appends its own request target.
struct BaseUrl {
  std::string scheme;            // lower case; "" when the text has no "://"
  std::string host;              // IPv6 literals without their brackets; never empty
  std::optional<uint16_t> port;  // as given (1..65535); none: the scheme's own
  std::string path;              // "" or "/..." without a trailing '/'
};

// Splits a base URL. The scheme is not judged here (each caller has its own rule). Errors, which
// never quote the URL (its user information, path or query may hold a secret): "must not hold
// user information" (an '@' before the path), "must not hold a query or fragment" (a '?' or '#'
// anywhere), "has no host", "has a bad port", "has a bad host" (a '[' without ']', text after
// the ']', or a bare IPv6 literal).
Result<BaseUrl> ParseBaseUrl(std::string_view url);

// The host of a base URL as summaries show it, IPv6 literals in brackets; "?" when ParseBaseUrl
// refuses the URL.
std::string BaseUrlHost(std::string_view url);

}  // namespace gw
