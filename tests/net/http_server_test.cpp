#include "net/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "net/dial.h"
#include "support/http_probe.h"
#include "support/process.h"

namespace gw {
namespace {

using State = HttpHeadParse::State;
using std::chrono::milliseconds;
using namespace std::chrono_literals;
using testing::ClosedByPeer;
using testing::Eventually;
using testing::HttpBody;
using testing::HttpExchange;
using testing::HttpStatus;

TEST(ParseRequestHeadTest, Table) {
  const std::string at_cap = [] {
    std::string h = "GET /metrics HTTP/1.1\r\nHost: a\r\nX: ";
    h += std::string(kHttpMaxHead - h.size() - 4, 'v');
    return h + "\r\n\r\n";
  }();
  ASSERT_EQ(at_cap.size(), kHttpMaxHead);
  struct Case {
    std::string bytes;
    State state;
    int status = 0;  // kRejected
    std::string method = "", path = "";
    size_t headers = 0;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n", State::kComplete, 0, "GET",
       "/metrics", 2},
      {"GET /metrics?name[]=up HTTP/1.1\r\nHost: a\r\n\r\n", State::kComplete, 0, "GET", "/metrics",
       1},
      {"HEAD /healthz HTTP/1.0\n\n", State::kComplete, 0, "HEAD", "/healthz"},
      {"\r\n\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", State::kComplete, 0, "GET", "/", 1},
      {"GET http://host:9/metrics?x HTTP/1.1\r\nHost: host:9\r\n\r\n", State::kComplete, 0, "GET",
       "/metrics", 1},
      {"GET HTTP://host HTTP/1.1\r\nHost: host\r\n\r\n", State::kComplete, 0, "GET", "/", 1},
      {"POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", State::kComplete, 0,
       "POST", "/metrics", 2},
      {at_cap + "body bytes past the head", State::kComplete, 0, "GET", "/metrics", 2},
      // Not there yet.
      {"", State::kIncomplete},
      {"\r", State::kIncomplete},
      {"GET /met", State::kIncomplete},
      {"GET /metrics HTTP/1.1\r\nHost: a\r\n", State::kIncomplete},
      {"GET /metrics HTTP/1.1\r\nHost: a\r\n\r", State::kIncomplete},
      // Malformed request lines, refused as soon as they show.
      {"\x16\x03\x01\x02\x00", State::kRejected, 400},
      {" GET", State::kRejected, 400},
      {"GET  /x", State::kRejected, 400},
      {"GET  /x HTTP/1.1\r\n\r\n", State::kRejected, 400},
      {"GET /x\r\n\r\n", State::kRejected, 400},
      {"GET /x HTTP/1.1 extra\r\n\r\n", State::kRejected, 400},
      {"GET /x HTTX/1.1\r\n\r\n", State::kRejected, 400},
      {"GET /x HTTP/1.10\r\n\r\n", State::kRejected, 400},
      {"GET x HTTP/1.1\r\n\r\n", State::kRejected, 400},
      {"GET http://host?q HTTP/1.1\r\n\r\n", State::kRejected, 400},
      {"G(T / HTTP/1.1\r\n\r\n", State::kRejected, 400},
      {"GET /\x7f HTTP/1.1\r\n\r\n", State::kRejected, 400},
      {"GET /x HTTP/2.0\r\n\r\n", State::kRejected, 505},
      {"GET /x HTTP/0.9\r\n\r\n", State::kRejected, 505},
      // Malformed header lines.
      {"GET / HTTP/1.1\r\nno colon\r\n\r\n", State::kRejected, 400},
      {"GET / HTTP/1.1\r\n: empty name\r\n\r\n", State::kRejected, 400},
      {"GET / HTTP/1.1\r\nName : v\r\n\r\n", State::kRejected, 400},
      {"GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", State::kRejected, 400},
      {"GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n", State::kRejected, 400},
      {"GET / HTTP/1.1\r\nX: a\rz\r\n\r\n", State::kRejected, 400},
      // Bodies are not read.
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", State::kRejected, 413},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       State::kRejected, 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", State::kRejected, 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\ncontent-length: 2\r\n\r\n",
       State::kRejected, 400},
      // Host: one in HTTP/1.1, at most one in HTTP/1.0, and a host in it.
      {"GET / HTTP/1.1\r\n\r\n", State::kRejected, 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", State::kRejected, 400},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", State::kRejected, 400},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", State::kRejected, 400},
      {"GET / HTTP/1.1\r\nHost: user@a\r\n\r\n", State::kRejected, 400},
      {"GET http://a/ HTTP/1.1\r\n\r\n", State::kRejected, 400},
      {"GET / HTTP/1.0\r\n\r\n", State::kComplete, 0, "GET", "/"},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", State::kComplete, 0, "GET", "/", 1},
      {"GET / HTTP/1.1\r\nHost: [::1]:9100\r\n\r\n", State::kComplete, 0, "GET", "/", 1},
      // The asterisk form, for OPTIONS alone.
      {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", State::kComplete, 0, "OPTIONS", "*", 1},
      {"GET * HTTP/1.1\r\nHost: a\r\n\r\n", State::kRejected, 400},
      {"OPTIONS *x HTTP/1.1\r\nHost: a\r\n\r\n", State::kRejected, 400},
      // Transfer-Encoding: 501 when the framing is sound but chunks are not taken, else 400.
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", State::kRejected, 501},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n", State::kRejected,
       501},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
       State::kRejected, 501},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", State::kRejected, 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", State::kRejected,
       400},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", State::kRejected,
       400},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n\r\n", State::kRejected, 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: \"chunked\"\r\n\r\n", State::kRejected,
       400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       State::kRejected, 400},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", State::kRejected, 400},
      // Over the cap: the request line unfinished, then the header lines.
      {"GET /" + std::string(kHttpMaxHead, 'a'), State::kRejected, 414},
      {std::string(kHttpMaxHead + 1, 'A'), State::kRejected, 400},
      {"GET / HTTP/1.1\r\nX: " + std::string(kHttpMaxHead, 'a'), State::kRejected, 431},
      {at_cap.substr(0, at_cap.size() - 1) + "x\r\n\r\n", State::kRejected, 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes.substr(0, 60)));
    HttpHeadParse p = ParseRequestHead(c.bytes);
    EXPECT_EQ(p.state, c.state);
    if (c.state == State::kRejected) {
      EXPECT_EQ(p.status, c.status);
    }
    if (c.state != State::kComplete) continue;
    EXPECT_EQ(p.request.method, c.method);
    EXPECT_EQ(p.request.path, c.path);
    EXPECT_EQ(p.request.headers.size(), c.headers);
    const std::string head = c.bytes.substr(0, p.head_size);
    EXPECT_TRUE(head.ends_with("\r\n\r\n") || head.ends_with("\n\n")) << head;
    EXPECT_LE(p.head_size, kHttpMaxHead);
  }
}

