#include "ding_relay/bearer_token.h"

#include <algorithm>

namespace gw {
namespace {

bool EqualsNoCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool BearerTokenMatches(std::optional<std::string_view> authorization, std::string_view token) {
  if (!authorization || token.empty()) return false;
  constexpr std::string_view kScheme = "Bearer ";
  std::string_view value = *authorization;
  if (value.size() < kScheme.size() ||
      !EqualsNoCaseAscii(value.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  value.remove_prefix(kScheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  // Every byte of the longer text is looked at, whatever differs first.
  unsigned char diff = value.size() == token.size() ? 0 : 1;
  const size_t n = std::max(value.size(), token.size());
  for (size_t i = 0; i < n; ++i) {
    const auto a = static_cast<unsigned char>(i < value.size() ? value[i] : 0);
    const auto b = static_cast<unsigned char>(i < token.size() ? token[i] : 0);
    diff |= static_cast<unsigned char>(a ^ b);
  }
  return diff == 0;
}

}  // namespace gw
