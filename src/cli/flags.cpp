#include "cli/flags.h"

#include <fmt/format.h>

#include <algorithm>

#include "utils/utf8.h"

namespace gw {

void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  flags_.push_back(Flag{std::move(name), std::move(usage), std::move(def), false, target, nullptr});
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  flags_.push_back(
      Flag{std::move(name), std::move(usage), def ? "true" : "false", true, nullptr, target});
}

const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::Outcome FlagSet::Failf(std::string msg, std::string* err) const {
  err->append(msg).append("\n").append(Usage());
  return Outcome::kError;
}

FlagSet::Outcome FlagSet::Parse(std::span<const std::string> args, std::string* err) {
  size_t i = 0;
  rest_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failf("bad flag syntax: " + s, err);
    }
    ++i;
    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }
    const Flag* flag = Find(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") {
        err->append(Usage());
        return Outcome::kHelp;
      }
      return Failf("flag provided but not defined: -" + name, err);
    }
    if (flag->is_bool) {
      bool v = true;
      if (has_value && !ParseBool(value, &v)) {
        return Failf(
            fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name), err);
      }
      *flag->boolean = v;
    } else {
      if (!has_value && i < args.size()) {
        value = args[i++];
        has_value = true;
      }
      if (!has_value) return Failf("flag needs an argument: -" + name, err);
      *flag->str = value;
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (!f->is_bool) line += " string";
    // A one-letter boolean option fits on the same line as its usage.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f->usage;
    for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) {
      usage.replace(p, 1, "\n    \t");
    }
    line += usage;
    bool zero = f->is_bool ? f->def == "false" : f->def.empty();
    if (!zero)
      line += f->is_bool ? " (default " + f->def + ")" : " (default " + Quote(f->def) + ")";
    out += line + "\n";
  }
  return out;
}

bool ParseBool(std::string_view s, bool* out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) {
    *out = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) {
    *out = false;
    return true;
  }
  return false;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r = static_cast<unsigned char>(s[i]);
    size_t n = r < 0x80 ? 1 : DecodeUtf8Sequence(s, i, &r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if ((r >= 0x80 && r < 0xA0) || r == 0xAD || r == 0x2028 || r == 0x2029 ||
                   r == 0xFEFF) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += "\"";
  return out;
}

}  // namespace gw
