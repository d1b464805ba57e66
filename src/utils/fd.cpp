#include "utils/fd.h"

#include <cerrno>

namespace gw {

int WriteAll(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // nothing taken: trying again could spin for ever
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace gw
