// Throughput of the configured logger (JSON lines, default fields, daily file) against the same
// number of raw write(2) calls of lines of equal size to a file in the same directory, measured in
// the same run so that a busy machine still gives a fair ratio.
//
//   log_bench [lines]        (default 200000 per measurement; the best of 3 rounds is printed)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "log/init_log.h"
#include "log/log.h"

namespace {

using Seconds = std::chrono::duration<double>;

double Best(int rounds, const std::function<double()>& run) {
  double best = 0;
  for (int i = 0; i < rounds; ++i) best = std::max(best, run());
  return best;
}

// Lines per second when `threads` threads share `lines` calls of body(i).
double Rate(size_t lines, int threads, const std::function<void(size_t)>& body) {
  auto start = std::chrono::steady_clock::now();
  std::vector<std::jthread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (size_t i = static_cast<size_t>(t); i < lines; i += static_cast<size_t>(threads)) {
        body(i);
      }
    });
  }
  pool.clear();
  return static_cast<double>(lines) / Seconds(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  namespace log = gw::log;
  size_t lines = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  char tmpl[] = "/tmp/log_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::filesystem::path dir = tmpl;

  gw::Config config;
  config.LogPath = dir.string();
  config.LogLevel = "info";
  config.Region = "cn-hangzhou";
  config.LocalIp = "10.12.0.7";
  log::InitLog(config);

  struct Case {
    const char* name;
    std::function<void(size_t)> log;
  };
  log::Infof("log_bench starting");  // opens the day's file and makes the link
  std::vector<Case> cases = {
      {"message only",
       [](size_t i) {
         log::Infof("[GaProxyMonitor] check ok: 10.1.2.3:8443 To 172.16.5.9:443, round {}", i);
       }},
      {"probe entry, 5 fields",
       [](size_t i) {
         log::WithFields({{"action", std::string("CheckHealth")},
                          {"dst", std::string("10.1.2.3:8443")},
                          {"cost", int64_t(12)},
                          {"name", std::string("hk-edge")},
                          {"code", int64_t(0)}})
             .Infof("[checkNodeStatus] ok, round {}", i);
       }},
  };

  std::printf("%-24s %7s %14s %14s %7s\n", "entry", "threads", "logger/s", "write(2)/s", "ratio");
  for (const Case& c : cases) {
    for (int threads : {1, 4}) {
      // The raw lines have the logged lines' average size.
      std::filesystem::path file = dir / std::filesystem::read_symlink(dir / "run.log");
      auto before = std::filesystem::file_size(file);
      double logged = Best(3, [&] { return Rate(lines, threads, c.log); });
      size_t size = (std::filesystem::file_size(file) - before) / (3 * lines);
      std::string line(size - 1, 'x');
      line.push_back('\n');
      int fd = ::open((dir / "raw.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      double raw = Best(3, [&](void) {
        return Rate(lines, threads, [&](size_t) {
          if (::write(fd, line.data(), line.size()) < 0) std::abort();
        });
      });
      ::close(fd);
      std::printf("%-24s %7d %14.0f %14.0f %6.0f%%   (%zu-byte lines)\n", c.name, threads, logged,
                  raw, 100 * logged / raw, size);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
