#include "repository/dsn.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <optional>

#include "utils/addr.h"
#include "utils/url.h"

namespace gw {
namespace {

constexpr std::string_view kPrefix = "invalid DSN: ";

std::unexpected<Error> Invalid(std::string_view reason) {
  return Fail(fmt::format("{}{}", kPrefix, reason));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// host, host:port, [v6]:port, [v6], bare v6 (more than one colon) or empty.
Status ParseAddress(std::string_view addr, Dsn* dsn) {
  if (addr.empty()) return {};
  std::string_view host = addr, port;
  if (const auto parts = SplitHostPort(addr); parts) {
    host = parts->host;
    if (parts->port) {
      port = *parts->port;
      if (port.empty()) return Invalid("missing port after ':' in the address");
    }
  } else if (parts.error() == AddrSplitError::kMissingBracket) {
    return Invalid("missing ']' in the address");
  } else if (parts.error() == AddrSplitError::kTextAfterBracket) {
    return Invalid("unexpected text after ']' in the address");
  }  // else a bare IPv6 literal: the whole text is the host
  if (!host.empty()) dsn->host = std::string(host);
  if (!port.empty()) {
    // The shared port grammar, without its optional '+': a DSN port is digits only.
    const std::optional<uint16_t> value = IsDigit(port.front()) ? ParsePort(port) : std::nullopt;
    if (!value || *value == 0) return Invalid("invalid port in the address");
    dsn->port = *value;
  }
  return {};
}

bool IsName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!(IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) return false;
  }
  return true;
}

// The boolean spellings that the usual MySQL clients accept.
std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "true" || v == "True" || v == "TRUE") return true;
  if (v == "0" || v == "false" || v == "False" || v == "FALSE") return false;
  return std::nullopt;
}

std::optional<DsnTls> ParseTls(std::string_view v) {
  if (std::optional<bool> b = ParseBool(v)) return *b ? DsnTls::kVerify : DsnTls::kOff;
  std::string lower(v);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "skip-verify") return DsnTls::kSkipVerify;
  if (lower == "preferred") return DsnTls::kPreferred;
  return std::nullopt;
}

// The options whose value this daemon reads; every other name is only reported.
bool IsHonoured(std::string_view name) {
  return name == "timeout" || name == "readTimeout" || name == "writeTimeout" ||
         name == "charset" || name == "collation" || name == "tls" ||
         name == "allowNativePasswords";
}

