// A small HTTP CONNECT proxy on 127.0.0.1 for tests of clients that tunnel through a proxy. It
// records the head of every CONNECT request it receives and either refuses it with a given
// status or connects to the named loopback address, answers 200 and relays bytes both ways until
// either side closes. Connections are served one after another.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gw::testing {

class ConnectProxy {
 public:
  // refuse_status: 0 to tunnel, or the status to answer every CONNECT with (403, 407, ...).
  // Throws std::runtime_error when it cannot listen.
  explicit ConnectProxy(int refuse_status = 0);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT", the form proxy variables take.
  std::string Url() const;
  // The heads (request line and headers, up to the blank line) of the requests received.
  std::vector<std::string> Requests() const;
  bool WaitForRequests(size_t n) const;

 private:
  void Serve();
  void ServeConnection(int fd);
  bool Stopped() const;

  const int refuse_status_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mu_;  // guards the members below
  mutable std::condition_variable cv_;
  bool stop_ = false;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace gw::testing