// Lookup ignores case, and blanks and tabs around a value are dropped while the colon inside
// "a.b:9" stays. A header present with no value gives an empty string, which callers can tell
// apart from the nullopt of an absent one.
TEST(ParseRequestHeadTest, HeaderValuesAndNames) {
  HttpHeadParse p = ParseRequestHead("GET / HTTP/1.1\r\nHost:  a.b:9 \t\r\nX-Y:\r\n\r\n");
  ASSERT_EQ(p.state, State::kComplete);
  EXPECT_EQ(p.request.Header("host"), "a.b:9");
  EXPECT_EQ(p.request.Header("x-y"), "");
  EXPECT_EQ(p.request.Header("Accept"), std::nullopt);
  EXPECT_EQ(p.request.version, "HTTP/1.1");
  EXPECT_EQ(p.request.target, "/");
}

TEST(FormatHttpResponseTest, ExactBytes) {
  HttpResponse r;
  r.status = 405;
  r.body = "no\n";
  r.headers.emplace_back("Allow", "GET, HEAD");
  EXPECT_EQ(FormatHttpResponse(r),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 3\r\nConnection: close\r\nAllow: GET, HEAD\r\n\r\nno\n");
  // Starting from a fresh response drops the 405 and the Allow header, so this half also pins the
  // default status of 200. Content-Length stays 2 although head_only leaves the body out.
  r = HttpResponse{};
  r.body = "ok";
  EXPECT_EQ(FormatHttpResponse(r, /*head_only=*/true),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\n");
}

// A server on a free loopback port that answers every path with its name.
std::unique_ptr<HttpServer> EchoServer(HttpServerOptions options = {}) {
  auto s = HttpServer::Start(
      "127.0.0.1:0",
      [](const HttpRequest& r) {
        HttpResponse out;
        // The path comes without its query, so "GET /a?b" is answered with the 6 bytes "GET /a".
        out.body = std::string(r.method) + " " + std::string(r.path);
        return out;
      },
      std::move(options));
  EXPECT_TRUE(s) << s.error().Text();
  // A failed start is recorded above but does not stop the calling test, so callers must check for
  // null before using the server.
  return s ? std::move(*s) : nullptr;
}

TEST(HttpServerTest, AnswersOneRequestPerConnectionAndCloses) {
  auto server = EchoServer();
  ASSERT_TRUE(server);
  std::string answer = HttpExchange(server->Addr(), "GET /a?b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(answer,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 6\r\n"
            "Connection: close\r\n\r\nGET /a");
  // HEAD: the length of the body that GET would have, no body.
  answer = HttpExchange(server->Addr(), "HEAD /abc HTTP/1.0\r\n\r\n");
  EXPECT_NE(answer.find("Content-Length: 9\r\n"), std::string::npos) << answer;
  EXPECT_EQ(HttpBody(answer), "");
  // A second request on the same connection is never read.
  answer =
      HttpExchange(server->Addr(), "GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(HttpBody(answer), "GET /1");
  // The absolute form reaches the handler with its path; OPTIONS * is the server's own.
  answer = HttpExchange(server->Addr(), "GET http://x:9/abs?q HTTP/1.1\r\nHost: x:9\r\n\r\n");
  EXPECT_EQ(HttpBody(answer), "GET /abs");
  answer = HttpExchange(server->Addr(), "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(answer,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  // A head over the cap, then more: 431, and the connection ends.
  answer =
      HttpExchange(server->Addr(), "GET / HTTP/1.1\r\n" + std::string(20000, 'x') + "\r\n\r\n");
  EXPECT_EQ(HttpStatus(answer), 431) << answer;
  EXPECT_EQ(HttpStatus(HttpExchange(server->Addr(), "BREW /pot HTTP/3.0\r\n\r\n")), 505);
}

void Send(TcpConn& c, std::string_view bytes) {
  std::string b(bytes);
  ASSERT_TRUE(c.Write({reinterpret_cast<uint8_t*>(b.data()), b.size()}));
}

// When every place is taken, the client whose bytes have been longest in coming gives way to a
// new one; the others are kept, and an answered client gives way before them.
TEST(HttpServerTest, AFullServerMakesRoomByClosingTheIdlestClient) {
  HttpServerOptions options;
  options.max_clients = 3;
  options.head_timeout = 120s;  // the idle clients stay for the whole test
  auto server = EchoServer(options);
  ASSERT_TRUE(server);
  std::vector<TcpConn> idle;
  for (int i = 0; i < 3; ++i) {
    auto c = Dial(server->Addr(), 10s);
    ASSERT_TRUE(c);
    idle.push_back(std::move(*c));
  }
  // It waits in the listen queue until the idle ones are past their grace.
  auto exchange = [&](std::string_view path) {
    return HttpBody(HttpExchange(server->Addr(), fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n",
                                                             path))) == fmt::format("GET {}", path);
  };
  EXPECT_TRUE(exchange("/whole"));
  EXPECT_TRUE(ClosedByPeer(idle[0], 20s));  // accepted first, and silent since
  EXPECT_FALSE(ClosedByPeer(idle[1], 50ms));
  EXPECT_FALSE(ClosedByPeer(idle[2], 50ms));
  // One answered that keeps its side open takes the free place; it gives way first.
  auto answered = Dial(server->Addr(), 10s);
  ASSERT_TRUE(answered);
  Send(*answered, "GET /done HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(HttpBody(testing::ReadToEnd(*answered, 20s)), "GET /done");
  EXPECT_TRUE(exchange("/next"));
  EXPECT_FALSE(ClosedByPeer(idle[1], 50ms));
  EXPECT_FALSE(ClosedByPeer(idle[2], 50ms));
}

// Clients that keep coming back and never finish their requests do not keep whole ones out.
TEST(HttpServerTest, IdleClientsThatReconnectDoNotKeepRequestsOut) {
  HttpServerOptions options;
  options.max_clients = 4;
  options.grace = 20ms;
  auto server = EchoServer(options);
  ASSERT_TRUE(server);
  std::atomic<bool> stop{false};
  std::vector<std::jthread> hostile;
  for (int i = 0; i < 8; ++i) {
    hostile.emplace_back([&] {
      while (!stop) {
        auto c = Dial(server->Addr(), 10s);
        if (!c) continue;
        std::string part = "GET / HTTP/1.1\r\nHost: x\r\nX-Wait: ";
        (void)c->Write({reinterpret_cast<uint8_t*>(part.data()), part.size()});
        (void)ClosedByPeer(*c, 500ms);
      }
    });
  }
  int served = 0;
  for (int i = 0; i < 20; ++i) {
    served +=
        HttpBody(HttpExchange(server->Addr(), "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n")) == "GET /ok";
  }
  stop = true;
  hostile.clear();
  EXPECT_EQ(served, 20);
}

// check_head refuses a request by its head: the answer comes without the body being awaited.
TEST(HttpServerTest, CheckHeadRefusesBeforeTheBodyIsRead) {
  HttpServerOptions options;
  options.max_body = 1000;
  options.request_timeout = 120s;
  options.check_head = [](const HttpRequest& r) -> std::optional<HttpResponse> {
    if (r.Header("Authorization") == "yes") return std::nullopt;
    HttpResponse out;
    out.status = 401;
    out.body = "no\n";
    return out;
  };
  auto server = EchoServer(options);
  ASSERT_TRUE(server);
  auto c = Dial(server->Addr(), 10s);
  ASSERT_TRUE(c);
  Send(*c, "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  std::string answer = testing::ReadToEnd(*c, 20s);
  EXPECT_EQ(HttpStatus(answer), 401) << answer;
  EXPECT_EQ(HttpBody(answer), "no\n");
  // Let through, the request is answered by the handler once its body is whole.
  EXPECT_EQ(HttpBody(HttpExchange(server->Addr(),
                                  "POST /y HTTP/1.1\r\nHost: x\r\n"
                                  "Authorization: yes\r\nContent-Length: 2\r\n\r\nab")),
            "POST /y");
  // It judges OPTIONS * too.
  EXPECT_EQ(HttpStatus(HttpExchange(server->Addr(), "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n")), 401);
}

TEST(HttpServerTest, AHeadThatTakesTooLongIsCutAtItsDeadline) {
  HttpServerOptions options;
  options.head_timeout = 300ms;
  auto server = EchoServer(options);
  ASSERT_TRUE(server);
  auto c = Dial(server->Addr(), 10s);
  ASSERT_TRUE(c);
  const auto start = std::chrono::steady_clock::now();
  std::string part = "GET / HTTP/1.1\r\nHost: x\r\n";
  ASSERT_TRUE(c->Write({reinterpret_cast<uint8_t*>(part.data()), part.size()}));
  EXPECT_TRUE(ClosedByPeer(*c, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

// Clients that send a byte now and then hold no thread: others are answered meanwhile.
TEST(HttpServerTest, TricklingClientsDoNotHoldOthersUp) {
  HttpServerOptions options;
  options.head_timeout = 120s;
  auto server = EchoServer(options);
  ASSERT_TRUE(server);
  std::vector<TcpConn> slow;
  for (int i = 0; i < 10; ++i) {
    auto c = Dial(server->Addr(), 10s);
    ASSERT_TRUE(c);
    slow.push_back(std::move(*c));
  }
  std::atomic<bool> stop{false};
  std::jthread trickle([&] {
    const std::string head = "GET /slow HTTP/1.1\r\nHost: x\r\nX: ";
    for (size_t i = 0; !stop; ++i) {
      for (TcpConn& c : slow) {
        uint8_t b = static_cast<uint8_t>(i < head.size() ? head[i] : 'x');
        (void)c.Write({&b, 1});
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(HttpBody(HttpExchange(server->Addr(), "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n")),
              "GET /fast");
  }
  stop = true;
  trickle.join();
  for (TcpConn& c : slow) EXPECT_FALSE(ClosedByPeer(c, 10ms));  // still being served
}

// A server that reads bodies up to max_body answers with the body it was given.
TEST(HttpServerTest, BodiesUpToTheCapReachTheHandlerWhole) {
  HttpServerOptions options;
  options.max_body = 100000;
  auto s = HttpServer::Start(
      "127.0.0.1:0",
      [](const HttpRequest& r) {
        HttpResponse out;
        out.body = fmt::format("{} {}:{}", r.method, r.body.size(), r.body.substr(0, 8));
        return out;
      },
      options);
  ASSERT_TRUE(s);
  const std::string addr = (*s)->Addr();
  auto post = [&](size_t n, std::string_view extra = "") {
    return HttpExchange(
        addr, fmt::format("POST /hook HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}{}", n,
                          std::string(n, 'b'), extra));
  };
  EXPECT_EQ(HttpBody(post(0)), "POST 0:");
  EXPECT_EQ(HttpBody(post(5)), "POST 5:bbbbb");
  // Larger than the head's buffer and one read, and exactly at the cap.
  EXPECT_EQ(HttpBody(post(100000)), "POST 100000:bbbbbbbb");
  // Bytes past the announced length are not part of the body.
  EXPECT_EQ(HttpBody(post(3, "next request")), "POST 3:bbb");
  EXPECT_EQ(HttpStatus(post(100001)), 413);
  EXPECT_EQ(
      HttpStatus(HttpExchange(
          addr, "POST /hook HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")),
      501);
  EXPECT_EQ(HttpStatus(
                HttpExchange(addr, "POST /hook HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n")),
            400);
}

// A body that stops short is never answered: the connection ends at the request's deadline.
TEST(HttpServerTest, ABodyThatStopsShortIsCutAtTheRequestDeadline) {
  HttpServerOptions options;
  options.max_body = 1000;
  options.head_timeout = 200ms;
  options.request_timeout = 500ms;
  auto server = EchoServer(options);
  ASSERT_TRUE(server);
  auto c = Dial(server->Addr(), 10s);
  ASSERT_TRUE(c);
  const auto start = std::chrono::steady_clock::now();
  std::string part = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc";
  ASSERT_TRUE(c->Write({reinterpret_cast<uint8_t*>(part.data()), part.size()}));
  EXPECT_EQ(testing::ReadToEnd(*c, 30s), "");
  EXPECT_TRUE(ClosedByPeer(*c, 1s));  // closed, not timed out
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
}

TEST(HttpServerTest, ABindFailureNamesTheAddress) {
  auto first = EchoServer();
  ASSERT_TRUE(first);
  // The first server's address carries the port it was really given, not 0, so this bind collides
  // for as long as that server is alive.
  auto second = HttpServer::Start(first->Addr(), [](const HttpRequest&) { return HttpResponse{}; });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(),
            "listen tcp " + first->Addr() + ": bind: address already in use");
}

}  // namespace
}  // namespace gw
