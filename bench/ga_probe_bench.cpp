// Processor and wall time of one GA probe against the GA node simulator on loopback, next to a
// floor measured in the same run: the same exchange (connect, write the 80-byte request, read
// the reply, close) done with bare blocking system calls.
//
// The probe side runs with the real logger set up as the daemon sets it up (JSON lines to the
// daily files under a temporary log_path, threshold info), so its two entries per probe are
// included; a third series runs the bare transport (no request id, no log lines). CPU time is user
// + system time of the one thread that runs the exchanges (getrusage), measured around each
// exchange; the simulator's work is in its own process and counts for no side. The three kinds take
// turns exchange by exchange, so that a busy machine's drift hits them alike.
//
// usage: ga_probe_bench [--sim PATH] [--probes N] [--rounds R] [--log-level LEVEL]
//   (the simulator defaults to ga-node-sim in the parent of this program's folder; build it
//   first: cmake --build <dir> --target ga-node-sim ga_probe_bench; --log-level warning leaves
//   the probe's two info lines out, to show what they cost)
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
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
#include "secure_connection/cipher.h"
#include "secure_connection/secure_tcp.h"
#include "tlv/tlv_health.h"

namespace gw {
namespace {

constexpr std::string_view kKey = "bench-ga-key";
constexpr std::string_view kOff = "127.0.0.1:80";  // 12 bytes: an 80-byte request

struct Figures {
  double cpu = 0;   // seconds
  double wall = 0;  // seconds
  int failed = 0;
};

// Runs one exchange and adds its processor and wall time to f.
template <typename F>
void Measure(Figures& f, F once) {
  const double cpu0 = bench::CpuSeconds();
  const auto wall0 = std::chrono::steady_clock::now();
  f.failed += once() ? 0 : 1;
  f.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  f.cpu += bench::CpuSeconds() - cpu0;
}

int Main(int argc, char** argv) {
  std::string sim =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "ga-node-sim")
          .string();
  int probes = 2000;
  int rounds = 5;
  std::string log_level = "info";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--sim") sim = argv[i + 1];
    if (a == "--probes") probes = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--log-level") log_level = argv[i + 1];
  }
  if (!std::filesystem::exists(sim)) {
    std::fprintf(stderr, "ga_probe_bench: no simulator at %s (build ga-node-sim, or --sim PATH)\n",
                 sim.c_str());
    return 2;
  }

  char tmpl[] = "/tmp/ga_probe_bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 2;
  const std::filesystem::path dir = tmpl;
  { std::ofstream(dir / "key") << kKey << "\n"; }

  // The simulator, its lines going to a file.
  const bench::Simulator node =
      bench::StartSimulator({sim, "--listen", "127.0.0.1:0", "--key-file", (dir / "key").string()},
                            (dir / "sim.out").string(), (dir / "sim.err").string());
  if (node.port == 0) {
    std::fprintf(stderr, "ga_probe_bench: the simulator did not start\n");
    return 2;
  }
  const pid_t pid = node.pid;
  const std::string sim_addr = fmt::format("{}:{}", node.host, node.port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(node.port));
  ::inet_pton(AF_INET, node.host.c_str(), &addr.sin_addr);
  // The floor's request: the same 80 bytes the probe sends.
  const std::vector<uint8_t> request = bench::EncipheredRequest(kKey, kOff);

  Config cfg;
  cfg.log_path = (dir / "logs").string();
  cfg.log_level = log_level;
  cfg.region = "bench";
  cfg.local_ip = "127.0.0.1";
  log::InitLog(log::LogOptions{cfg.log_path, cfg.log_level, cfg.region, cfg.local_ip});

  GaNodeProbe probe(*NewCipher(kKey));
  const auto floor_once = [&] { return bench::FloorOnce(addr, request); };
  // The transport alone: the probe's exchange without request id and log lines.
  const Cipher key = *NewCipher(kKey);
  const auto transport_once = [&] {
    auto tcp = Dial(sim_addr, std::chrono::seconds(2));
    if (!tcp) return false;
    WrapSecureTcpConn conn(std::move(*tcp), key.Copy());
    (void)conn.SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(3));
    tlv::HealthCheckReq q;
    q.request_id = "00000000-0000-4000-8000-000000000000";
    q.time = std::time(nullptr);
    q.off_addr = std::string(kOff);
    tlv::HealthCheckResp resp;
    const bool ok = q.Write(conn) && resp.Read(conn) && resp.IsSuccessful();
    (void)conn.Close();
    return ok;
  };
  const auto probe_once = [&] {
    ProbeResult r = probe.CheckNodeStatus("bench", sim_addr, kOff);
    return r.status == 0 && !r.err;
  };

  std::printf("ga_probe_bench: %zu-byte request, %zu-byte reply, simulator at %s\n", request.size(),
              bench::kReplySize, sim_addr.c_str());
  {
    Figures warm;
    for (int i = 0; i < 200; ++i) {
      Measure(warm, floor_once);
      Measure(warm, transport_once);
      Measure(warm, probe_once);
    }
  }
  Figures floor_all, transport_all, probe_all;
  std::vector<double> ratios;
  std::printf("%-6s %13s %13s %13s %13s %13s %13s %6s\n", "round", "floor cpu", "transp cpu",
              "probe cpu", "floor wall", "transp wall", "probe wall", "ratio");
  for (int r = 0; r < rounds; ++r) {
    // The three kinds take turns exchange by exchange, so that a change in the machine's load
    // touches them alike.
    Figures fl, tr, pr;
    for (int i = 0; i < probes; ++i) {
      Measure(fl, floor_once);
      Measure(tr, transport_once);
      Measure(pr, probe_once);
    }
    for (auto [all, one] : {std::pair{&floor_all, &fl}, {&transport_all, &tr}, {&probe_all, &pr}}) {
      all->cpu += one->cpu, all->wall += one->wall, all->failed += one->failed;
    }
    ratios.push_back(pr.cpu / fl.cpu);
    const auto us = [&](double s) { return s / probes * 1e6; };
    std::printf("%-6d %13.1f %13.1f %13.1f %13.1f %13.1f %13.1f %6.2f\n", r + 1, us(fl.cpu),
                us(tr.cpu), us(pr.cpu), us(fl.wall), us(tr.wall), us(pr.wall), ratios.back());
  }
  const double n = static_cast<double>(probes) * rounds;
  std::sort(ratios.begin(), ratios.end());
  std::printf(
      "total  floor %.1f us cpu, %.1f us wall per exchange; probe %.1f us cpu, %.1f us wall per "
      "probe (log level %s)\n",
      floor_all.cpu / n * 1e6, floor_all.wall / n * 1e6, probe_all.cpu / n * 1e6,
      probe_all.wall / n * 1e6, log_level.c_str());
  std::printf("transport alone (no id, no log lines): %.1f us cpu, %.1f us wall\n",
              transport_all.cpu / n * 1e6, transport_all.wall / n * 1e6);
  std::printf("cpu ratio probe/floor: %.2f overall, %.2f median of rounds (goal <= 1.50)\n",
              probe_all.cpu / floor_all.cpu, ratios[ratios.size() / 2]);
  std::printf("failed exchanges: floor %d, transport %d, probe %d\n", floor_all.failed,
              transport_all.failed, probe_all.failed);

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return floor_all.failed + transport_all.failed + probe_all.failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace gw

int main(int argc, char** argv) { return gw::Main(argc, argv); }
