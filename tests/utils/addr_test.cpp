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

// The check and the dialler read one grammar: an address the check accepts is dialled with the
// port it was checked with. What the check refuses the dialler refuses too, but for port 0 (which
// a listener takes as "any port") and for hosts the check does not take.
TEST(CheckAddrTest, TheDiallerAgrees) {
  struct Case {
    const char* addr;
    bool ok;
    uint16_t port;  // when ok
  } cases[] = {
      {"10.0.0.1:1", true, 1},      {"10.0.0.1:65535", true, 65535},
      {"gw:+80", true, 80},         {"gw:080", true, 80},
      {"gw:000080", true, 80},      {"gw:+0000000000443", true, 443},
      {"[gw]:80", true, 80},        {"10.0.0.1:0", false, 0},
      {"10.0.0.1:65536", false, 0}, {"gw:-80", false, 0},
      {"gw:+", false, 0},           {"gw:80 ", false, 0},
      {"gw:0x50", false, 0},        {"gw:99999999999999999999", false, 0},
      {"[gw:80", false, 0},         {"[]:80", false, 0},
      {"gw:80:81", false, 0},       {"[::1]:80", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(CheckAddr(c.addr), c.ok);
    Result<Endpoint> dialled = ParseEndpoint(c.addr);
    if (c.ok) {
      ASSERT_TRUE(dialled) << dialled.error().Text();
      EXPECT_EQ(dialled->port, c.port);
    } else if (dialled) {
      EXPECT_TRUE(dialled->port == 0 || std::string_view(c.addr).starts_with('['));
    }
  }
}

TEST(SplitHostPortTest, Table) {
  struct Case {
    const char* addr;
    const char* host;  // nullptr: refused with err
    std::optional<std::string_view> port;
    AddrSplitError err;
  } cases[] = {
      {"h:80", "h", "80", {}},
      {"h", "h", std::nullopt, {}},
      {"", "", std::nullopt, {}},
      {":80", "", "80", {}},
      {"h:", "h", "", {}},
      {"[::1]:80", "::1", "80", {}},
      {"[::1]", "::1", std::nullopt, {}},
      {"[::1]:", "::1", "", {}},
      {"[::1", nullptr, {}, AddrSplitError::kMissingBracket},
      {"[::1]x", nullptr, {}, AddrSplitError::kTextAfterBracket},
      {"::1", nullptr, {}, AddrSplitError::kTooManyColons},
      {"h:80:81", nullptr, {}, AddrSplitError::kTooManyColons},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const auto parts = SplitHostPort(c.addr);
    if (c.host == nullptr) {
      ASSERT_FALSE(parts);
      EXPECT_EQ(parts.error(), c.err);
      continue;
    }
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->port, c.port);
  }
}

TEST(ParseEndpointTest, ErrorTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"h", "address h: missing port in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]x:80", "address [::1]x:80: missing port in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"h:", "address h:: invalid port"},
      {"h:65536", "address h:65536: invalid port"},
  };
  for (const auto& [addr, err] : cases) {
    Result<Endpoint> e = ParseEndpoint(addr);
    ASSERT_FALSE(e) << addr;
    EXPECT_EQ(e.error().Text(), err);
  }
  Result<Endpoint> any = ParseEndpoint(":0");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->host, "");
  EXPECT_EQ(any->port, 0);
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

TEST(ParseListenAddressTest, Forms) {
  struct Case {
    std::string text;
    std::string host;  // empty: refused
    int port;
  } cases[] = {
      {"127.0.0.1:9464", "127.0.0.1", 9464},
      {"[::1]:9464", "::1", 9464},
      {"[::]:1", "::", 1},
      {"metrics.example:65535", "metrics.example", 65535},
      {"0.0.0.0:9464", "0.0.0.0", 9464},
      {":9464", "", 0},
      {"::1:9464", "", 0},
      {"[::1]9464", "", 0},
      {"[::1:9464", "", 0},
      {"127.0.0.1", "", 0},
      {"127.0.0.1:0", "", 0},
      {"127.0.0.1:65536", "", 0},
      {"127.0.0.1:9x", "", 0},
      {"127.0.0.1:", "", 0},
      {"127.0.0.1:+80", "", 0},
      {"[]:80", "", 0},
  };
  for (const Case& c : cases) {
    auto a = ParseListenAddress(c.text);
    if (c.host.empty()) {
      ASSERT_FALSE(a) << c.text;
      EXPECT_TRUE(a.error().Text().starts_with("\"" + c.text + "\" is not host:port: "))
          << a.error().Text();
    } else {
      ASSERT_TRUE(a) << c.text << ": " << a.error().Text();
      EXPECT_EQ(a->host, c.host);
      EXPECT_EQ(a->port, c.port);
    }
  }
}

}  // namespace
}  // namespace gw
