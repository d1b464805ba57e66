// A raw HTTP/1.x client for the tests of the HTTP servers: it sends exactly the bytes it is given
// (hostile ones included) and reads what comes back, on the project's own connections.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "net/dial.h"
#include "net/tcp_conn.h"

namespace gw::testing {

// Everything the peer sends until it closes, or until the deadline; "" when nothing came.
inline std::string ReadToEnd(TcpConn& conn, std::chrono::milliseconds timeout) {
  (void)conn.SetReadDeadline(std::chrono::steady_clock::now() + timeout);
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = conn.Read(buf);
    if (!n) return out;  // EOF, reset or the deadline
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// Connects, sends the request whole and returns the answer read until the server closes.
inline std::string HttpExchange(std::string_view addr, std::string_view request,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto conn = Dial(addr, timeout);
  if (!conn) return "";
  (void)conn->SetWriteDeadline(std::chrono::steady_clock::now() + timeout);
  std::string bytes(request);
  if (!conn->Write({reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()})) return "";
  return ReadToEnd(*conn, timeout);
}

// The status code of an answer ("HTTP/1.1 404 ..." gives 404); 0 when there is none.
inline int HttpStatus(std::string_view answer) {
  if (!answer.starts_with("HTTP/1.") || answer.size() < 12) return 0;
  return std::atoi(std::string(answer.substr(9, 3)).c_str());
}

// The body of an answer (after the blank line).
inline std::string HttpBody(std::string_view answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string_view::npos ? "" : std::string(answer.substr(end + 4));
}

// Whether the peer has closed the connection (EOF or reset) within wait; false when it is still
// open and silent then.
inline bool ClosedByPeer(TcpConn& conn, std::chrono::milliseconds wait) {
  (void)conn.SetReadDeadline(std::chrono::steady_clock::now() + wait);
  uint8_t buf[512];
  for (;;) {
    auto n = conn.Read(buf);
    if (!n) return !n.error().IsTimeout();
  }
}

}  // namespace gw::testing
