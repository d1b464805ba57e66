#include "net/http_message.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace gw {

namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) { return !s.empty() && std::ranges::all_of(s, IsTokenChar); }

// Visible ASCII, as a request target may hold (no blanks or controls).
bool IsTargetText(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return c > 0x20 && c < 0x7f; });
}

// A header value may hold anything but controls (the tab excepted).
bool IsFieldValue(std::string_view s) {
  return std::ranges::all_of(s, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// The line at pos, without its CRLF or LF, and where the next one starts; nullopt when the line
// has no end yet.
std::optional<std::pair<std::string_view, size_t>> LineAt(std::string_view bytes, size_t pos) {
  const size_t nl = bytes.find('\n', pos);
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = bytes.substr(pos, nl - pos);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::pair(line, nl + 1);
}

// The status of a request line, or 0 when it is good; fills the request's first fields.
int ParseRequestLine(std::string_view line, HttpRequest* req) {
  const size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return 400;
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return 400;
  }
  req->method = line.substr(0, sp1);
  req->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req->version = line.substr(sp2 + 1);
  if (!IsToken(req->method) || req->target.empty() || !IsTargetText(req->target)) return 400;
  const std::string_view v = req->version;
  if (v.size() != 8 || !v.starts_with("HTTP/") || v[5] < '0' || v[5] > '9' || v[6] != '.' ||
      v[7] < '0' || v[7] > '9') {
    return 400;
  }
  if (v[5] != '1') return 505;
  // The asterisk form names the server itself, and only OPTIONS may ask about it.
  if (req->target == "*") {
    if (req->method != "OPTIONS") return 400;
    req->path = req->target;
    return 0;
  }
  std::string_view path = req->target;
  // The absolute form ("http://host/path") names the same resource as its path.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (path.size() >= scheme.size() && EqualsNoCase(path.substr(0, scheme.size()), scheme)) {
      path.remove_prefix(scheme.size());
      const size_t slash = path.find_first_of("/?");
      path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
      if (path.starts_with('?')) return 400;
      break;
    }
  }
  if (!path.starts_with('/')) return 400;
  req->path = path.substr(0, path.find('?'));
  return 0;
}

// Whether a Host value can be uri-host [":" port]: a name, an IPv4 or bracketed IPv6 address
// (empty is allowed: a target without an authority).
bool IsHostValue(std::string_view s) {
  return std::ranges::all_of(s, [](char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=:%[]").find(c) != std::string_view::npos;
  });
}

// The status for a request whose Host header lines break the rules, or 0: an HTTP/1.1 request
// has exactly one, any request at most one, and its value must be a host.
int CheckHost(const HttpRequest& req) {
  int hosts = 0;
  for (const HttpHeader& h : req.headers) {
    if (!EqualsNoCase(h.name, "Host")) continue;
    if (++hosts > 1 || !IsHostValue(h.value)) return 400;
  }
  return hosts == 0 && req.version != "HTTP/1.0" ? 400 : 0;
}

// The status for a request with a Transfer-Encoding: no body is ever taken in chunks, so 501 when
// the framing is sound (the last coding is chunked, applied once), else 400, as for a coding
// list that is empty, chunked that is not last, a Content-Length beside it, or HTTP/1.0.
int CheckTransferEncoding(const HttpRequest& req, bool content_length) {
  if (content_length || req.version == "HTTP/1.0") return 400;
  int chunked = 0;
  std::string_view last;
  for (const HttpHeader& h : req.headers) {
    if (!EqualsNoCase(h.name, "Transfer-Encoding")) continue;
    std::string_view list = h.value;
    while (!list.empty()) {
      const size_t comma = list.find(',');
      std::string_view coding = TrimBlanks(list.substr(0, comma));
      coding = TrimBlanks(coding.substr(0, coding.find(';')));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (coding.empty()) continue;  // empty list elements are allowed and mean nothing
      if (!IsToken(coding)) return 400;
      if (EqualsNoCase(coding, "chunked")) ++chunked;
      last = coding;
    }
  }
  if (last.empty() || !EqualsNoCase(last, "chunked") || chunked > 1) return 400;
  return 501;
}

