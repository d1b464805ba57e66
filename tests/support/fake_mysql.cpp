#include "support/fake_mysql.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace gw::testing {
namespace {

// Capabilities of a plain MySQL 5.7 server without TLS: protocol 4.1, secure connection,
// plugin authentication, several results, EOF packets after column definitions.
constexpr uint32_t kCapabilities =
    0x1 | 0x4 | 0x8 | 0x200 | 0x2000 | 0x8000 | 0x10000 | 0x20000 | 0x40000 | 0x80000;
constexpr uint8_t kComQuit = 0x01, kComQuery = 0x03, kComPing = 0x0e, kComStmtPrepare = 0x16,
                  kComStmtExecute = 0x17, kComStmtClose = 0x19, kComStmtReset = 0x1a;
constexpr uint8_t kTypeVarString = 0xfd;
constexpr uint8_t kUtf8GeneralCi = 0x21;

void PutInt(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void PutLenencString(std::string& out, std::string_view s) {
  out.push_back(static_cast<char>(s.size()));  // every text here is shorter than 251 bytes
  out.append(s);
}

bool ReadFull(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t w = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    s.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

bool ReadPacket(int fd, std::string* payload) {
  char header[4];
  if (!ReadFull(fd, header, sizeof header)) return false;
  size_t len = static_cast<uint8_t>(header[0]) | static_cast<uint8_t>(header[1]) << 8 |
               static_cast<uint8_t>(header[2]) << 16;
  payload->resize(len);
  return ReadFull(fd, payload->data(), len);
}

// Writes packets with sequence numbers from seq on.
class PacketWriter {
 public:
  PacketWriter(int fd, uint8_t seq) : fd_(fd), seq_(seq) {}
  bool Send(std::string_view payload) {
    std::string p;
    PutInt(p, payload.size(), 3);
    p.push_back(static_cast<char>(seq_++));
    p.append(payload);
    return WriteFull(fd_, p);
  }

 private:
  int fd_;
  uint8_t seq_;
};

std::string Greeting() {
  std::string p;
  p.push_back(10);
  p.append("5.7.99-fake");
  p.push_back('\0');
  PutInt(p, 7, 4);  // connection id
  p.append("abcdefgh");
  p.push_back('\0');
  PutInt(p, kCapabilities & 0xffff, 2);
  p.push_back(static_cast<char>(kUtf8GeneralCi));
  PutInt(p, 0x0002, 2);  // autocommit
  PutInt(p, kCapabilities >> 16, 2);
  p.push_back(21);  // length of the scramble with its terminator
  p.append(10, '\0');
  p.append("ijklmnopqrst");
  p.push_back('\0');
  p.append("mysql_native_password");
  p.push_back('\0');
  return p;
}

std::string Ok() { return std::string("\x00\x00\x00\x02\x00\x00\x00", 7); }
std::string Eof() { return std::string("\xfe\x00\x00\x02\x00", 5); }
std::string Err(std::string_view message) {
  std::string p("\xff", 1);
  PutInt(p, 1047, 2);
  p.append("#08S01");
  p.append(message);
  return p;
}

std::string ColumnDefinition(std::string_view name) {
  std::string p;
  for (std::string_view s : {std::string_view("def"), std::string_view("fakedb"),
                             std::string_view("t"), std::string_view("t"), name, name}) {
    PutLenencString(p, s);
  }
  p.push_back(0x0c);
  PutInt(p, kUtf8GeneralCi, 2);
  PutInt(p, 255, 4);  // column length
  p.push_back(static_cast<char>(kTypeVarString));
  PutInt(p, 0, 2);    // flags
  p.push_back('\0');  // decimals
  PutInt(p, 0, 2);
  return p;
}

constexpr std::string_view kColumns[] = {"cluster_id", "cluster_name", "port_usage"};

bool SendPrepared(PacketWriter& w) {
  std::string ok("\x00", 1);
  PutInt(ok, 1, 4);  // statement id
  PutInt(ok, std::size(kColumns), 2);
  PutInt(ok, 1, 2);  // parameters
  ok.push_back('\0');
  PutInt(ok, 0, 2);  // warnings
  if (!w.Send(ok) || !w.Send(ColumnDefinition("?")) || !w.Send(Eof())) return false;
  for (std::string_view c : kColumns) {
    if (!w.Send(ColumnDefinition(c))) return false;
  }
  return w.Send(Eof());
}

bool SendColumnsAndOneRow(PacketWriter& w) {
  std::string count;
  PutInt(count, std::size(kColumns), 1);
  if (!w.Send(count)) return false;
  for (std::string_view c : kColumns) {
    if (!w.Send(ColumnDefinition(c))) return false;
  }
  if (!w.Send(Eof())) return false;
  std::string row("\x00\x00", 2);  // binary row header and an empty NULL bitmap
  for (std::string_view v : {"1", "one", "999"}) PutLenencString(row, v);
  return w.Send(row);
}

// Reads and drops whatever the client sends until it closes or the server shuts down.
void Drain(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
  }
}

}  // namespace

Result<std::unique_ptr<FakeMysqlServer>> FakeMysqlServer::Start(MysqlStall stall) {
  std::unique_ptr<FakeMysqlServer> s(new FakeMysqlServer(stall));
  s->listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s->listener_.get() < 0) return Fail(ErrnoError("socket"));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s->listener_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0) {
    return Fail(ErrnoError("bind"));
  }
  if (::listen(s->listener_.get(), 16) != 0) return Fail(ErrnoError("listen"));
  if (::getsockname(s->listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return Fail(ErrnoError("getsockname"));
  }
  s->port_ = ntohs(a.sin_port);
  FakeMysqlServer* self = s.get();
  s->acceptor_ = std::jthread([self](std::stop_token stop) { self->Accept(std::move(stop)); });
  return s;
}

