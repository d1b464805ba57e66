// The raw system-call floor of one probe, for scripts/bench-peers: what connect, write 80 bytes,
// read the reply, close cost with nothing else around them.
//
//   syscall_floor serve                   answers on a free port of 127.0.0.1 (printed first):
//                                          reads up to 80 bytes, writes a 33-byte reply, closes
//   syscall_floor ok PORT N               N exchanges with 127.0.0.1:PORT
//   syscall_floor refused PORT N          N connects to 127.0.0.1:PORT that are refused
//
// The client modes print "<processor microseconds per exchange> <failed exchanges>": user + system
// time of this process (getrusage), which the serving process does not add to.
//
// Standalone on purpose (no project library): build with c++ -O2 -o syscall_floor syscall_floor.cpp
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kRequestSize = 80;
constexpr size_t kReplySize = 33;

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

int Serve() {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(0);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 512) != 0) {
    std::perror("syscall_floor: listen");
    return 1;
  }
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("%d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  char reply[kReplySize];
  std::memset(reply, 'r', sizeof reply);
  for (;;) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    char buf[kRequestSize];
    size_t got = 0;
    while (got < sizeof buf) {
      ssize_t n = read(fd, buf + got, sizeof buf - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == sizeof buf) (void)!write(fd, reply, sizeof reply);
    close(fd);
  }
}

// One exchange; false when it did not go as expected.
bool Exchange(const sockaddr_in& a, bool expect_refused) {
  static char request[kRequestSize] = {'q'};
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    bool refused = errno == ECONNREFUSED;
    close(fd);
    return expect_refused && refused;
  }
  bool ok = !expect_refused && write(fd, request, sizeof request) == sizeof request;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "serve") == 0) return Serve();
  if (argc != 4 || (std::strcmp(argv[1], "ok") != 0 && std::strcmp(argv[1], "refused") != 0)) {
    std::fprintf(stderr, "usage: syscall_floor serve | syscall_floor ok|refused PORT N\n");
    return 2;
  }
  const bool refused = argv[1][0] == 'r';
  const sockaddr_in a = Loopback(std::atoi(argv[2]));
  const long n = std::atol(argv[3]);
  for (long i = 0; i < n / 10; ++i) Exchange(a, refused);  // warm-up
  long failed = 0;
  const double cpu0 = CpuSeconds();
  for (long i = 0; i < n; ++i) failed += Exchange(a, refused) ? 0 : 1;
  const double cpu = CpuSeconds() - cpu0;
  std::printf("%.2f %ld\n", cpu / static_cast<double>(n) * 1e6, failed);
  return 0;
}
