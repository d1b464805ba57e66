// Throughput of the configured logger (JSON lines, default fields, daily file) against the same
// number of raw write(2) calls of lines of equal size to a file in the same directory, measured in
// the same run so that a busy machine still gives a fair ratio.
//
//   log_bench [lines]        (default 200000 per round; the best of 5 rounds of each is printed)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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

constexpr int kRounds = 5;

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Rates {
  double wall = 0;  // lines per second of elapsed time
  double cpu = 0;   // lines per second of processor time (user and system, all threads)
  void KeepBest(const Rates& r) {
    wall = std::max(wall, r.wall);
    cpu = std::max(cpu, r.cpu);
  }
};

// The rates when `threads` threads share `lines` calls of body(i).
Rates Rate(size_t lines, int threads, const std::function<void(size_t)>& body) {
  auto start = std::chrono::steady_clock::now();
  double cpu_start = CpuSeconds();
  std::vector<std::jthread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (size_t i = static_cast<size_t>(t); i < lines; i += static_cast<size_t>(threads)) {
        body(i);
      }
    });
  }
  pool.clear();
  auto n = static_cast<double>(lines);
  return {n / Seconds(std::chrono::steady_clock::now() - start).count(),
          n / (CpuSeconds() - cpu_start)};
}

}  // namespace

int main(int argc, char** argv) {
  namespace log = gw::log;
  size_t lines = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  char tmpl[] = "/tmp/log_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::filesystem::path dir = tmpl;

  gw::Config config;
  config.log_path = dir.string();
  config.log_level = "info";
  config.region = "cn-hangzhou";
  config.local_ip = "10.12.0.7";
  log::InitLog(log::LogOptions{config.log_path, config.log_level, config.region, config.local_ip});

  struct Case {
    const char* name;
    std::function<void(size_t)> log;
  };
  log::Infof("log_bench starting");  // opens the day's file and makes the link
  log::Default().Flush();            // lines are gathered: write it now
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

  std::printf("%-22s %7s %11s %11s %6s %11s %11s %6s\n", "", "", "elapsed:", "", "",
              "cpu time:", "", "");
  std::printf("%-22s %7s %11s %11s %6s %11s %11s %6s\n", "entry", "threads", "logger/s",
              "write(2)/s", "ratio", "logger/s", "write(2)/s", "ratio");
  for (const Case& c : cases) {
    for (int threads : {1, 4}) {
      // Rounds alternate between the logger and the raw calls, so that both meet the same load;
      // the best round of each counts. The raw lines have the logged lines' average size.
      std::filesystem::path file = dir / std::filesystem::read_symlink(dir / "run.log");
      auto start_size = std::filesystem::file_size(file);
      Rate(lines / 10, threads, c.log);  // warm up: line buffer, allocator, page cache
      log::Default().Flush();
      size_t size = (std::filesystem::file_size(file) - start_size) / (lines / 10);
      std::string line(size - 1, 'x');
      line.push_back('\n');
      int fd = ::open((dir / "raw.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      Rates logged, raw;
      for (int round = 0; round < kRounds; ++round) {
        logged.KeepBest(Rate(lines, threads, c.log));
        raw.KeepBest(Rate(lines, threads, [&](size_t) {
          if (::write(fd, line.data(), line.size()) < 0) std::abort();
        }));
      }
      ::close(fd);
      std::printf("%-22s %7d %11.0f %11.0f %5.0f%% %11.0f %11.0f %5.0f%%   (%zu-byte lines)\n",
                  c.name, threads, logged.wall, raw.wall, 100 * logged.wall / raw.wall, logged.cpu,
                  raw.cpu, 100 * logged.cpu / raw.cpu, size);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
