// What the probe benchmarks share: the simulator as a child process, the floor exchange done with
// bare system calls, the probe's request bytes and the thread's processor time.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "secure_connection/cipher.h"
#include "tlv/tlv_health.h"

extern char** environ;

namespace gw::bench {

inline constexpr size_t kReplySize = 33;  // the simulator's healthy reply

// User + system time of the calling thread.
inline double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  const auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The probe's request for off_addr, enciphered from the start of the key stream as every
// connection is (the id is fixed, which the simulator does not check).
inline std::vector<uint8_t> EncipheredRequest(std::string_view key, std::string_view off_addr) {
  tlv::HealthCheckReq req;
  req.request_id = "00000000-0000-4000-8000-000000000000";
  req.time = std::time(nullptr);
  req.off_addr = std::string(off_addr);
  std::vector<uint8_t> request = *req.Packet();
  NewCipher(key)->Encode(request);
  return request;
}

// One floor exchange with bare blocking calls; false when something failed.
inline bool FloorOnce(const sockaddr_in& addr, const std::vector<uint8_t>& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
            ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  uint8_t reply[256];
  size_t got = 0;
  while (ok && got < kReplySize) {
    const ssize_t n = ::read(fd, reply + got, sizeof reply - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return ok && got == kReplySize;
}

// The simulator started with args (its path first), standard output to out_file and standard
// error to err_file.
struct Simulator {
  pid_t pid = -1;
  std::string host;  // as its first line names the bound address
  int port = 0;
};

// Starts the simulator and waits (10 s at most) for its first line; port 0 when it did not start
// (then it is killed).
inline Simulator StartSimulator(std::vector<std::string> args, const std::string& out_file,
                                const std::string& err_file) {
  Simulator sim;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  const int rc = posix_spawn(&sim.pid, args[0].c_str(), &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return {};
  const std::regex ready("listening on ([0-9.]+):([0-9]+)");
  for (int i = 0; i < 500 && sim.port == 0; ++i) {
    std::smatch m;
    const std::string out = ReadAll(out_file);
    if (std::regex_search(out, m, ready)) {
      sim.host = m[1].str();
      sim.port = std::stoi(m[2].str());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (sim.port == 0) ::kill(sim.pid, SIGKILL);
  return sim;
}

}  // namespace gw::bench