FakeMysqlServer::~FakeMysqlServer() {
  acceptor_.request_stop();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    threads = std::move(connections_);
  }
  threads.clear();  // joins
}

std::string FakeMysqlServer::Dsn(std::string_view options) const {
  return fmt::format("fake:fake-pass@tcp(127.0.0.1:{})/fakedb{}", port_, options);
}

void FakeMysqlServer::Accept(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeMysqlServer::Serve(int fd) {
  [&] {
    if (stall_ == MysqlStall::kSilentAfterAccept) return Drain(fd);
    if (!PacketWriter(fd, 0).Send(Greeting())) return;
    if (stall_ == MysqlStall::kAfterGreeting) return Drain(fd);
    std::string packet;
    if (!ReadPacket(fd, &packet) || !PacketWriter(fd, 2).Send(Ok())) return;
    while (ReadPacket(fd, &packet) && !packet.empty()) {
      PacketWriter w(fd, 1);
      switch (static_cast<uint8_t>(packet[0])) {
        case kComQuit:
          return;
        case kComPing:
          if (stall_ == MysqlStall::kOnPing) return Drain(fd);
          if (!w.Send(Ok())) return;
          break;
        case kComQuery:
        case kComStmtReset:
          if (!w.Send(Ok())) return;
          break;
        case kComStmtPrepare:
          if (stall_ == MysqlStall::kOnPrepare) return Drain(fd);
          if (!SendPrepared(w)) return;
          break;
        case kComStmtExecute:
          if (stall_ == MysqlStall::kOnExecute) return Drain(fd);
          if (!SendColumnsAndOneRow(w)) return;
          if (stall_ == MysqlStall::kBetweenRows) return Drain(fd);
          if (stall_ == MysqlStall::kCloseBetweenRows) return;
          if (!w.Send(Eof())) return;
          break;
        case kComStmtClose:
          break;  // no answer
        default:
          if (!w.Send(Err("command not supported by the fake server"))) return;
      }
    }
  }();
  std::lock_guard lock(mu_);
  open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
  ::close(fd);
}

}  // namespace gw::testing
