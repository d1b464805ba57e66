#include "utils/call_stack.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>

namespace gw {
namespace {

// "binary(mangled+0x1f) [0x...]" -> "binary(demangled+0x1f) [0x...]" when the name demangles.
std::string Demangle(const char* frame) {
  std::string s(frame);
  size_t open = s.find('(');
  size_t plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || !name) return s;
  return s.substr(0, open + 1) + name.get() + s.substr(plus);
}

}  // namespace

std::string CaptureStack(size_t max_bytes) {
  void* frames[256];
  int n = ::backtrace(frames, 256);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n && out.size() < max_bytes; ++i) {
    fmt::format_to(std::back_inserter(out), "#{} {}\n", i,
                   symbols ? Demangle(symbols.get()[i]) : fmt::format("{}", frames[i]));
  }
  if (out.size() > max_bytes) out.resize(max_bytes);
  return out;
}

}  // namespace gw
