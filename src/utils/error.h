// Error values. Every fallible operation returns its result or an Error; callers test it at once.
// An Error carries the text that ends up in log lines and alarm texts, and a kind for the few
// conditions that callers tell apart (end of stream, time-out, a shortage of descriptors). Cheap to
// move, never thrown.
#pragma once

#include <fmt/format.h>

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace gw {

class Error {
 public:
  enum class Kind {
    kOther,
    kEof,            // the stream ended cleanly: "EOF"
    kUnexpectedEof,  // the stream ended inside a unit that had begun: "unexpected EOF"
    kTimeout,        // a deadline or time-out passed
    kThrottled,      // the peer refused for now because of its rate limit; a later try may succeed
    // The peer or the way to it failed for now (a 5xx answer, a refused or reset connection, an
    // answer the peer does not give when it works): a later try may succeed.
    kUnavailable,
    // This host ran out of file descriptors (EMFILE, ENFILE): the shortage is ours, not the
    // peer's, and a later try may succeed once a descriptor is free.
    kNoDescriptors,
  };

  explicit Error(std::string text, Kind kind = Kind::kOther)
      : text_(std::move(text)), kind_(kind) {}

  const std::string& Text() const { return text_; }
  Kind kind() const { return kind_; }
  bool IsEof() const { return kind_ == Kind::kEof; }
  bool IsTimeout() const { return kind_ == Kind::kTimeout; }
  bool IsNoDescriptors() const { return kind_ == Kind::kNoDescriptors; }

  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  Kind kind_;
};

template <typename T>
using Result = std::expected<T, Error>;
// The result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, Error::Kind kind = Error::Kind::kOther) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// "context: cause", keeping the cause's kind so that a wrapped time-out is still a time-out.
Error Wrap(std::string_view context, const Error& cause);

// An error for a failed system call: "context: <strerror(errnum)>"; ETIMEDOUT and EAGAIN give
// Kind::kTimeout, EMFILE and ENFILE Kind::kNoDescriptors.
Error ErrnoError(std::string_view context, int errnum = errno);

// The kind of error a system error number stands for: kTimeout for ETIMEDOUT and EAGAIN,
// kNoDescriptors for EMFILE and ENFILE, kOther for the rest.
Error::Kind ErrnoKind(int errnum);

// The text of a system error number, as strerror gives it, thread-safe.
std::string ErrnoText(int errnum);

// The two end-of-stream errors of byte streams.
inline Error EofError() { return Error("EOF", Error::Kind::kEof); }
inline Error UnexpectedEofError() { return Error("unexpected EOF", Error::Kind::kUnexpectedEof); }

}  // namespace gw

template <>
struct fmt::formatter<gw::Error> : fmt::formatter<std::string_view> {
  auto format(const gw::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
