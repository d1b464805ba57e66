// The raw system-call floor of one probe, for scripts/bench-peers: what connect, write the request,
// read the reply, close cost with nothing else around them.
//
//   syscall_floor ok PORT N REQUEST_FILE  N exchanges with 127.0.0.1:PORT: write the bytes of
//                                          REQUEST_FILE (a probe's enciphered request, as a GA node
//                                          simulator answers it), read the 33-byte reply, close
//   syscall_floor refused PORT N          N connects to 127.0.0.1:PORT that are refused
//   syscall_floor ok-daemon PORT N REQUEST_FILE
//   syscall_floor refused-daemon PORT N LOG_FILE
//                                          the same exchanges made with the system calls the daemon
//                                          makes, and nothing else: a non-blocking socket, connect,
//                                          a poll(2) until writable (refused: getsockopt(SO_ERROR)
//                                          and one 600-byte append to LOG_FILE, about a refused
//                                          probe's two warning lines), send, poll until readable,
//                                          recv, close
//
// Prints "<processor microseconds per exchange> <failed exchanges>": user + system time of this
// process (getrusage), which the answering process does not add to.
//
// Standalone on purpose (no project library): build with c++ -O2 -o syscall_floor syscall_floor.cpp
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr size_t kReplySize = 33;
char g_request[4096];
size_t g_request_size = 0;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// One exchange; false when it did not go as expected.
bool Exchange(const sockaddr_in& a, bool expect_refused) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    bool refused = errno == ECONNREFUSED;
    close(fd);
    return expect_refused && refused;
  }
  bool ok = !expect_refused &&
            write(fd, g_request, g_request_size) == static_cast<ssize_t>(g_request_size);
  char reply[256];
  size_t got = 0;
  while (ok && got < kReplySize) {
    ssize_t n = read(fd, reply + got, sizeof reply - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return ok && got == kReplySize;
}

// One exchange as the daemon makes it; false when it did not go as expected.
bool DaemonExchange(const sockaddr_in& a, bool expect_refused, int log_fd) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    close(fd);
    return false;
  }
  pollfd p{fd, POLLOUT, 0};
  poll(&p, 1, 10000);
  if ((p.revents & (POLLERR | POLLHUP)) != 0) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    close(fd);
    static const char line[600] = {};
    const bool logged = write(log_fd, line, sizeof line) == static_cast<ssize_t>(sizeof line);
    return expect_refused && err == ECONNREFUSED && logged;
  }
  bool ok = !expect_refused &&
            send(fd, g_request, g_request_size, MSG_NOSIGNAL) == static_cast<ssize_t>(g_request_size);
  char reply[256];
  size_t got = 0;
  while (ok && got < kReplySize) {
    p = {fd, POLLIN, 0};
    poll(&p, 1, 10000);
    ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return ok && got == kReplySize;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  const bool daemon = mode == "ok-daemon" || mode == "refused-daemon";
  const bool refused = mode == "refused" || mode == "refused-daemon";
  const bool known = mode == "ok" || mode == "ok-daemon" || mode == "refused-daemon";
  if (!(argc == 4 && mode == "refused") && !(argc == 5 && known)) {
    std::fprintf(stderr,
                 "usage: syscall_floor ok|ok-daemon PORT N REQUEST_FILE | refused PORT N | "
                 "refused-daemon PORT N LOG_FILE\n");
    return 2;
  }
  int log_fd = -1;
  if (mode == "refused-daemon") {
    log_fd = open(argv[4], O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0644);
    if (log_fd < 0) return 2;
  } else if (!refused) {
    FILE* f = std::fopen(argv[4], "rb");
    if (f == nullptr) return 2;
    g_request_size = std::fread(g_request, 1, sizeof g_request, f);
    std::fclose(f);
  }
  const sockaddr_in a = Loopback(std::atoi(argv[2]));
  const long n = std::atol(argv[3]);
  auto exchange = [&] {
    return daemon ? DaemonExchange(a, refused, log_fd) : Exchange(a, refused);
  };
  for (long i = 0; i < n / 10; ++i) exchange();  // warm-up
  long failed = 0;
  const double cpu0 = CpuSeconds();
  for (long i = 0; i < n; ++i) failed += exchange() ? 0 : 1;
  const double cpu = CpuSeconds() - cpu0;
  std::printf("%.2f %ld\n", cpu / static_cast<double>(n) * 1e6, failed);
  return 0;
}
