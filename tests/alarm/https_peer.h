// A real HTTPS/1.1 server on 127.0.0.1 for the robot client's tests: OpenSSL on a loopback
// socket, one connection at a time, several requests per connection. It records every request
// byte for byte with the time it arrived, and answers each with what the test's responder says
// (status, body, extra headers, a delay, holding the reply until the test releases it, a long or
// endless body, the reply trickled out one byte at a time, or the robot's refusal while it is
// throttled).
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace gw::testing {

struct HttpRequest {
  std::string head;  // request line and headers, up to and including the blank line
  std::string body;
  std::chrono::steady_clock::time_point received;

  std::string RequestLine() const { return head.substr(0, head.find("\r\n")); }
  // The value of a header (name matched without regard to case), or "" when absent.
  std::string Header(std::string_view name) const {
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      size_t start = pos + 2, end = head.find("\r\n", start);
      std::string line = head.substr(start, end - start);
      size_t colon = line.find(':');
      if (colon != std::string::npos && colon == name.size() &&
          std::equal(name.begin(), name.end(), line.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        size_t v = line.find_first_not_of(' ', colon + 1);
        return v == std::string::npos ? "" : line.substr(v);
      }
      pos = end;
    }
    return "";
  }
  // The raw (still escaped) value of a query parameter, or "".
  std::string QueryParam(std::string_view key) const {
    std::string line = RequestLine();
    size_t q = line.find('?'), sp = line.rfind(' ');
    if (q == std::string::npos) return "";
    std::string query = line.substr(q + 1, sp - q - 1);
    for (size_t start = 0; start <= query.size();) {
      size_t amp = query.find('&', start);
      std::string kv = query.substr(start, amp == std::string::npos ? amp : amp - start);
      if (kv.starts_with(std::string(key) + "=")) return kv.substr(key.size() + 1);
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
    return "";
  }
};

struct HttpReply {
  int status = 200;
  std::string body = R"({"errcode":0,"errmsg":"ok"})";
  std::chrono::milliseconds delay{0};
  bool hold = false;                     // wait for Release() before answering
  std::string headers;                   // extra header lines, each ending in "\r\n"
  size_t filler = 0;                     // bytes of 'x' after the body, counted in Content-Length
  bool endless = false;                  // a chunked body of 'x' that never ends
  std::chrono::milliseconds trickle{0};  // the pause between single bytes of the reply

  // The robot's reply while it is throttled.
  static HttpReply Throttled() {
    HttpReply r;
    r.body = R"({"errcode":130101,"errmsg":"send too fast, exceed 20 times per minute"})";
    return r;
  }
};

class HttpsPeer {
 public:
  // Answers request number `index` (from 0).
  using Responder = std::function<HttpReply(const HttpRequest&, size_t index)>;

  // max_tls_version (TLS1_1_VERSION, ...) caps what the peer offers; 0: no cap.
  HttpsPeer(const std::string& cert_file, const std::string& key_file,
            Responder responder = nullptr, int max_tls_version = 0)
      : responder_(std::move(responder)) {
    std::signal(SIGPIPE, SIG_IGN);  // a client that gave up must not end the test binary
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ != nullptr && max_tls_version != 0) {
      SSL_CTX_set_security_level(ctx_, 0);  // old versions need the lowest level
      SSL_CTX_set_min_proto_version(ctx_, 0);
      SSL_CTX_set_max_proto_version(ctx_, max_tls_version);
    }
    if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("TLS server set-up failed");
    }
    LoopbackSocket listener = BindLoopbackPort(8);
    port_ = static_cast<uint16_t>(listener.port);
    listen_fd_ = listener.fd.release();
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Serve(); });
  }

  ~HttpsPeer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
    }
    cv_.notify_all();
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
    ::close(wake_fd_);
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
  }

  uint16_t port() const { return port_; }
  std::string Endpoint() const { return fmt::format("https://127.0.0.1:{}", port_); }

  std::vector<HttpRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The arrival times of the requests, in order.
  std::vector<std::chrono::steady_clock::time_point> RequestTimes() const {
    std::lock_guard lock(mu_);
    std::vector<std::chrono::steady_clock::time_point> out;
    for (const auto& r : requests_) out.push_back(r.received);
    return out;
  }
  // A responder that refuses the first n requests as a throttled robot and accepts the rest.
  static Responder ThrottleFirst(size_t n) {
    return [n](const HttpRequest&, size_t index) {
      return index < n ? HttpReply::Throttled() : HttpReply{};
    };
  }
  // Connections accepted, whether or not their TLS handshake succeeded.
  int Connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }
  bool WaitForConnections(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return connections_ >= n; });
  }
  // Lets held replies go.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  bool Stopped() {
    std::lock_guard lock(mu_);
    return stop_;
  }

  void Serve() {
    while (!Stopped()) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN)) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mu_);
        ++connections_;
        conn_fd_ = fd;
        if (stop_) ::shutdown(fd, SHUT_RDWR);
      }
      cv_.notify_all();
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) ServeConnection(ssl);
      ERR_clear_error();
      SSL_free(ssl);
      {
        std::lock_guard lock(mu_);
        conn_fd_ = -1;
      }
      ::close(fd);
    }
  }

  void ServeConnection(SSL* ssl) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
      }
      HttpRequest req;
      req.head = buf.substr(0, head_end + 4);
      std::string length_text = req.Header("Content-Length");
      size_t length = length_text.empty() ? 0 : std::stoul(length_text);
      while (buf.size() < head_end + 4 + length) {
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
      }
      req.body = buf.substr(head_end + 4, length);
      buf.erase(0, head_end + 4 + length);
      req.received = std::chrono::steady_clock::now();
      size_t index;
      {
        std::lock_guard lock(mu_);
        index = requests_.size();
        requests_.push_back(req);
      }
      cv_.notify_all();

      HttpReply reply = responder_ ? responder_(req, index) : HttpReply{};
      {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, reply.delay, [&] { return stop_; });
        if (reply.hold) cv_.wait(lock, [&] { return stop_ || released_; });
        if (stop_) return;
      }
      if (!WriteReply(ssl, reply)) return;
    }
  }

  // Writes one reply; false when the client went away or the peer is stopping.
  bool WriteReply(SSL* ssl, const HttpReply& reply) {
    std::string head =
        fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\n{}", reply.status,
                    reply.status == 200 ? "OK" : "Error", reply.headers);
    head += reply.endless ? "Transfer-Encoding: chunked\r\n\r\n"
                          : fmt::format("Content-Length: {}\r\n\r\n{}",
                                        reply.body.size() + reply.filler, reply.body);
    auto write = [&](std::string_view bytes) {
      if (reply.trickle.count() == 0) {
        return !Stopped() && SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
      }
      for (char c : bytes) {
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, reply.trickle, [&] { return stop_; })) return false;
        lock.unlock();
        if (SSL_write(ssl, &c, 1) <= 0) return false;
      }
      return true;
    };
    if (!write(head)) return false;
    const std::string chunk(16 * 1024, 'x');
    if (reply.endless) {
      const std::string framed = fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
      for (;;) {
        if (!write(framed)) return false;
      }
    }
    for (size_t left = reply.filler; left > 0;) {
      size_t n = std::min(left, chunk.size());
      if (!write(std::string_view(chunk).substr(0, n))) return false;
      left -= n;
    }
    return true;
  }

  Responder responder_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool stop_ = false;
  bool released_ = false;
  int conn_fd_ = -1;
  int connections_ = 0;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

}  // namespace gw::testing
