#include "utils/url.h"

#include <gtest/gtest.h>

#include "utils/hex.h"

namespace gw {
namespace {

TEST(UrlUnescapeTest, Table) {
  struct Case {
    const char* in;
    PlusMeans plus;
    std::optional<std::string> want;
  } cases[] = {
      {"a%2Fb%2fc", PlusMeans::kBlank, "a/b/c"},
      {"a+b", PlusMeans::kBlank, "a b"},
      {"a+b", PlusMeans::kItself, "a+b"},
      {"%2B", PlusMeans::kBlank, "+"},
      {"%00", PlusMeans::kItself, std::string(1, '\0')},
      {"", PlusMeans::kBlank, ""},
      {"%", PlusMeans::kBlank, std::nullopt},
      {"%4", PlusMeans::kBlank, std::nullopt},
      {"ab%4", PlusMeans::kItself, std::nullopt},
      {"%g0", PlusMeans::kBlank, std::nullopt},
      {"%0g", PlusMeans::kBlank, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(UrlUnescape(c.in, c.plus), c.want) << c.in;
}

// Base URLs as the robot endpoint is configured; errors never quote the URL.
TEST(ParseBaseUrlTest, Table) {
  const struct {
    const char* url;
    const char* scheme;  // the fields, when parsed
    const char* host;
    std::optional<uint16_t> port;
    const char* path;
    const char* error;  // non-null: the error
  } cases[] = {
      {"https://oapi.dingtalk.com", "https", "oapi.dingtalk.com", std::nullopt, "", nullptr},
      {"HTTPS://10.0.0.1:8443/robot/", "https", "10.0.0.1", 8443, "/robot", nullptr},
      {"http://[::1]:9/x//", "http", "::1", 9, "/x", nullptr},
      {"http://[::1]", "http", "::1", std::nullopt, "", nullptr},
      {"oapi.dingtalk.com/p", "", "oapi.dingtalk.com", std::nullopt, "/p", nullptr},
      {"https://host/a@b", "https", "host", std::nullopt, "/a@b", nullptr},
      {"https://user:SECRET@host/p", "", "", {}, "", "must not hold user information"},
      {"https://SECRET@host", "", "", {}, "", "must not hold user information"},
      {"https://host/robot/send?access_token=SECRET",
       "",
       "",
       {},
       "",
       "must not hold a query or fragment"},
      {"https://host?x", "", "", {}, "", "must not hold a query or fragment"},
      {"https://host#SECRET", "", "", {}, "", "must not hold a query or fragment"},
      {"https://", "", "", {}, "", "has no host"},
      {"https://:443/p", "", "", {}, "", "has no host"},
      {"https://host:0", "", "", {}, "", "has a bad port"},
      {"https://host:65536", "", "", {}, "", "has a bad port"},
      {"https://host:", "", "", {}, "", "has a bad port"},
      {"https://host:8x", "", "", {}, "", "has a bad port"},
      {"https://[::1", "", "", {}, "", "has a bad host"},
      {"https://[::1]x", "", "", {}, "", "has a bad host"},
      {"https://::1", "", "", {}, "", "has a bad host"},
  };
  for (const auto& c : cases) {
    auto r = ParseBaseUrl(c.url);
    if (c.error != nullptr) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().Text(), c.error) << c.url;
      continue;
    }
    ASSERT_TRUE(r) << c.url << ": " << r.error().Text();
    EXPECT_EQ(r->scheme, c.scheme) << c.url;
    EXPECT_EQ(r->host, c.host) << c.url;
    EXPECT_EQ(r->port, c.port) << c.url;
    EXPECT_EQ(r->path, c.path) << c.url;
  }
}

// The host as the -t summaries show it: brackets back on IPv6, nothing else of the URL.
TEST(BaseUrlHostTest, Table) {
  EXPECT_EQ(BaseUrlHost("https://oapi.dingtalk.com"), "oapi.dingtalk.com");
  EXPECT_EQ(BaseUrlHost("http://127.0.0.1:8443/robot/"), "127.0.0.1");
  EXPECT_EQ(BaseUrlHost("https://[::1]:8443/robot"), "[::1]");
  EXPECT_EQ(BaseUrlHost("https://user:pw@host/"), "?");  // never a part of the user information
}

TEST(HexTest, DigitsBothWays) {
  for (int b = 0; b < 256; ++b) {
    std::string lower, upper;
    AppendHexByte(&lower, static_cast<uint8_t>(b));
    AppendHexByte(&upper, static_cast<uint8_t>(b), kHexDigitsUpper);
    ASSERT_EQ(lower.size(), 2u);
    EXPECT_EQ(HexDigitValue(lower[0]) * 16 + HexDigitValue(lower[1]), b);
    EXPECT_EQ(HexDigitValue(upper[0]) * 16 + HexDigitValue(upper[1]), b);
  }
  EXPECT_EQ(HexDigitValue('g'), -1);
  EXPECT_EQ(HexDigitValue('/'), -1);
  EXPECT_EQ(HexDigitValue(':'), -1);
}

}  // namespace
}  // namespace gw
