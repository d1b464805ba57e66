// A small HTTP/1.x server with hard budgets, for endpoints that answer a few paths (the metrics
// endpoint, the relay's webhook) to clients that may be hostile.
//
// One thread runs one poll(2) loop over the listener and every client; sockets are non-blocking,
// so a slow or silent client costs a descriptor and a small buffer, never a thread. Each
// connection carries one request: the answer always has Content-Length and "Connection: close",
// and the connection is closed after it. Budgets (HttpServerOptions):
//   - at most max_clients connections at once. When every place is taken, the next connection
//     takes the place of the client that keeps the server waiting longest: one already answered
//     whose close is pending first, else the one whose last bytes came (or went) longest ago,
//     but never one accepted less than grace ago; until one may give way, new connections wait
//     in the listen queue. A request that waited there is read as soon as it is accepted, so
//     idle clients, however often they come back, cannot keep out one that sends its request
//     whole: it waits about grace for every max_clients of them ahead of it;
//   - the request head (request line and header lines) at most max_head bytes: a longer one is
//     answered 431 (414 while the request line itself is unfinished);
//   - the whole head must arrive within head_timeout of the accept, or the connection is closed;
//   - a request body (by Content-Length) at most max_body bytes, else 413; with max_body 0 (the
//     default) no body is read and a request announcing one is answered 413;
//   - check_head may refuse a request as soon as its head is in, before its body is waited for;
//   - the whole request, body included, must arrive within request_timeout of the accept, or the
//     connection is closed;
//   - the answer must be taken by the client within write_timeout, or the connection is closed.
// Requests are framed as net/http_message.h describes; "OPTIONS *" is answered 200 by the server
// itself.
// When accept fails (descriptors exhausted) the listener rests for a moment instead of spinning,
// and on_accept_error hears of it once per episode.
//
// Thread-safety: the handler runs on the server's thread, one request at a time; it must not
// block for long, since every other client waits meanwhile. Start and the destructor are called
// from one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/http_message.h"
#include "net/tcp_listener.h"
#include "utils/error.h"
#include "utils/fd.h"

namespace gw {

inline constexpr size_t kHttpMaxClients = 16;

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

struct HttpServerOptions {
  size_t max_clients = kHttpMaxClients;
  size_t max_head = kHttpMaxHead;
  size_t max_body = 0;                               // 0: requests with a body are refused (413)
  std::chrono::milliseconds head_timeout{5000};      // from the accept to the end of the head
  std::chrono::milliseconds request_timeout{10000};  // from the accept to the end of the body
  std::chrono::milliseconds write_timeout{10000};    // from the end of the head to the answer sent
  std::chrono::milliseconds grace{250};  // a client accepted this recently never gives way
  // Judges a request by its head, before its body is read (on the server's thread, once the head
  // is whole and well-formed): an answer refuses the request with it at once, body unread;
  // nullopt lets the request go on to the handler. Null: every request goes on.
  std::function<std::optional<HttpResponse>(const HttpRequest&)> check_head;
  // Hears of a failed accept, once per run of failures (called on the server's thread).
  std::function<void(const Error&)> on_accept_error;
  // Hears of a request the server refused itself (400, 413, 414, 431, 501, 505), with the client's
  // "host:port" (called on the server's thread).
  std::function<void(int status, std::string_view peer)> on_refused;
};

// The error of a server that could not start, as the programs that serve report it: "listen on
// <address> failed: <reason>", the listener's own repetition of the address left out.
Error ListenFailed(std::string_view address, const Error& cause);

class HttpServer {
 public:
  // Listens on "host:port" and starts serving on a thread of its own. Errors are those of
  // TcpListener::Listen ("listen tcp <address>: bind: address already in use") or the thread's.
  static Result<std::unique_ptr<HttpServer>> Start(std::string_view address, HttpHandler handler,
                                                   HttpServerOptions options = {});
  // Stops serving: closes the listener and every connection, and joins the thread.
  ~HttpServer();
  // The thread and the loop refer to this object by address.
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound "host:port" (the real port when 0 was asked for).
  const std::string& Addr() const { return addr_; }
  // The most descriptors the server holds at once: the listener, its wake-up, the clients and
  // one accepted while the client that gives way to it is closed.
  size_t MaxDescriptors() const { return options_.max_clients + 3; }

 private:
  struct Client;
  HttpServer(TcpListener listener, UniqueFd wake, HttpHandler handler, HttpServerOptions options);
  void Loop(std::stop_token stop);
  void AcceptAll(std::vector<Client>* clients);
  // The client that gives way to a new one when every place is taken; null when none may yet.
  Client* GiveWay(std::vector<Client>* clients, Deadline now) const;
  // Moves a client on after poll saw events on it; false: close it.
  bool Serve(Client* client);
  // Answers the head read so far once it is whole (or refused); eof: the client sends no more.
  bool Answer(Client* client, bool eof);
  bool Flush(Client* client);
  // Readies a client that gives way to a new one for its close.
  static void Evict(Client* client);

  TcpListener listener_;
  std::string addr_;
  UniqueFd wake_;  // an eventfd written by the destructor
  HttpHandler handler_;
  HttpServerOptions options_;
  Deadline listener_rests_until_{};  // after a failed accept
  bool accept_failing_ = false;      // on_accept_error was called for the current run of failures
  std::jthread thread_;              // last: stops before the members it uses go away
};

}  // namespace gw
