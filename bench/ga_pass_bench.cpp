// One GA pass over 1,000 pairs on loopback at ga_parallel 1 and 64, next to baselines measured in
// the same run: the dial time-out (the bound a pass should stay near) and the raw system-call
// floor of one healthy exchange (connect, write the 80-byte request, read the 33-byte reply,
// close, with bare blocking calls).
//
// The pairs: 100 up addresses x 10 off addresses. 95 up addresses (127.0.0.1 .. 127.0.0.95, one
// port) reach one GA node simulator listening on every address; 5 (5 %) are listeners whose accept
// queue is full, so their connection attempts get no answer and each of their 50 pairs waits out
// the 2-second dial time-out.
//
// Figures:
//   - pass time of the whole table at 1 and at 64, and its ratio to the dial time-out;
//   - processor time per healthy probe (user + system of the one thread that drives the pass,
//     getrusage) in passes of the 950 healthy pairs, next to the floor's per exchange, measured
//     round by round in turn with them;
//   - peak resident memory (VmHWM) after the runs at 1, then after the runs at 64.
// The probe side logs as the daemon does (JSON lines to daily files under a temporary log_path,
// threshold info). The simulator's work is in its own process and counts for no side.
//
// usage: ga_pass_bench [--sim PATH] [--rounds R] [--skip-serial-table]
//   (--skip-serial-table leaves out the pass of the whole table at 1, which takes about 100 s)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "config/config.h"
#include "log/init_log.h"
#include "monitor/ga_pass.h"
#include "net/dial.h"
#include "net/tcp_conn.h"
#include "secure_connection/cipher.h"
#include "tlv/tlv_health.h"
#include "utils/fd.h"

namespace gw {
namespace {

constexpr std::string_view kKey = "bench-ga-key";
constexpr int kUp = 100;
constexpr int kBlackholed = 5;
constexpr int kOff = 10;

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

// A listener on 127.0.0.1 whose accept queue is full: connection attempts get no answer.
struct Blackhole {
  UniqueFd fd;
  std::string addr;
  std::vector<TcpConn> fillers;
};

Blackhole MakeBlackhole() {
  Blackhole b;
  b.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(b.fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  ::listen(b.fd.get(), 0);
  socklen_t len = sizeof sin;
  ::getsockname(b.fd.get(), reinterpret_cast<sockaddr*>(&sin), &len);
  b.addr = fmt::format("127.0.0.1:{}", ntohs(sin.sin_port));
  for (int i = 0; i < 8; ++i) {
    auto c = Dial(b.addr, std::chrono::milliseconds(300));
    if (!c) break;
    b.fillers.push_back(std::move(*c));
  }
  return b;
}

struct PassFigures {
  double wall = 0;
  double cpu = 0;
  int healthy = 0;
  int failed = 0;
};

PassFigures Pass(const GaNodeProbe& probe, const std::vector<ProbeTarget>& targets, int parallel) {
  PassFigures f;
  const double cpu0 = bench::CpuSeconds();
  const auto wall0 = std::chrono::steady_clock::now();
  probe.RunPass(targets, parallel, [&](size_t, ProbeResult r) {
    (r.status == 0 && !r.err ? f.healthy : f.failed) += 1;
  });
  f.wall = Seconds(std::chrono::steady_clock::now() - wall0);
  f.cpu = bench::CpuSeconds() - cpu0;
  return f;
}

int Main(int argc, char** argv) {
  std::string sim =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "ga-node-sim")
          .string();
  int rounds = 5;
  bool serial_table = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--sim" && i + 1 < argc) sim = argv[++i];
    if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    if (a == "--skip-serial-table") serial_table = false;
  }
  if (!std::filesystem::exists(sim)) {
    std::fprintf(stderr, "ga_pass_bench: no simulator at %s (build ga-node-sim, or --sim PATH)\n",
                 sim.c_str());
    return 2;
  }
  char tmpl[] = "/tmp/ga_pass_bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 2;
  const std::filesystem::path dir = tmpl;
  { std::ofstream(dir / "key") << kKey << "\n"; }

  // The simulator on every address, so that 127.0.0.1 .. 127.0.0.95 are 95 up addresses.
  const bench::Simulator node = bench::StartSimulator(
      {sim, "--listen", "0.0.0.0:0", "--key-file", (dir / "key").string(), "--max-conns", "256"},
      (dir / "sim.out").string(), "/dev/null");
  if (node.port == 0) {
    std::fprintf(stderr, "ga_pass_bench: the simulator did not start\n");
    return 2;
  }
  const pid_t pid = node.pid;
  const int port = node.port;

  std::vector<Blackhole> holes;
  for (int i = 0; i < kBlackholed; ++i) holes.push_back(MakeBlackhole());

