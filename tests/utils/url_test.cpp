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
