// The MySQL data source name, as the configuration key sql_conn gives it:
//
//   [user[:password]@][tcp[(address)]]/dbname[?name=value&...]
//
// address is host, host:port, [ipv6]:port, [ipv6] or empty; a missing port means 3306 and an empty
// address means 127.0.0.1:3306. The slash before the database name is required. The password runs
// from the first colon to the last at sign before the last slash, so it may hold '@', ':' and '/'.
// Option values are URL-unescaped (%2F, +).
//
// Honoured options: timeout, readTimeout, writeTimeout (durations such as 5s, 500ms, 1m30s; the
// client counts whole seconds, so a fraction rounds up; 0 means no time-out) and charset (a
// character set name; of a comma-separated list the first is used). Other options are accepted and
// ignored; their names are reported in Dsn::ignored_options.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace gw {

struct Dsn {
  std::string user;
  std::string password;
  std::string host = "127.0.0.1";
  uint16_t port = 3306;
  std::string dbname;
  // Zero: no time-out of our own.
  std::chrono::nanoseconds timeout{0};
  std::chrono::nanoseconds read_timeout{0};
  std::chrono::nanoseconds write_timeout{0};
  std::string charset;  // empty: the client's default
  std::vector<std::string> ignored_options;
};

// Parses a data source name. The error text is the reason alone ("invalid DSN: ..."); it never
// quotes the user part or the password, and quotes nothing of the name but option names.
Result<Dsn> ParseDsn(std::string_view dsn);

// Parses a duration: an optional sign, then one or more decimal numbers (with optional fraction)
// each followed by a unit ns, us, µs, ms, s, m, h; or "0". Fails on anything else or on overflow.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace gw
