#include "utils/error.h"

#include <cstring>

namespace gw {

Error Wrap(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.Text().size());
  text.append(context).append(": ").append(cause.Text());
  return Error(std::move(text), cause.kind());
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  return std::string(strerror_r(errnum, buf, sizeof buf));
}

Error::Kind ErrnoKind(int errnum) {
  switch (errnum) {
    case ETIMEDOUT:
    case EAGAIN:
      return Error::Kind::kTimeout;
    case EMFILE:
    case ENFILE:
      return Error::Kind::kNoDescriptors;
    default:
      return Error::Kind::kOther;
  }
}

Error ErrnoError(std::string_view context, int errnum) {
  return Wrap(context, Error(ErrnoText(errnum), ErrnoKind(errnum)));
}

}  // namespace gw
