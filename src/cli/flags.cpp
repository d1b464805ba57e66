/*
 * Parses command-line options into variables the caller owns. Registering an option writes its
 * default to the target at once and keeps the pointer; Parse then overwrites the targets of the
 * options it meets and gathers the remaining arguments. Registration therefore comes before Parse,
 * and the targets must outlive it. A failed parse appends its message and the usage text to the
 * caller's error string, while targets set by earlier arguments keep their new values.
 */
#include "cli/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "utils/printable.h"

namespace gw {

namespace {

enum class IntParse { kOk, kSyntax, kRange };

// Decimal with an optional sign; nothing else (no blanks, no base prefixes).
IntParse ParseInt64(std::string_view s, int64_t* out) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    // Without this check "+-5" would be read as -5.
    if (s.starts_with('-')) return IntParse::kSyntax;
  }
  const char* last = s.data() + s.size();
  auto [end, ec] = std::from_chars(s.data(), last, *out);
  // Trailing text is tested before the range, so a number too large for 64 bits that is followed
  // by letters counts as a syntax error.
  if (ec == std::errc::invalid_argument || end != last) return IntParse::kSyntax;
  return ec == std::errc::result_out_of_range ? IntParse::kRange : IntParse::kOk;
}

}  // namespace

// The default is copied to the target before it is moved into the table, where Usage reads it.
void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  flags_.push_back(Flag{.name = std::move(name),
                        .usage = std::move(usage),
                        .def = std::move(def),
                        .kind = Kind::kString,
                        .str = target});
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  flags_.push_back(Flag{.name = std::move(name),
                        .usage = std::move(usage),
                        .def = def ? "true" : "false",
                        .kind = Kind::kBool,
                        .boolean = target});
}

void FlagSet::Int(std::string name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  flags_.push_back(Flag{.name = std::move(name),
                        .usage = std::move(usage),
                        .def = std::to_string(def),
                        .kind = Kind::kInt,
                        .integer = target});
}

// An empty head keeps the "Usage of <program>:" line; the tail follows the last option as it
// stands.
void FlagSet::SetUsageText(std::string head, std::string tail) {
  usage_head_ = std::move(head);
  usage_tail_ = std::move(tail);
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

// Stops at the first argument that is not an option: with "-v x -t", both "x" and "-t" are left
// over. A repeated option takes its last value.
FlagSet::Outcome FlagSet::Parse(std::span<const std::string> args, std::string* err) {
  size_t i = 0;
  // A second call forgets the earlier leftovers and set names, but does not put the defaults back
  // into the targets.
  rest_.clear();
  set_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    // An empty argument and a lone "-" are ordinary arguments.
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
    // Splits at the first equals sign, so "-mute=name=a" gives the option "mute" the value
    // "name=a".
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }
    const Flag* flag = Find(name);
    if (flag == nullptr) {
      // Reached only when the program has not registered help or h itself.
      if (name == "help" || name == "h") {
        err->append(Usage());
        return Outcome::kHelp;
      }
      return Failf("flag provided but not defined: -" + name, err);
    }
    set_.push_back(name);
    // A boolean takes a value only after "=": in "-v false" the word "false" is a leftover
    // argument and ends the options.
    if (flag->kind == Kind::kBool) {
      bool v = true;
      if (has_value && !ParseBool(value, &v)) {
        return Failf(
            fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name), err);
      }
      *flag->boolean = v;
    } else {
      // The next argument is taken even when it starts with a dash: "-f -v" sets f to "-v".
      if (!has_value && i < args.size()) {
        value = args[i++];
        has_value = true;
      }
      if (!has_value) return Failf("flag needs an argument: -" + name, err);
      if (flag->kind == Kind::kString) {
        *flag->str = value;
      } else if (IntParse r = ParseInt64(value, flag->integer); r != IntParse::kOk) {
        return Failf(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name,
                                 r == IntParse::kRange ? "value out of range" : "parse error"),
                     err);
      }
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

// Tells an option given with an empty value from one not given, which the target alone cannot
// show.
bool FlagSet::WasSet(std::string_view name) const {
  return std::find(set_.begin(), set_.end(), name) != set_.end();
}

std::string FlagSet::Usage() const {
  std::string out = usage_head_.empty() ? fmt::format("Usage of {}:\n", program_) : usage_head_;
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->kind == Kind::kString) line += " string";
    if (f->kind == Kind::kInt) line += " int";
    // A one-letter boolean option fits on the same line as its usage.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f->usage;
    // The step of 6 is the length of the replacement, so the newline just inserted is not found
    // again.
    for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) {
      usage.replace(p, 1, "\n    \t");
    }
    line += usage;
    switch (f->kind) {
      case Kind::kString:
        if (!f->def.empty()) line += " (default " + Quote(f->def) + ")";
        break;
      case Kind::kBool:
        if (f->def != "false") line += " (default " + f->def + ")";
        break;
      case Kind::kInt:
        if (f->def != "0") line += " (default " + f->def + ")";
        break;
    }
    out += line + "\n";
  }
  return out + usage_tail_;
}

// Only these spellings count, so "yes" and "tRUE" fail; on failure the output is left untouched.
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
  AppendPrintable(&out, s, '"');
  out += "\"";
  return out;
}

}  // namespace gw
