#include "support/loopback.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

namespace gw::testing {

std::string LoopbackSocket::addr() const { return fmt::format("127.0.0.1:{}", port); }

LoopbackSocket BindLoopbackPort(std::optional<int> listen_backlog) {
  LoopbackSocket s;
  s.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (!s.fd || ::bind(s.fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (listen_backlog && ::listen(s.fd.get(), *listen_backlog) != 0) ||
      ::getsockname(s.fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("cannot bind a loopback port");
  }
  s.port = ntohs(a.sin_port);
  return s;
}

}  // namespace gw::testing
