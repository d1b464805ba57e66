// The command-line option parser: single- or double-dash options with defaults, usage texts and a
// help listing, with the messages and exit statuses that operators' scripts know.
//
//   -name / --name          a boolean option set to true
//   -name=value             any option with a value (a boolean takes true/false/1/0/t/f...)
//   -name value             a text or integer option with its value in the next argument
// An integer is decimal, with an optional sign, within int64_t.
// Parsing stops at the first argument that is not an option ("-" alone included) or after "--";
// the arguments left over are returned by Args(). -h, -help and --help ask for the usage listing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

class FlagSet {
 public:
  enum class Outcome {
    kOk,     // options parsed
    kHelp,   // help asked for: the listing was written; exit 0
    kError,  // a message and the listing were written; exit 2
  };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Declares options; the target takes the default at once.
  void String(std::string name, std::string* target, std::string def, std::string usage);
  void Bool(std::string name, bool* target, bool def, std::string usage);
  void Int(std::string name, int64_t* target, int64_t def, std::string usage);

  // Replaces the listing's first line ("Usage of <program>:") with `head` and appends `tail`
  // after the options, for a tool that explains more than its options.
  void SetUsageText(std::string head, std::string tail);

  // Parses args (without the program name). Messages and the usage listing are appended to *err.
  Outcome Parse(std::span<const std::string> args, std::string* err);

  // Whether the last Parse met the option (with any value, the default's included).
  bool WasSet(std::string_view name) const;

  // Arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <program>:\n" (or the head) and one entry per option, sorted by name, then the tail.
  std::string Usage() const;

 private:
  enum class Kind { kString, kBool, kInt };
  struct Flag {
    std::string name;
    std::string usage;
    std::string def;  // default in its text form
    Kind kind = Kind::kString;
    std::string* str = nullptr;
    bool* boolean = nullptr;
    int64_t* integer = nullptr;
  };
  const Flag* Find(std::string_view name) const;
  Outcome Failf(std::string msg, std::string* err) const;

  std::string program_;
  std::string usage_head_;
  std::string usage_tail_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::vector<std::string> set_;  // options met by the last Parse
};

// A text in double quotes with Go-style escapes, as %q prints it.
std::string Quote(std::string_view s);

// Parses a boolean the way option values are parsed: 1 t T TRUE true True / 0 f F FALSE false
// False.
bool ParseBool(std::string_view s, bool* out);

}  // namespace gw
