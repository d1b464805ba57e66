/*
 * Checks the parsing of database names (DSNs) and of durations with tables of input and expected
 * outcome; no server is needed. Good names are compared field by field, together with the defaults
 * for what they leave out. Bad names must give an exact error text in which the password does not
 * appear. ParseDuration is also tested by itself, where it accepts a negative value that a
 * time-out option refuses.
 */
#include "repository/dsn.h"

#include <gtest/gtest.h>

namespace gw {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// One name and the parts it must yield. Time-outs and options have no fields here, because every
// row is expected to give the same defaults.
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
    // Without time-outs in the name a stalled server could hang the daemon: defaults apply.
    EXPECT_EQ(d->timeout, kDefaultConnectTimeout);
    EXPECT_EQ(d->read_timeout, kDefaultIoTimeout);
    EXPECT_EQ(d->write_timeout, kDefaultIoTimeout);
    EXPECT_EQ(d->charset, "");
    EXPECT_EQ(d->collation, "");
    EXPECT_EQ(d->tls, DsnTls::kOff);
    EXPECT_TRUE(d->allow_native_passwords);
    // Nothing was asked for, so nothing may be reported as ignored.
    EXPECT_TRUE(d->ignored_options.empty());
  }
}

TEST(DsnTest, Options) {
  // The doubled '&' leaves an empty option, which is skipped without a report. The option flag has
  // no '=' and is still reported by name.
  Result<Dsn> d = ParseDsn(
      "u:p@tcp(h)/db?timeout=1m30s&readTimeout=500ms&&writeTimeout=2s&charset=utf8mb4,utf8"
      "&parseTime=true&loc=Asia%2FShanghai&flag");
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(d->dbname, "db");
  // 1m30s adds up to 60 + 30 = 90 seconds.
  EXPECT_EQ(d->timeout, seconds(90));
  EXPECT_EQ(d->read_timeout, milliseconds(500));
  EXPECT_EQ(d->write_timeout, seconds(2));
  EXPECT_EQ(d->charset, "utf8mb4");  // the first of a list
  // The names appear in the order of the DSN and without their values.
  EXPECT_EQ(d->ignored_options, (std::vector<std::string>{"parseTime", "loc", "flag"}));

  d = ParseDsn("u:p@tcp(h)/db?timeout=0&readTimeout=0&charset=latin1");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->timeout, nanoseconds::zero());  // said explicitly: no time-out
  EXPECT_EQ(d->read_timeout, nanoseconds::zero());
  // An option that is absent keeps its default, unlike one that is set to 0.
  EXPECT_EQ(d->write_timeout, kDefaultIoTimeout);
  EXPECT_EQ(d->charset, "latin1");

  // Login options: a restriction is honoured; options that loosen the login are only reported.
  d = ParseDsn(
      "u:p@tcp(h)/db?allowNativePasswords=false&allowCleartextPasswords=true&allowOldPasswords=1"
      "&collation=utf8mb4_unicode_ci");
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_FALSE(d->allow_native_passwords);
  EXPECT_EQ(d->collation, "utf8mb4_unicode_ci");
  // Asking for these two changes nothing in the login; they end up in the list of ignored names.
  EXPECT_EQ(d->ignored_options,
            (std::vector<std::string>{"allowCleartextPasswords", "allowOldPasswords"}));
  for (const char* yes : {"true", "True", "TRUE", "1"}) {
    d = ParseDsn(std::string("/db?allowNativePasswords=") + yes);
    ASSERT_TRUE(d.has_value()) << yes;
    EXPECT_TRUE(d->allow_native_passwords) << yes;
  }
}

TEST(DsnTest, TlsValues) {
  // The rows show that the spelling may differ in case and that 1 and 0 stand for true and false.
  // Values outside the known ones are errors, as the table of bad forms below shows.
  const std::pair<std::string, DsnTls> cases[] = {
      {"true", DsnTls::kVerify},
      {"1", DsnTls::kVerify},
      {"TRUE", DsnTls::kVerify},
      {"skip-verify", DsnTls::kSkipVerify},
      {"Skip-Verify", DsnTls::kSkipVerify},
      {"preferred", DsnTls::kPreferred},
      {"false", DsnTls::kOff},
      {"0", DsnTls::kOff},
  };
  for (const auto& [value, want] : cases) {
    Result<Dsn> d = ParseDsn("u:p@tcp(h)/db?tls=" + value);
    ASSERT_TRUE(d.has_value()) << value;
    EXPECT_EQ(d->tls, want) << value;
    EXPECT_TRUE(d->ignored_options.empty());
  }
}

