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

// Outside text in a chat text: every line break becomes a space, so no text can start a line of its
// own, and the other controls are escaped as operators see them; readable text, backslashes
// included, stays as it is.
TEST(OneLineTest, Table) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"dial 1.2.3.4:80: connection refused", "dial 1.2.3.4:80: connection refused"},
      {"跨境 ok C:\\path", "跨境 ok C:\\path"},
      {"boom\n127.0.0.1[x]跨境已恢复: y", "boom 127.0.0.1[x]跨境已恢复: y"},
      {"a\r\nb\vc\fd", "a  b c d"},
      {"nel\xc2\x85ls\xe2\x80\xa8ps\xe2\x80\xa9"
       "end",
       "nel ls ps end"},
      {"tab\tesc\x1b[2J bel\x07", "tab\\tesc\\x1b[2J bel\\a"},
      {"rlo \xe2\x80\xaetxt c1 \xc2\x9b", "rlo \\u202etxt c1 \\u009b"},
      {"bad \xff\xe8\xb7", "bad \\xff\\xe8\\xb7"},
  };
  for (const auto& c : cases) EXPECT_EQ(OneLine(c.in), c.want) << Printable(c.in);
  for (int a = 0; a < 256; ++a) {
    for (int b : {-1, 0x0a, 0x85, 0xa8}) {
      std::string in = "x";
      in.push_back(static_cast<char>(a));
      if (b >= 0) in.push_back(static_cast<char>(b));
      for (unsigned char c : OneLine(in)) ASSERT_TRUE(c >= 0x20 && c != 0x7f) << a << "," << b;
    }
  }
}

}  // namespace
}  // namespace gw
