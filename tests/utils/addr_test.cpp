#include "utils/addr.h"

#include <gtest/gtest.h>

namespace gw {
namespace {

TEST(CheckAddrTest, Table) {
  struct Case {
    const char* addr;
    bool ok;
  } cases[] = {
      {"10.0.0.1:1", true},
      {"10.0.0.1:65535", true},
      {"gw:+80", true},
      {"gw:080", true},
      {"any-name.example:443", true},
      {"10.0.0.1:0", false},
      {"10.0.0.1:65536", false},
      {":80", false},
      {"10.0.0.1:", false},
      {"gw:80:81", false},
      {"[::1]:80", false},
      {"gw", false},
      {"gw:80 ", false},
      {"gw: 80", false},
      {"gw:-80", false},
      {"gw:+", false},
      {"gw:99999999999999999999", false},
      {"", false},
      {"gw:0x50", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckAddr(c.addr), c.ok) << c.addr;
}

TEST(CheckPortTest, Bounds) {
  EXPECT_TRUE(CheckPort("1"));
  EXPECT_TRUE(CheckPort("65535"));
  EXPECT_TRUE(CheckPort("00001"));
  EXPECT_FALSE(CheckPort("0"));
  EXPECT_FALSE(CheckPort("-0"));
  EXPECT_FALSE(CheckPort("65536"));
  EXPECT_FALSE(CheckPort(""));
}

}  // namespace
}  // namespace gw
