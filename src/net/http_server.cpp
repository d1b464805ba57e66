#include "net/http_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <span>
#include <string>

namespace gw {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long the listener rests after a failed accept (descriptors exhausted): long enough not to
// spin, short enough that scrapes resume soon after descriptors are free again.
constexpr auto kAcceptRest = std::chrono::milliseconds(100);
// How long, after the answer, the rest of what the client sends is read and dropped before the
// close: closing with unread bytes would reset the connection and could take the answer with it.
// At most kLingerBytes are dropped so.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 1024 * 1024;
// Accepts per wake-up, so that a flood of connections does not starve the clients.
constexpr int kAcceptsPerWake = 64;
constexpr size_t kReadChunk = 4096;

std::span<uint8_t> BytesFrom(std::string& s, size_t from) {
  return {reinterpret_cast<uint8_t*>(s.data()) + from, s.size() - from};
}

}  // namespace

struct HttpServer::Client {
  enum class Phase { kHead, kWrite, kLinger };

  Client(TcpConn c, Deadline now, Deadline d, Deadline r)
      : conn(std::move(c)), deadline(d), request_end(r), accepted(now), progress(now) {}

  TcpConn conn;
  Deadline deadline;
  Deadline request_end;  // the body must be whole by then
  Deadline accepted;
  Deadline progress;  // the accept, or the last time bytes came in or went out
  Phase phase = Phase::kHead;
  bool head_checked = false;  // check_head has let the request on
  std::string in;             // the request head so far, then the body after it
  size_t want = 0;            // once the head is whole: the bytes of head and body together
  std::string out;            // the answer
  size_t sent = 0;            // of the answer; then what the linger dropped
  bool done = false;
};

Error ListenFailed(std::string_view address, const Error& cause) {
  std::string why = cause.Text();
  const std::string context = fmt::format("listen tcp {}: ", address);
  if (why.starts_with(context)) why.erase(0, context.size());
  return Error(fmt::format("listen on {} failed: {}", address, why));
}

Result<std::unique_ptr<HttpServer>> HttpServer::Start(std::string_view address, HttpHandler handler,
                                                      HttpServerOptions options) {
  auto listener = TcpListener::Listen(address);
  if (!listener) return Fail(listener.error());
  UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return Fail(ErrnoError("eventfd"));
  std::unique_ptr<HttpServer> self(new HttpServer(std::move(*listener), std::move(wake),
                                                  std::move(handler), std::move(options)));
  try {
    self->thread_ = std::jthread([s = self.get()](std::stop_token stop) { s->Loop(stop); });
  } catch (const std::system_error& e) {
    return Fail(fmt::format("start the server thread: {}", e.what()));
  }
  return self;
}

HttpServer::HttpServer(TcpListener listener, UniqueFd wake, HttpHandler handler,
                       HttpServerOptions options)
    : listener_(std::move(listener)),
      addr_(listener_.Addr()),
      wake_(std::move(wake)),
      handler_(std::move(handler)),
      options_(std::move(options)) {}

