#include "utils/url.h"

#include <cctype>

#include "utils/addr.h"
#include "utils/hex.h"

namespace gw {

std::optional<std::string> UrlUnescape(std::string_view s, PlusMeans plus) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus == PlusMeans::kBlank) {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexDigitValue(s[i + 1]);
      const int lo = HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

Result<BaseUrl> ParseBaseUrl(std::string_view url) {
  BaseUrl out;
  std::string_view rest = url;
  if (const size_t sep = url.find("://"); sep != std::string_view::npos) {
    for (char c : url.substr(0, sep)) {
      out.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    rest = url.substr(sep + 3);
  }
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  if (authority.find('@') != std::string_view::npos) {
    return Fail("must not hold user information");
  }
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return Fail("must not hold a query or fragment");
  }
  const auto parts = SplitHostPort(authority);
  if (!parts) return Fail("has a bad host");
  if (parts->host.empty()) return Fail("has no host");
  out.host = parts->host;
  if (parts->port) {
    if (!CheckPort(*parts->port)) return Fail("has a bad port");
    out.port = ParsePort(*parts->port);
  }
  if (slash != std::string_view::npos) {
    out.path = rest.substr(slash);
    while (!out.path.empty() && out.path.back() == '/') out.path.pop_back();
  }
  return out;
}

std::string BaseUrlHost(std::string_view url) {
  auto parsed = ParseBaseUrl(url);
  if (!parsed) return "?";
  const bool v6 = parsed->host.find(':') != std::string::npos;
  return v6 ? "[" + parsed->host + "]" : parsed->host;
}

}  // namespace gw
