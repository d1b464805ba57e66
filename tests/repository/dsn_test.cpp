#include "repository/dsn.h"

#include <gtest/gtest.h>

namespace gw {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct GoodCase {
  std::string dsn;
  std::string user, password, host;
  uint16_t port;
  std::string db;
};

TEST(DsnTest, GoodFormsAndDefaults) {
  const GoodCase cases[] = {
      {"reader@tcp(10.0.0.5:3306)/portdb", "reader", "", "10.0.0.5", 3306, "portdb"},
      {"u:p@tcp(db.example:3307)/x", "u", "p", "db.example", 3307, "x"},
      {"u:p@tcp(db.example)/x", "u", "p", "db.example", 3306, "x"},
      {"u:p@tcp()/x", "u", "p", "127.0.0.1", 3306, "x"},
      {"u:p@tcp/x", "u", "p", "127.0.0.1", 3306, "x"},
      {"u:p@/x", "u", "p", "127.0.0.1", 3306, "x"},
      {"u:p@(h:1)/x", "u", "p", "h", 1, "x"},
      {"/x", "", "", "127.0.0.1", 3306, "x"},
      {"u:p@tcp(h:65535)/", "u", "p", "h", 65535, ""},
      {"u:p@tcp(:3307)/x", "u", "p", "127.0.0.1", 3307, "x"},
      {"u:p@tcp([::1]:3307)/x", "u", "p", "::1", 3307, "x"},
      {"u:p@tcp([fe80::1%eth0])/x", "u", "p", "fe80::1%eth0", 3306, "x"},
      {"u:p@tcp(::1)/x", "u", "p", "::1", 3306, "x"},
      // The password runs to the last '@' before the last '/': it may hold '@', ':', '/', '('.
      {"u:p@ss:w/o(r)d@tcp(h:3306)/db", "u", "p@ss:w/o(r)d", "h", 3306, "db"},
      {"u:@tcp(h)/db", "u", "", "h", 3306, "db"},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.dsn);
    Result<Dsn> d = ParseDsn(c.dsn);
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    EXPECT_EQ(d->user, c.user);
    EXPECT_EQ(d->password, c.password);
    EXPECT_EQ(d->host, c.host);
    EXPECT_EQ(d->port, c.port);
    EXPECT_EQ(d->dbname, c.db);
    EXPECT_EQ(d->timeout, nanoseconds::zero());
    EXPECT_EQ(d->charset, "");
    EXPECT_TRUE(d->ignored_options.empty());
  }
}

TEST(DsnTest, Options) {
  Result<Dsn> d = ParseDsn(
      "u:p@tcp(h)/db?timeout=1m30s&readTimeout=500ms&&writeTimeout=2s&charset=utf8mb4,utf8"
      "&parseTime=true&loc=Asia%2FShanghai&flag");
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(d->dbname, "db");
  EXPECT_EQ(d->timeout, seconds(90));
  EXPECT_EQ(d->read_timeout, milliseconds(500));
  EXPECT_EQ(d->write_timeout, seconds(2));
  EXPECT_EQ(d->charset, "utf8mb4");  // the first of a list
  EXPECT_EQ(d->ignored_options, (std::vector<std::string>{"parseTime", "loc", "flag"}));

  d = ParseDsn("u:p@tcp(h)/db?timeout=0&charset=latin1");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->timeout, nanoseconds::zero());
  EXPECT_EQ(d->charset, "latin1");
}

TEST(DsnTest, BadFormsNeverShowThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"u:S3cr3t@tcp(h:3306)db", "invalid DSN: missing the slash separating the database name"},
      {"u:S3cr3t", "invalid DSN: missing the slash separating the database name"},
      {"", "invalid DSN: missing the slash separating the database name"},
      {"u:S3cr3t@tcp(h:3306/db",
       "invalid DSN: network address not terminated (missing closing parenthesis)"},
      {"u:S3cr3t@tcp(h)x/db",
       "invalid DSN: network address not terminated (missing closing parenthesis)"},
      {"u:S3cr3t@tcph)/db", "invalid DSN: unexpected ')' before the database name"},
      {"u:S3cr3t@unix(/tmp/s.sock)/db", "invalid DSN: unsupported network; only tcp is supported"},
      // Without an '@' the user part is read as the network: it must not be quoted.
      {"u:S3cr3t/db", "invalid DSN: unsupported network; only tcp is supported"},
      {"u:S3cr3t@tcp(h:99999)/db", "invalid DSN: invalid port in the address"},
      {"u:S3cr3t@tcp(h:0)/db", "invalid DSN: invalid port in the address"},
      {"u:S3cr3t@tcp(h:33a)/db", "invalid DSN: invalid port in the address"},
      {"u:S3cr3t@tcp(h:-1)/db", "invalid DSN: invalid port in the address"},
      {"u:S3cr3t@tcp(h:)/db", "invalid DSN: missing port after ':' in the address"},
      {"u:S3cr3t@tcp([::1)/db", "invalid DSN: missing ']' in the address"},
      {"u:S3cr3t@tcp([::1]x)/db", "invalid DSN: unexpected text after ']' in the address"},
      {"u:S3cr3t@tcp(h)/db?timeout=5", "invalid DSN: invalid duration for option timeout"},
      {"u:S3cr3t@tcp(h)/db?readTimeout=", "invalid DSN: invalid duration for option readTimeout"},
      {"u:S3cr3t@tcp(h)/db?writeTimeout=-1s",
       "invalid DSN: invalid duration for option writeTimeout"},
      {"u:S3cr3t@tcp(h)/db?timeout=5%2",
       "invalid DSN: invalid escape in the value of option timeout"},
      {"u:S3cr3t@tcp(h)/db?charset=utf8;drop",
       "invalid DSN: invalid character set name for option charset"},
      {"u:S3cr3t@tcp(h)/db?charset=", "invalid DSN: invalid character set name for option charset"},
  };
  for (const auto& [dsn, want] : cases) {
    SCOPED_TRACE(dsn);
    Result<Dsn> d = ParseDsn(dsn);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Text(), want);
    EXPECT_EQ(d.error().Text().find("S3cr3t"), std::string::npos);
  }
}

TEST(DsnTest, Durations) {
  const std::pair<std::string, nanoseconds> good[] = {
      {"0", nanoseconds(0)},
      {"5s", seconds(5)},
      {"500ms", milliseconds(500)},
      {"1m30s", seconds(90)},
      {"1.5h", std::chrono::minutes(90)},
      {"1h2m3.5s", milliseconds(3'723'500)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"100us", std::chrono::microseconds(100)},
      {"3\xC2\xB5s", std::chrono::microseconds(3)},
      {"3\xCE\xBCs", std::chrono::microseconds(3)},
      {"7ns", nanoseconds(7)},
      {"+2s", seconds(2)},
      {"-2s", seconds(-2)},
      {"2562047h", std::chrono::hours(2562047)},
  };
  for (const auto& [text, want] : good) {
    Result<nanoseconds> d = ParseDuration(text);
    ASSERT_TRUE(d.has_value()) << text;
    EXPECT_EQ(*d, want) << text;
  }
  for (const char* bad : {"", "5", "s", ".s", "1x", "1s5", "1mss", "-", "1 s", "2562048h",
                          "99999999999999999999s", "5s ", "0s0"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace gw