HttpServer::~HttpServer() {
  if (thread_.joinable()) {
    thread_.request_stop();
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
}

void HttpServer::Loop(std::stop_token stop) {
  std::vector<Client> clients;
  std::vector<pollfd> fds;
  while (!stop.stop_requested()) {
    const Deadline now = SteadyClock::now();
    // With every place taken, the listener waits until some client may give way.
    Deadline room_at = now;
    if (clients.size() >= options_.max_clients && GiveWay(&clients, now) == nullptr) {
      room_at = kNoDeadline;
      for (const Client& c : clients) room_at = std::min(room_at, c.accepted + options_.grace);
    }
    const Deadline listen_at = std::max(listener_rests_until_, room_at);
    const bool listening = now >= listen_at;
    Deadline wake_at = listening ? kNoDeadline : listen_at;
    fds.clear();
    fds.push_back({wake_.get(), POLLIN, 0});
    fds.push_back({listening ? listener_.fd() : -1, POLLIN, 0});  // poll skips a negative fd
    for (const Client& c : clients) {
      fds.push_back({c.conn.fd(),
                     static_cast<short>(c.phase == Client::Phase::kWrite ? POLLOUT : POLLIN), 0});
      wake_at = std::min(wake_at, c.deadline);
    }
    timespec ts{};
    timespec* tsp = nullptr;
    if (wake_at != kNoDeadline) {
      const auto left =
          std::max(std::chrono::nanoseconds::zero(),
                   std::chrono::duration_cast<std::chrono::nanoseconds>(wake_at - now));
      ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
      tsp = &ts;
    }
    const int ready = ::ppoll(fds.data(), fds.size(), tsp, nullptr);
    if (ready < 0) {
      if (errno != EINTR) listener_rests_until_ = SteadyClock::now() + kAcceptRest;
      continue;
    }
    if (stop.stop_requested()) break;
    for (size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      const short revents = fds[i + 2].revents;
      if (revents != 0 && !Serve(&c)) c.done = true;
      // A deadline ends the client in whatever phase it is: nothing more is owed to it.
      if (SteadyClock::now() >= c.deadline) c.done = true;
    }
    std::erase_if(clients, [](const Client& c) { return c.done; });
    if (fds[1].revents != 0) AcceptAll(&clients);
    if (fds[0].revents != 0) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
    }
  }
}

HttpServer::Client* HttpServer::GiveWay(std::vector<Client>* clients, Deadline now) const {
  Client* victim = nullptr;
  for (Client& c : *clients) {
    const bool done = c.phase == Client::Phase::kLinger;
    if (!done && now - c.accepted < options_.grace) continue;
    if (victim == nullptr) {
      victim = &c;
      continue;
    }
    const bool victim_done = victim->phase == Client::Phase::kLinger;
    if (done != victim_done ? done : c.progress < victim->progress) victim = &c;
  }
  return victim;
}

void HttpServer::AcceptAll(std::vector<Client>* clients) {
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    Client* victim = nullptr;
    if (clients->size() >= options_.max_clients) {
      // Every place is taken: the client that keeps the server waiting longest gives way (see
      // the file comment); while none may, new connections wait in the listen queue.
      victim = GiveWay(clients, SteadyClock::now());
      if (victim == nullptr) return;
    }
    auto accepted = listener_.AcceptNow();
    if (!accepted) {
      // Out of descriptors (or memory): rest instead of spinning on a listener that stays ready.
      listener_rests_until_ = SteadyClock::now() + kAcceptRest;
      if (!accept_failing_ && options_.on_accept_error) options_.on_accept_error(accepted.error());
      accept_failing_ = true;
      return;
    }
    if (!*accepted) return;
    accept_failing_ = false;
    if (victim != nullptr) {
      Evict(victim);
      clients->erase(clients->begin() + (victim - clients->data()));
    }
    const Deadline now = SteadyClock::now();
    clients->emplace_back(std::move(**accepted), now, now + options_.head_timeout,
                          now + std::max(options_.head_timeout, options_.request_timeout));
    // A request that waited in the listen queue is whole by now: answered before more are taken.
    if (!Serve(&clients->back())) clients->pop_back();
  }
}

void HttpServer::Evict(Client* c) {
  if (c->phase != Client::Phase::kLinger) return;  // it is owed nothing: closed as it is
  // Answered: what it sent since is dropped first, so that the close does not reset the
  // connection and take the answer with it.
  char drop[kReadChunk];
  for (int i = 0; i < 16; ++i) {
    auto n = c->conn.ReadNow({reinterpret_cast<uint8_t*>(drop), sizeof drop});
    if (!n || *n == 0) return;
  }
}

