#include "utils/printable.h"

#include <gtest/gtest.h>

namespace gw {
namespace {

// Whatever the input, the output is one line of printable text, and readable text stays as it is.
TEST(PrintableTest, Table) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text: 1.2.3.4:80 -> [::1]:9", "plain text: 1.2.3.4:80 -> [::1]:9"},
      {"跨境 ok", "跨境 ok"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"\a\b\v\f", "\\a\\b\\v\\f"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\a"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash \"quoted\"", "back\\\\slash \"quoted\""},
      // Invalid UTF-8: each byte of it as \xNN.
      {"\xff\xfe", "\\xff\\xfe"},
      {"cut \xe8\xb7", "cut \\xe8\\xb7"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      // C1 controls, invisible and direction marks: \uNNNN.
      {"c1 \xc2\x9b"
       "31m",
       "c1 \\u009b31m"},
      {"rlo \xe2\x80\xae"
       "txt",
       "rlo \\u202etxt"},
      {"ls \xe2\x80\xa8 bom \xef\xbb\xbf shy \xc2\xad", "ls \\u2028 bom \\ufeff shy \\u00ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(Printable(c.in), c.want) << c.in;

  // With a quote character, it is escaped too (the option parser's quoted values).
  std::string quoted;
  AppendPrintable(&quoted, "say \"hi\"\n", '"');
  EXPECT_EQ(quoted, "say \\\"hi\\\"\\n");
}

// Every byte value, alone and after a lead byte: no control byte ever comes out.
TEST(PrintableTest, NoControlByteSurvives) {
  for (int a = 0; a < 256; ++a) {
    for (int b : {-1, 0x0a, 0x1b, 0x80, 0x9b, 0xbf}) {
      std::string in(1, static_cast<char>(a));
      if (b >= 0) in.push_back(static_cast<char>(b));
      for (unsigned char c : Printable(in)) {
        ASSERT_TRUE(c >= 0x20 && c != 0x7f) << "input " << a << "," << b;
      }
    }
  }
}

}  // namespace
}  // namespace gw
