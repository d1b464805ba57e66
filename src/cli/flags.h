// The command-line option parser: single- or double-dash options with defaults, usage texts and a
// help listing, with the messages and exit statuses that operators' scripts know.
//
//   -name / --name          a boolean option set to true
//   -name=value             any option with a value (a boolean takes true/false/1/0/t/f...)
//   -name value             a text option with its value in the next argument
// Parsing stops at the first argument that is not an option ("-" alone included) or after "--";
// the arguments left over are returned by Args(). -h, -help and --help ask for the usage listing.
#pragma once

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

  // Parses args (without the program name). Messages and the usage listing are appended to *err.
  Outcome Parse(std::span<const std::string> args, std::string* err);

  // Arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <program>:\n" and one entry per option, sorted by name.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string def;  // default in its text form
    bool is_bool = false;
    std::string* str = nullptr;
    bool* boolean = nullptr;
  };
  const Flag* Find(std::string_view name) const;
  Outcome Failf(std::string msg, std::string* err) const;

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

// A text in double quotes with Go-style escapes, as %q prints it.
std::string Quote(std::string_view s);

// Parses a boolean the way option values are parsed: 1 t T TRUE true True / 0 f F FALSE false
// False.
bool ParseBool(std::string_view s, bool* out);

}  // namespace gw
