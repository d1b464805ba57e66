#include "utils/host_identity.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace gw {
namespace {

InterfaceAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  InterfaceAddr x;
  x.len = 4;
  x.bytes = {a, b, c, d};
  return x;
}
InterfaceAddr V6(std::array<uint8_t, 16> bytes) {
  InterfaceAddr x;
  x.len = 16;
  x.bytes = bytes;
  return x;
}
InterfaceAddr Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d});
}

TEST(PickIpv4Test, Table) {
  auto global6 = V6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  auto loop6 = V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  struct Case {
    std::vector<InterfaceAddr> addrs;
    std::string want;  // dotted text, or the error text
  } cases[] = {
      {{V4(127, 0, 0, 1), V4(10, 1, 2, 3)}, "10.1.2.3"},
      {{V4(10, 0, 0, 1), V4(10, 0, 0, 2)}, "10.0.0.1"},
      {{global6, Mapped(192, 168, 1, 9)}, "192.168.1.9"},
      {{Mapped(127, 0, 0, 5), loop6, V4(169, 254, 0, 1)}, "169.254.0.1"},
      {{InterfaceAddr{}, V4(1, 2, 3, 4)}, "1.2.3.4"},
      {{global6, loop6}, "cannot find ipv4 from eth9"},
      {{}, "cannot find ipv4 from eth9"},
  };
  for (const auto& c : cases) {
    auto r = PickIpv4(c.addrs, "eth9");
    EXPECT_EQ(r ? Ipv4String(*r) : r.error().Text(), c.want);
  }
}

TEST(GetIpFromInterfaceTest, RealInterfaces) {
  auto lo = GetIpFromInterface("lo");  // loopback only
  ASSERT_FALSE(lo);
  EXPECT_EQ(lo.error().Text(), "cannot find ipv4 from lo");

  auto none = GetIpFromInterface("nosuchif0");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Text().starts_with("cannot find interface nosuchif0, err: "))
      << none.error().Text();
}

TEST(GetLocalInfoTest, GivesHostName) {
  testing::LogCapture capture;
  auto name = GetLocalInfo();
  ASSERT_TRUE(name.has_value());
  EXPECT_FALSE(name->empty());
  EXPECT_TRUE(capture.Records().empty());
}

}  // namespace
}  // namespace gw
