// Network addresses as texts: "host:port", "[host]:port", and the one grammar of a port number
// that the configuration check, the dialler, the listener and the tools share, so that an address
// the check accepts is dialled with the port it was checked with.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace gw {

// A decimal port number: an optional '+', then digits only (leading zeros allowed, no blanks),
// with a value in 0..65535. nullopt for anything else, a '-' included.
std::optional<uint16_t> ParsePort(std::string_view port);

// True when the text is a valid port: ParsePort accepts it and it is not 0.
bool CheckPort(std::string_view port);

// An address split at its port colon; views into the text.
struct AddrParts {
  std::string_view host;                 // without the brackets of "[host]"
  std::optional<std::string_view> port;  // nullopt when there is no port colon
};

enum class AddrSplitError {
  kMissingBracket,    // "[" without "]"
  kTextAfterBracket,  // "]" followed by something other than ":"
  kTooManyColons,     // more than one colon outside brackets (a bare IPv6 literal)
};

// Splits "host", "host:port", "[host]" or "[host]:port". Nothing is required of the pieces: each
// caller decides whether a port must be there and which hosts it takes.
std::expected<AddrParts, AddrSplitError> SplitHostPort(std::string_view addr);

// True when the text is a non-empty host and a valid port joined by exactly one colon. IPv6
// literals (more than one colon) are refused; a bracketed host must have both brackets and
// something between them.
bool CheckAddr(std::string_view addr);

// A host and a port number 0..65535, as dialled or listened on.
struct Endpoint {
  std::string host;  // may be empty: any address when listening
  uint16_t port = 0;
};

// "host:port" or "[host]:port" with a port that ParsePort accepts. Errors read
// "address <addr>: <what>", what being "missing ']' in address", "missing port in address",
// "too many colons in address" or "invalid port".
Result<Endpoint> ParseEndpoint(std::string_view addr);

// An address to listen on: "host:port" or "[ipv6]:port" with a non-empty host (0.0.0.0 or [::]
// for every address) and a port in 1..65535. The error quotes the text and says what is wrong:
// "\"<text>\" is not host:port: <what>".
Result<Endpoint> ParseListenAddress(std::string_view text);

}  // namespace gw
