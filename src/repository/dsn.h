// The MySQL data source name, as the configuration key sql_conn gives it:
//
//   [user[:password]@][tcp[(address)]]/dbname[?name=value&...]
//
// address is host, host:port, [ipv6]:port, [ipv6] or empty; a missing port means 3306 and an empty
// address means 127.0.0.1:3306. The slash before the database name is required. The password runs
// from the first colon to the last at sign before the last slash, so it may hold '@', ':' and '/';
// a '/' anywhere after the address (in the database name or an option value) must be written
// %2F. The database name is path-unescaped (%XX; '+' stays), option values are URL-unescaped
// (%XX, '+' for a blank).
//
// Honoured options: timeout, readTimeout, writeTimeout (durations such as 5s, 500ms, 1m30s; the
// client counts whole seconds, so a fraction rounds up; 0 means no time-out; when absent 10 s to
// connect and 30 s for each read and write, so that a stalled server cannot hang the daemon);
// charset (a character set name; of a comma-separated list the first is used); collation;
// tls (true: TLS with the server's certificate and name verified against the system's trusted
// CAs; skip-verify: TLS without verification; preferred: TLS when the server offers it; false:
// none); allowNativePasswords (false restricts the login to methods that do not use the
// mysql_native_password hash). Other options are accepted and ignored; their names are reported
// in Dsn::ignored_options.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace gw {

// The time-outs a data source name gets when it sets none.
inline constexpr std::chrono::seconds kDefaultConnectTimeout{10};
inline constexpr std::chrono::seconds kDefaultIoTimeout{30};

enum class DsnTls {
  kOff,         // false (the default)
  kPreferred,   // preferred: encrypted when the server offers it, not verified
  kSkipVerify,  // skip-verify: encrypted, not verified; a server without TLS is an error
  kVerify,      // true: encrypted, certificate and host name verified
};

struct Dsn {
  std::string user;
  std::string password;
  std::string host = "127.0.0.1";
  uint16_t port = 3306;
  std::string dbname;
  // Zero: no time-out of our own (only when the name says 0).
  std::chrono::nanoseconds timeout{kDefaultConnectTimeout};
  std::chrono::nanoseconds read_timeout{kDefaultIoTimeout};
  std::chrono::nanoseconds write_timeout{kDefaultIoTimeout};
  std::string charset;    // empty: the client's default
  std::string collation;  // empty: the character set's default
  DsnTls tls = DsnTls::kOff;
  bool allow_native_passwords = true;
  std::vector<std::string> ignored_options;
};

// Parses a data source name. The error text is the reason alone ("invalid DSN: ..."); it never
// quotes the user part or the password, and quotes nothing of the name but option names.
Result<Dsn> ParseDsn(std::string_view dsn);

// Parses a duration: an optional sign, then one or more decimal numbers (with optional fraction)
// each followed by a unit ns, us, µs, ms, s, m, h; or "0". Fails on anything else or on overflow.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace gw
