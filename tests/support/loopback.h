// Loopback sockets for test peers: a TCP port on 127.0.0.1 that the kernel picks, held by the
// caller. Not thread-bound; the caller owns the descriptor.
#pragma once

#include <optional>
#include <string>

#include "utils/fd.h"

namespace gw::testing {

struct LoopbackSocket {
  UniqueFd fd;
  int port = 0;
  std::string addr() const;  // "127.0.0.1:port"
};

// A TCP socket (close-on-exec) bound to 127.0.0.1 on a free port, listening with the backlog when
// one is given. Without one nothing accepts: while the socket is held, connections to the port are
// refused and no other socket takes it. Throws std::runtime_error when the socket cannot be set up.
LoopbackSocket BindLoopbackPort(std::optional<int> listen_backlog = std::nullopt);

}  // namespace gw::testing