bool HttpServer::Serve(Client* c) {
  if (c->phase == Client::Phase::kWrite) return Flush(c);
  if (c->phase == Client::Phase::kLinger) {
    char drop[kReadChunk];
    for (int i = 0; i < 16; ++i) {
      auto n = c->conn.ReadNow({reinterpret_cast<uint8_t*>(drop), sizeof drop});
      if (!n) return false;  // the client closed its side too: done
      if (*n == 0) return true;
      c->progress = SteadyClock::now();
      c->sent += *n;  // counts what was dropped from here on
      if (c->sent > kLingerBytes) return false;
    }
    return true;
  }
  // One byte past the cap tells a head that is too long from one that fills it exactly; once the
  // head is whole, the body's bytes are read and nothing past them.
  const size_t limit = c->want > 0 ? c->want : options_.max_head + 1;
  while (c->in.size() < limit) {
    const size_t old = c->in.size();
    c->in.resize(std::min(limit, old + kReadChunk));
    auto n = c->conn.ReadNow(BytesFrom(c->in, old));
    if (!n) {
      c->in.resize(old);
      // A client may close its side once the request is sent: answer what came before.
      if (!n.error().IsEof()) return false;
      return Answer(c, /*eof=*/true);
    }
    c->in.resize(old + *n);
    if (*n == 0) break;
    c->progress = SteadyClock::now();
  }
  return Answer(c, /*eof=*/false);
}

bool HttpServer::Answer(Client* c, bool eof) {
  if (c->want > 0 && c->in.size() < c->want) return !eof;  // a cut body is not answered
  HttpHeadParse head = ParseRequestHead(c->in, options_.max_head, options_.max_body);
  if (head.state == HttpHeadParse::State::kIncomplete) return !eof;  // else nothing to answer
  head.request.peer = c->conn.RemoteAddr();
  std::optional<HttpResponse> early;
  if (head.state == HttpHeadParse::State::kComplete && !c->head_checked) {
    // Judged by its head alone, before a byte of its body is waited for.
    if (options_.check_head) {
      try {
        early = options_.check_head(head.request);
      } catch (const std::exception&) {
        early = StatusOnly(500);
      }
    }
    if (!early && head.request.path == "*") early = HttpResponse{};  // OPTIONS *: only the server
    c->head_checked = !early;
  }
  if (head.state == HttpHeadParse::State::kComplete && !early) {
    const size_t whole = head.head_size + head.body_size;
    if (c->in.size() < whole) {
      // The body is still on its way: it gets the rest of the request's time.
      c->want = whole;
      c->deadline = c->request_end;
      return !eof;
    }
    head.request.body = std::string_view(c->in).substr(head.head_size, head.body_size);
  }
  bool head_only = false;
  if (head.state == HttpHeadParse::State::kRejected) {
    c->out = FormatHttpResponse(StatusOnly(head.status));
    if (options_.on_refused) options_.on_refused(head.status, c->conn.RemoteAddr());
  } else if (early) {
    c->out = FormatHttpResponse(*early, head.request.method == "HEAD");
  } else {
    head_only = head.request.method == "HEAD";
    HttpResponse response;
    try {
      response = handler_(head.request);
    } catch (const std::exception&) {
      response = StatusOnly(500);
    }
    c->out = FormatHttpResponse(response, head_only);
  }
  std::string().swap(c->in);  // the request's views end here
  c->phase = Client::Phase::kWrite;
  c->deadline = SteadyClock::now() + options_.write_timeout;
  return Flush(c);
}

bool HttpServer::Flush(Client* c) {
  while (c->sent < c->out.size()) {
    auto n = c->conn.WriteNow(BytesFrom(c->out, c->sent));
    if (!n) return false;
    if (*n == 0) return true;  // the socket is full: wait until poll says it has room
    c->sent += *n;
    c->progress = SteadyClock::now();
  }
  std::string().swap(c->out);
  c->sent = 0;
  ::shutdown(c->conn.fd(), SHUT_WR);
  c->phase = Client::Phase::kLinger;
  c->deadline = std::min(c->deadline, SteadyClock::now() + kLinger);
  return true;
}

}  // namespace gw
