// HTTP/1.x messages as the daemon's small server (net/http_server.h) reads and writes them: the
// request head parsed from the bytes received so far, and the bytes of an answer.
//
// Framing follows HTTP/1.1: a Content-Length that is not a number is answered 400; an HTTP/1.1
// request without a Host line, or any request with two or with a value that is no host, 400; a
// Transfer-Encoding 400 where the framing is unsound (chunked not last or twice, beside a
// Content-Length, or in HTTP/1.0), else 501 (no body is taken in chunks). A target in absolute
// form ("http://host/path") names its path.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gw {

inline constexpr size_t kHttpMaxHead = 8 * 1024;

struct HttpHeader {
  std::string_view name;   // as sent; compare without regard to case
  std::string_view value;  // without the white space around it
};

// A parsed request head; the views point into the bytes that were parsed.
struct HttpRequest {
  std::string_view method;   // "GET"
  std::string_view target;   // "/metrics?x=1", as sent
  std::string_view path;     // the target up to '?'
  std::string_view version;  // "HTTP/1.1" or "HTTP/1.0"
  std::vector<HttpHeader> headers;
  std::string_view body;  // Content-Length bytes after the head (empty when none was allowed)
  std::string_view peer;  // the client's "host:port" (set by HttpServer)

  // The value of the first header of that name (any case); nullopt when there is none.
  std::optional<std::string_view> Header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // more header lines, e.g. Allow
};

// What ParseRequestHead made of the bytes received so far.
struct HttpHeadParse {
  enum class State {
    kIncomplete,  // no end of the head yet, and still within the cap: read more
    kComplete,    // request holds the head, which took head_size bytes; body_size bytes follow
    kRejected,    // answer status (400, 413, 414, 431, 501 or 505) and close
  };
  State state = State::kIncomplete;
  int status = 0;
  size_t head_size = 0;
  size_t body_size = 0;  // the Content-Length, at most the max_body allowed
  HttpRequest request;
};

// Parses the request head at the start of bytes: request line, header lines and the blank line
// that ends them (CRLF or a bare LF ends a line; empty lines before the request line are skipped).
// A head that does not end within max_head bytes is rejected: 414 while the request line is
// unfinished, else 431. Malformed lines give 400, an HTTP version other than 1.x 505, the Host
// and Transfer-Encoding rules of the file comment 400 or 501. A Content-Length above max_body
// gives 413 (the body itself is not looked at: request.body stays empty). The target "*" is taken
// from OPTIONS only, with path "*".
HttpHeadParse ParseRequestHead(std::string_view bytes, size_t max_head = kHttpMaxHead,
                               size_t max_body = 0);

// The bytes of an answer: status line, Content-Type, Content-Length, "Connection: close", the
// extra headers, and the body unless head_only (an answer to HEAD keeps the body's length).
std::string FormatHttpResponse(const HttpResponse& response, bool head_only = false);

// An answer of the status alone: its reason phrase ("Not Found") and a newline as the body.
HttpResponse StatusOnly(int status);

}  // namespace gw