Status ParseOptions(std::string_view query, Dsn* dsn) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    if (eq == std::string_view::npos) {
      dsn->ignored_options.emplace_back(name);
      continue;
    }
    if (!IsHonoured(name)) {
      dsn->ignored_options.emplace_back(name);
      continue;
    }
    std::optional<std::string> value = UrlUnescape(pair.substr(eq + 1), PlusMeans::kBlank);
    if (!value) return Invalid(fmt::format("invalid escape in the value of option {}", name));
    std::chrono::nanoseconds* duration = name == "timeout"        ? &dsn->timeout
                                         : name == "readTimeout"  ? &dsn->read_timeout
                                         : name == "writeTimeout" ? &dsn->write_timeout
                                                                  : nullptr;
    if (duration != nullptr) {
      Result<std::chrono::nanoseconds> d = ParseDuration(*value);
      if (!d || *d < std::chrono::nanoseconds::zero()) {
        return Invalid(fmt::format("invalid duration for option {}", name));
      }
      *duration = *d;
    } else if (name == "tls") {
      // The value is not quoted: any text may stand there, a mistyped secret included.
      std::optional<DsnTls> tls = ParseTls(*value);
      if (!tls) {
        return Invalid("unsupported value for option tls (true, skip-verify, preferred or false)");
      }
      dsn->tls = *tls;
    } else if (name == "allowNativePasswords") {
      std::optional<bool> allow = ParseBool(*value);
      if (!allow) return Invalid("invalid boolean value for option allowNativePasswords");
      dsn->allow_native_passwords = *allow;
    } else if (name == "collation") {
      if (!IsName(*value)) return Invalid("invalid collation name for option collation");
      dsn->collation = *value;
    } else {
      std::string_view first = *value;
      first = first.substr(0, first.find(','));
      if (!IsName(first)) return Invalid("invalid character set name for option charset");
      dsn->charset = std::string(first);
    }
  }
  return {};
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto bad = [] { return Fail("invalid duration"); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds::zero();
  if (s.empty()) return bad();
  struct Unit {
    std::string_view name;
    int64_t ns;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},
      {"us", 1'000},
      {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1'000},  // U+03BC Greek mu
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t total = 0;
  while (!s.empty()) {
    // The number: digits, optionally a point and more digits; at least one digit in all.
    int64_t whole = 0;
    bool overflow = false;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (whole > (kMax - (s[i] - '0')) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + (s[i] - '0');
    }
    size_t digits = i;
    int64_t frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      for (++i; i < s.size() && IsDigit(s[i]); ++i, ++digits) {
        if (scale <= kMax / 10 / 10) {  // further digits are below a nanosecond anyway
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
      }
    }
    if (digits == 0 || overflow) return bad();
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    size_t unit_len = 0;
    for (const Unit& u : kUnits) {
      if (s.starts_with(u.name) && u.name.size() > unit_len) {
        unit = &u;
        unit_len = u.name.size();
      }
    }
    // "m" must not swallow the "m" of "ms"; the longest match above sees to that, and a letter
    // right after a unit is caught on the next round as a missing number.
    if (unit == nullptr) return bad();
    s.remove_prefix(unit_len);
    if (whole > kMax / unit->ns) return bad();
    int64_t part = whole * unit->ns;
    // frac / scale of a unit, in nanoseconds (truncated), computed without overflow.
    long double frac_ns = static_cast<long double>(frac) * unit->ns / scale;
    if (part > kMax - static_cast<int64_t>(frac_ns)) return bad();
    part += static_cast<int64_t>(frac_ns);
    if (total > kMax - part) return bad();
    total += part;
  }
  return std::chrono::nanoseconds(negative ? -total : total);
}

namespace {

// A '/' after the address, where only an escaped one may stand. Without this check the slash
// would be taken as the one before the database name, and the text before it misread as the
// address. host_part is what follows the last '@' before the last slash.
std::optional<std::string> MisplacedSlash(std::string_view host_part) {
  size_t open = host_part.find('(');
  size_t close = host_part.find(')');
  size_t from = 0;
  if (open != std::string_view::npos) {
    if (close == std::string_view::npos || close < open) return std::nullopt;  // reported later
    from = close;
  }
  size_t slash = host_part.find('/', from);
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view after = host_part.substr(slash + 1);
  size_t question = after.find('?');
  if (question == std::string_view::npos) {
    return "unescaped '/' after the database name (write it as %2F)";
  }
  std::string_view last_pair = after.substr(question + 1);
  last_pair = last_pair.substr(last_pair.rfind('&') + 1);  // npos + 1 == 0
  std::string_view name = last_pair.substr(0, last_pair.find('='));
  // Only a name that looks like an option name is quoted: the text could be anything.
  if (IsName(name) && name.size() <= 64) {
    return fmt::format("unescaped '/' in the value of option {} (write it as %2F)", name);
  }
  return "unescaped '/' in an option value (write it as %2F)";
}

}  // namespace

Result<Dsn> ParseDsn(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    return Invalid("missing the slash separating the database name");
  }
  Dsn dsn;
  std::string_view left = text.substr(0, slash);
  std::string_view right = text.substr(slash + 1);

  // [user[:password]@]
  size_t at = left.rfind('@');
  if (std::optional<std::string> reason =
          MisplacedSlash(at == std::string_view::npos ? left : left.substr(at + 1))) {
    return Invalid(*reason);
  }
  if (at != std::string_view::npos) {
    std::string_view userinfo = left.substr(0, at);
    size_t colon = userinfo.find(':');
    dsn.user = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) dsn.password = std::string(userinfo.substr(colon + 1));
    left = left.substr(at + 1);
  }

  // [net[(address)]]: nothing of it is quoted, since without an '@' it may be a mistyped
  // user:password.
  std::string_view net = left, address;
  if (size_t open = left.find('('); open != std::string_view::npos) {
    if (left.back() != ')') {
      return Invalid("network address not terminated (missing closing parenthesis)");
    }
    net = left.substr(0, open);
    address = left.substr(open + 1, left.size() - open - 2);
  } else if (left.find(')') != std::string_view::npos) {
    return Invalid("unexpected ')' before the database name");
  }
  if (!net.empty() && net != "tcp") return Invalid("unsupported network; only tcp is supported");
  if (Status s = ParseAddress(address, &dsn); !s) return Fail(s.error());

  // dbname[?options]
  size_t question = right.find('?');
  std::optional<std::string> dbname = UrlUnescape(right.substr(0, question), PlusMeans::kItself);
  if (!dbname) return Invalid("invalid escape in the database name");
  dsn.dbname = std::move(*dbname);
  if (question != std::string_view::npos) {
    if (Status s = ParseOptions(right.substr(question + 1), &dsn); !s) return Fail(s.error());
  }
  return dsn;
}

}  // namespace gw
