#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <stdexcept>

#include "support/loopback.h"

namespace gw::testing {

namespace {

// Connects to "127.0.0.1:PORT"; -1 for any other target or a failure.
int ConnectLoopback(const std::string& target) {
  if (!target.starts_with("127.0.0.1:")) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(10))));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

ConnectProxy::ConnectProxy(int refuse_status) : refuse_status_(refuse_status) {
  std::signal(SIGPIPE, SIG_IGN);
  LoopbackSocket listener = BindLoopbackPort(8);
  port_ = static_cast<uint16_t>(listener.port);
  listen_fd_ = listener.fd.release();
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Serve(); });
}

ConnectProxy::~ConnectProxy() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(wake_fd_);
  ::close(listen_fd_);
}

std::string ConnectProxy::Url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<std::string> ConnectProxy::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool ConnectProxy::WaitForRequests(size_t n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return requests_.size() >= n; });
}

bool ConnectProxy::Stopped() const {
  std::lock_guard lock(mu_);
  return stop_;
}

void ConnectProxy::Serve() {
  while (!Stopped()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ServeConnection(fd);
    ::close(fd);
  }
}

void ConnectProxy::ServeConnection(int fd) {
  std::string head;
  char buf[16 * 1024];
  size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN)) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  std::string rest = head.substr(end + 4);  // bytes the client sent ahead of the answer
  head.resize(end + 4);
  {
    std::lock_guard lock(mu_);
    requests_.push_back(head);
  }
  cv_.notify_all();

  // "CONNECT host:port HTTP/1.1"
  std::string line = head.substr(0, head.find("\r\n"));
  int upstream = -1;
  if (refuse_status_ == 0 && line.starts_with("CONNECT ")) {
    upstream = ConnectLoopback(line.substr(8, line.rfind(' ') - 8));
  }
  if (upstream < 0) {
    int status = refuse_status_ != 0 ? refuse_status_ : 502;
    WriteAll(fd, fmt::format("HTTP/1.1 {} Refused\r\nContent-Length: 0\r\n\r\n", status));
    return;
  }
  if (!WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n") || !WriteAll(upstream, rest)) {
    ::close(upstream);
    return;
  }
  for (;;) {
    pollfd fds[3] = {{fd, POLLIN, 0}, {upstream, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 3, -1) <= 0 || (fds[2].revents & POLLIN)) break;
    int from = (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) ? fd : upstream;
    int to = from == fd ? upstream : fd;
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0 || !WriteAll(to, std::string_view(buf, static_cast<size_t>(n)))) break;
  }
  ::close(upstream);
}

}  // namespace gw::testing