  // The table: up addresses in order, the blackholed ones spread among them.
  std::vector<std::string> ups;
  for (int u = 0, healthy = 0, hole = 0; u < kUp; ++u) {
    if (u % (kUp / kBlackholed) == kUp / kBlackholed / 2 && hole < kBlackholed) {
      ups.push_back(holes[hole++].addr);
    } else {
      ups.push_back(fmt::format("127.0.0.{}:{}", ++healthy, port));
    }
  }
  std::vector<std::string> offs;
  for (int o = 0; o < kOff; ++o) offs.push_back(fmt::format("10.20.30.{}:443", o + 1));
  std::vector<ProbeTarget> table;
  std::vector<ProbeTarget> healthy_only;
  for (const std::string& up : ups) {
    const bool hole = !up.ends_with(":" + std::to_string(port));
    for (const std::string& off : offs) {
      table.push_back({"bench", up, off});
      if (!hole) healthy_only.push_back({"bench", up, off});
    }
  }

  // The floor's request: the probe's 80 bytes, enciphered from the start of the key stream.
  const std::vector<uint8_t> request = bench::EncipheredRequest(kKey, "10.20.30.1:443");
  sockaddr_in floor_addr{};
  floor_addr.sin_family = AF_INET;
  floor_addr.sin_port = htons(static_cast<uint16_t>(port));
  floor_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  Config cfg;
  cfg.log_path = (dir / "logs").string();
  cfg.log_level = "info";
  log::InitLog(log::LogOptions{cfg.log_path, cfg.log_level, cfg.region, cfg.local_ip});
  GaNodeProbe probe(*NewCipher(kKey));

  std::printf("ga_pass_bench: %zu pairs (%zu healthy, %zu behind %d blackholed up addresses)\n",
              table.size(), healthy_only.size(), table.size() - healthy_only.size(), kBlackholed);
  const int floor_n = static_cast<int>(healthy_only.size());
  const auto floor_round = [&](double& cpu, int& failed) {
    const double c0 = bench::CpuSeconds();
    for (int i = 0; i < floor_n; ++i) failed += bench::FloorOnce(floor_addr, request) ? 0 : 1;
    cpu += bench::CpuSeconds() - c0;
  };
  // Warm-up: the simulator's threads, the log files, the allocator.
  Pass(probe, healthy_only, 1);
  {
    double c = 0;
    int f = 0;
    floor_round(c, f);
  }

  const double dial_timeout = std::chrono::duration<double>(GaNodeProbe::kDialTimeout).count();
  struct Row {
    int parallel;
    double floor_us;
    double probe_us;
    double healthy_wall;
    double table_wall;  // < 0: not run
    int table_failed;
    long hwm_kb;
  };
  std::vector<Row> rows;
  for (int parallel : {1, 64}) {
    double floor_cpu = 0;
    int floor_failed = 0;
    PassFigures sum;
    for (int r = 0; r < rounds; ++r) {
      floor_round(floor_cpu, floor_failed);
      PassFigures f = Pass(probe, healthy_only, parallel);
      sum.cpu += f.cpu, sum.wall += f.wall, sum.healthy += f.healthy, sum.failed += f.failed;
    }
    Row row{parallel,
            floor_cpu / (floor_n * rounds) * 1e6,
            sum.cpu / sum.healthy * 1e6,
            sum.wall / rounds,
            -1,
            0,
            0};
    if (parallel > 1 || serial_table) {
      PassFigures t = Pass(probe, table, parallel);
      row.table_wall = t.wall;
      row.table_failed = t.failed;
    }
    row.hwm_kb = StatusKb("VmHWM:");
    if (sum.failed != 0 || floor_failed != 0) {
      std::printf("warning: %d healthy probes and %d floor exchanges failed at %d\n", sum.failed,
                  floor_failed, parallel);
    }
    rows.push_back(row);
  }

  std::printf("\n%-9s %12s %12s %7s %14s %14s %9s %12s\n", "parallel", "floor cpu", "probe cpu",
              "ratio", "healthy pass", "whole pass", "x dial", "peak RSS");
  for (const Row& r : rows) {
    std::printf("%-9d %9.1f us %9.1f us %7.2f %12.2f s ", r.parallel, r.floor_us, r.probe_us,
                r.probe_us / r.floor_us, r.healthy_wall);
    if (r.table_wall >= 0) {
      std::printf("%12.2f s %9.2f", r.table_wall, r.table_wall / dial_timeout);
    } else {
      std::printf("%14s %9s", "(skipped)", "");
    }
    std::printf(" %9ld kB\n", r.hwm_kb);
  }
  std::printf("\ndial time-out %.0f s; whole pass failures (the blackholed pairs): %d\n",
              dial_timeout, rows.back().table_failed);
  std::printf(
      "goals: whole pass at 64 <= 1.5 x dial time-out: %.2f; cpu ratio <= 1.50 at 1: %.2f, "
      "at 64: %.2f; peak RSS growth 1 -> 64 < 2048 kB: %ld kB\n",
      rows[1].table_wall / dial_timeout, rows[0].probe_us / rows[0].floor_us,
      rows[1].probe_us / rows[1].floor_us, rows[1].hwm_kb - rows[0].hwm_kb);

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

}  // namespace
}  // namespace gw

int main(int argc, char** argv) { return gw::Main(argc, argv); }
