#include "utils/hexdump.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/temp_dir.h"

namespace gw {
namespace {

using testing::Bytes;

std::vector<uint8_t> Range(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t k = 0; k < n; ++k) v[k] = static_cast<uint8_t>(k * 7 + 3);
  return v;
}

TEST(HexDumpTest, KnownLayout) {
  EXPECT_EQ(HexDump({}), "");
  EXPECT_EQ(HexDump(Bytes("ab")),
            "00000000  61 62                                             |ab|\n");
  EXPECT_EQ(HexDump(Bytes("0123456789abcdef\x7f~ \x1f")),
            "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
            "00000010  7f 7e 20 1f                                       |.~ .|\n");
}

// The same bytes through the system's hexdump -C (with -v: the canonical layout never folds
// repeated lines into "*"), minus its closing offset line.
TEST(HexDumpTest, MatchesTheHexdumpTool) {
  gw::testing::TempDir dir;
  const std::vector<std::vector<uint8_t>> inputs = {
      Bytes("a"),
      Bytes("exactly 16 bytes"),
      Bytes("seventeen bytes!!"),
      Range(8),
      Range(9),
      Range(256),
      std::vector<uint8_t>(40, 0),
      Range(1000),
  };
  for (size_t k = 0; k < inputs.size(); ++k) {
    SCOPED_TRACE(k);
    const std::string path = dir.Write(
        "in" + std::to_string(k),
        std::string_view(reinterpret_cast<const char*>(inputs[k].data()), inputs[k].size()));
    FILE* p = ::popen(("hexdump -v -C " + path).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
    ASSERT_EQ(::pclose(p), 0) << "hexdump (bsdextrautils) must be installed";
    // Drop the closing line: the total length as an offset.
    const size_t last = out.rfind('\n', out.size() - 2);
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(HexDump(inputs[k]), out.substr(0, last + 1));
  }
}

}  // namespace
}  // namespace gw
