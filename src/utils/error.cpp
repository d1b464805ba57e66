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

Error ErrnoError(std::string_view context, int errnum) {
  Error::Kind kind = (errnum == ETIMEDOUT || errnum == EAGAIN) ? Error::Kind::kTimeout
                                                                : Error::Kind::kOther;
  return Wrap(context, Error(ErrnoText(errnum), kind));
}

}  // namespace gw
