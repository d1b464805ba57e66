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

}  // namespace gw