// The status for a request whose body is refused (or whose length is unreadable), or 0; the
// announced length in *length.
int CheckBody(const HttpRequest& req, size_t max_body, size_t* body_size) {
  std::optional<uint64_t> length;
  bool transfer_encoding = false;
  for (const HttpHeader& h : req.headers) {
    if (EqualsNoCase(h.name, "Transfer-Encoding")) transfer_encoding = true;
    if (!EqualsNoCase(h.name, "Content-Length")) continue;
    uint64_t value = 0;
    if (h.value.empty()) return 400;
    for (char c : h.value) {
      if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return 400;
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (length && *length != value) return 400;
    length = value;
  }
  if (transfer_encoding) return CheckTransferEncoding(req, length.has_value());
  if (length.value_or(0) > max_body) return 413;
  *body_size = static_cast<size_t>(length.value_or(0));
  return 0;
}

std::string_view Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

}  // namespace

HttpResponse StatusOnly(int status) {
  HttpResponse r;
  r.status = status;
  r.body = fmt::format("{}\n", Reason(status));
  return r;
}

std::optional<std::string_view> HttpRequest::Header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (EqualsNoCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

HttpHeadParse ParseRequestHead(std::string_view bytes, size_t max_head, size_t max_body) {
  HttpHeadParse out;
  auto reject = [&](int status) {
    out.state = HttpHeadParse::State::kRejected;
    out.status = status;
    out.request = {};
    return out;
  };
  const bool over = bytes.size() > max_head;
  const std::string_view head = bytes.substr(0, max_head);
  size_t pos = 0;
  // Empty lines before the request line are left over from an earlier exchange: skipped.
  while (pos < head.size()) {
    if (head[pos] == '\n') {
      ++pos;
    } else if (head.substr(pos, 2) == "\r\n") {
      pos += 2;
    } else {
      break;
    }
  }
  auto first = LineAt(head, pos);
  if (!first) {
    // Unfinished: refuse what cannot become a request line (a TLS hello, binary noise) at once.
    const std::string_view part = head.substr(pos);
    if (part == "\r") return over ? reject(400) : out;  // the rest of a blank line to come
    const size_t sp = part.find(' ');
    const std::string_view method = part.substr(0, sp);
    if (!std::ranges::all_of(method, IsTokenChar)) return reject(400);
    if (sp != std::string_view::npos && (sp == 0 || !IsTargetText(part.substr(sp + 1, 1)))) {
      return reject(400);
    }
    if (!over) return out;
    return reject(sp != std::string_view::npos ? 414 : 400);
  }
  if (int status = ParseRequestLine(first->first, &out.request); status != 0) {
    return reject(status);
  }
  pos = first->second;
  for (;;) {
    auto line = LineAt(head, pos);
    if (!line) {
      if (!over) {
        out.request = {};
        return out;
      }
      return reject(431);
    }
    pos = line->second;
    const std::string_view text = line->first;
    if (text.empty()) break;
    const size_t colon = text.find(':');
    // No colon, a blank before it (or a folded line), or a control in the value: malformed.
    if (colon == std::string_view::npos || !IsToken(text.substr(0, colon))) return reject(400);
    const std::string_view value = TrimBlanks(text.substr(colon + 1));
    if (!IsFieldValue(value)) return reject(400);
    out.request.headers.push_back({text.substr(0, colon), value});
  }
  if (int status = CheckHost(out.request); status != 0) return reject(status);
  if (int status = CheckBody(out.request, max_body, &out.body_size); status != 0) {
    return reject(status);
  }
  out.state = HttpHeadParse::State::kComplete;
  out.head_size = pos;
  return out;
}

std::string FormatHttpResponse(const HttpResponse& response, bool head_only) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n",
      response.status, Reason(response.status), response.content_type, response.body.size());
  for (const auto& [name, value] : response.headers) {
    out += fmt::format("{}: {}\r\n", name, value);
  }
  out += "\r\n";
  if (!head_only) out += response.body;
  return out;
}

}  // namespace gw
