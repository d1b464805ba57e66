#include "utils/addr.h"

#include <fmt/format.h>

namespace gw {

std::optional<uint16_t> ParsePort(std::string_view port) {
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;  // also stops overflow on long digit runs
  }
  return static_cast<uint16_t>(value);
}

bool CheckPort(std::string_view port) {
  const std::optional<uint16_t> value = ParsePort(port);
  return value && *value != 0;
}

std::expected<AddrParts, AddrSplitError> SplitHostPort(std::string_view addr) {
  if (addr.starts_with('[')) {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos) return std::unexpected(AddrSplitError::kMissingBracket);
    const std::string_view rest = addr.substr(close + 1);
    AddrParts parts{addr.substr(1, close - 1), std::nullopt};
    if (rest.empty()) return parts;
    if (rest.front() != ':') return std::unexpected(AddrSplitError::kTextAfterBracket);
    parts.port = rest.substr(1);
    return parts;
  }
  const size_t colon = addr.find(':');
  if (colon == std::string_view::npos) return AddrParts{addr, std::nullopt};
  if (addr.find(':', colon + 1) != std::string_view::npos) {
    return std::unexpected(AddrSplitError::kTooManyColons);
  }
  return AddrParts{addr.substr(0, colon), addr.substr(colon + 1)};
}

bool CheckAddr(std::string_view addr) {
  const size_t colon = addr.find(':');
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) {
    return false;
  }
  const auto parts = SplitHostPort(addr);
  return parts && !parts->host.empty() && parts->port && CheckPort(*parts->port);
}

Result<Endpoint> ParseEndpoint(std::string_view addr) {
  const auto bad = [&](std::string_view what) {
    return Fail(fmt::format("address {}: {}", addr, what));
  };
  const auto parts = SplitHostPort(addr);
  if (!parts) {
    switch (parts.error()) {
      case AddrSplitError::kMissingBracket:
        return bad("missing ']' in address");
      case AddrSplitError::kTextAfterBracket:
        return bad("missing port in address");
      case AddrSplitError::kTooManyColons:
        return bad("too many colons in address");
    }
  }
  if (!parts->port) return bad("missing port in address");
  const std::optional<uint16_t> port = ParsePort(*parts->port);
  if (!port) return bad("invalid port");
  return Endpoint{std::string(parts->host), *port};
}

Result<Endpoint> ParseListenAddress(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return Fail(fmt::format("\"{}\" is not host:port: {}", text, why));
  };
  const auto parts = SplitHostPort(text);
  if (!parts) {
    switch (parts.error()) {
      case AddrSplitError::kMissingBracket:
        return bad("no closing bracket");
      case AddrSplitError::kTextAfterBracket:
        return bad("no port after the bracket");
      case AddrSplitError::kTooManyColons:
        return bad("an IPv6 address needs brackets");
    }
  }
  if (!parts->port) return bad(text.starts_with('[') ? "no port after the bracket" : "no port");
  if (parts->host.empty()) return bad("empty host (0.0.0.0 or [::] listens on every address)");
  const std::optional<uint16_t> port = ParsePort(*parts->port);
  if (!port || *port == 0 || parts->port->starts_with('+')) return bad("the port must be 1..65535");
  return Endpoint{std::string(parts->host), *port};
}

}  // namespace gw