TEST(DsnTest, DatabaseNameIsUnescaped) {
  // Hex digits may be in either case: %2F and %2f both give '/'. The three escapes of the last row
  // become three raw bytes, which together form one UTF-8 character.
  const std::pair<std::string, std::string> cases[] = {
      {"u:p@tcp(h)/dbname%2Fwithslash", "dbname/withslash"},
      {"u:p@tcp(h)/a%20b+c%2fd?timeout=1s", "a b+c/d"},  // '+' is itself in a path
      {"u:p@tcp(h)/%E6%95%B0", "\xE6\x95\xB0"},
  };
  for (const auto& [dsn, want] : cases) {
    Result<Dsn> d = ParseDsn(dsn);
    ASSERT_TRUE(d.has_value()) << dsn << ": " << d.error().Text();
    EXPECT_EQ(d->dbname, want) << dsn;
  }
}

TEST(DsnTest, BadFormsNeverShowThePassword) {
  // A malformed name can make the password look like a network, an address or an option, so the
  // messages use fixed words and quote no input except option names. Even there loc is named while
  // a-b is not. Ports 99999 and 0 fall outside 1 to 65535. The name is split at its last '/', so
  // an unescaped one in Asia/Shanghai would move the split; the parser detects this and says how
  // to write it.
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
      {"u:S3cr3t@tcp(h)/db?tls=custom",
       "invalid DSN: unsupported value for option tls (true, skip-verify, preferred or false)"},
      {"u:S3cr3t@tcp(h)/db?tls=",
       "invalid DSN: unsupported value for option tls (true, skip-verify, preferred or false)"},
      {"u:S3cr3t@tcp(h)/db?allowNativePasswords=no",
       "invalid DSN: invalid boolean value for option allowNativePasswords"},
      {"u:S3cr3t@tcp(h)/db?collation=utf8mb4_bin;drop",
       "invalid DSN: invalid collation name for option collation"},
      {"u:S3cr3t@tcp(h)/db%zz", "invalid DSN: invalid escape in the database name"},
      {"u:S3cr3t@tcp(h)/db%2", "invalid DSN: invalid escape in the database name"},
      // A '/' that is not escaped, after the address: the reason says so.
      {"u:S3cr3t@tcp(h)/db?loc=Asia/Shanghai",
       "invalid DSN: unescaped '/' in the value of option loc (write it as %2F)"},
      {"u:S3cr3t@tcp(h)/db?timeout=1s&loc=Asia/Shanghai&parseTime=true",
       "invalid DSN: unescaped '/' in the value of option loc (write it as %2F)"},
      {"u:S3cr3t@tcp(h)/db?a-b=x/y",
       "invalid DSN: unescaped '/' in an option value (write it as %2F)"},
      {"u:S3cr3t@tcp(h)/dbname/withslash",
       "invalid DSN: unescaped '/' after the database name (write it as %2F)"},
      {"u:S3cr3t@/dbname/withslash",
       "invalid DSN: unescaped '/' after the database name (write it as %2F)"},
      {"tcp(h)/db/", "invalid DSN: unescaped '/' after the database name (write it as %2F)"},
  };
  for (const auto& [dsn, want] : cases) {
    SCOPED_TRACE(dsn);
    Result<Dsn> d = ParseDsn(dsn);
    ASSERT_FALSE(d.has_value());
    // The whole text is compared, so any input quoted by the message would fail here already. The
    // search after it states the rule about the password on its own.
    EXPECT_EQ(d.error().Text(), want);
    EXPECT_EQ(d.error().Text().find("S3cr3t"), std::string::npos);
  }
}

TEST(DsnTest, Durations) {
  // Parts are added up: 1h2m3.5s is 3600 + 120 + 3.5 = 3723.5 seconds, or 3,723,500 ms. Digits may
  // be missing on one side of the point, as in .5s and 1.s. The two byte pairs are the micro sign
  // and the Greek letter mu, both accepted for microseconds. 2562047h is the largest whole number
  // of hours whose nanoseconds fit in 64 signed bits.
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
  // Every number needs a unit, except a lone 0: "1s5" and "0s0" fail because their last number has
  // none. "1mss" has an unknown unit, and spaces are not skipped. 2562048h is one hour past the
  // largest value, so it must be an error and not wrap around.
  for (const char* bad : {"", "5", "s", ".s", "1x", "1s5", "1mss", "-", "1 s", "2562048h",
                          "99999999999999999999s", "5s ", "0s0"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace gw
