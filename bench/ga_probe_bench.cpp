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

#include "config/config.h"
#include "log/init_log.h"
#include "monitor/ga_node_probe.h"
#include "secure_connection/cipher.h"
#include "secure_connection/secure_tcp.h"
#include "tlv/tlv_health.h"

extern char** environ;

namespace gw {
namespace {

constexpr std::string_view kKey = "bench-ga-key";
constexpr std::string_view kOff = "127.0.0.1:80";  // 12 bytes: an 80-byte request
constexpr size_t kReplySize = 33;                  // the simulator's healthy reply

// Collects what is written to it.
class CaptureStream final : public ByteStream {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return Fail(EofError()); }
  Result<size_t> Write(std::span<uint8_t> buf) override {
    bytes.insert(bytes.end(), buf.begin(), buf.end());
    return buf.size();
  }
  Status Close() override { return {}; }
  std::vector<uint8_t> bytes;
};

// User + system time of the calling thread, the only thread that does the exchanges.
double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  const auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One floor exchange with bare blocking calls; false when something failed.
bool FloorOnce(const sockaddr_in& addr, const std::vector<uint8_t>& request) {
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

struct Figures {
  double cpu = 0;   // seconds
  double wall = 0;  // seconds
  int failed = 0;
};

// Runs one exchange and adds its processor and wall time to f.
template <typename F>
void Measure(Figures& f, F once) {
  const double cpu0 = CpuSeconds();
  const auto wall0 = std::chrono::steady_clock::now();
  f.failed += once() ? 0 : 1;
  f.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  f.cpu += CpuSeconds() - cpu0;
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
  const std::string key_file = (dir / "key").string();
  const std::string out_file = (dir / "sim.out").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (dir / "sim.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<std::string> args = {sim, "--listen", "127.0.0.1:0", "--key-file", key_file};
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, sim.c_str(), &fa, nullptr, av.data(), environ) != 0) return 2;
  posix_spawn_file_actions_destroy(&fa);

  std::string sim_addr;
  const std::regex ready("listening on (127\\.0\\.0\\.1):([0-9]+)");
  sockaddr_in addr{};
  for (int i = 0; i < 500 && sim_addr.empty(); ++i) {
    std::smatch m;
    const std::string out = ReadAll(out_file);
    if (std::regex_search(out, m, ready)) {
      sim_addr = m[1].str() + ":" + m[2].str();
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(std::stoi(m[2].str())));
      ::inet_pton(AF_INET, m[1].str().c_str(), &addr.sin_addr);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (sim_addr.empty()) {
    std::fprintf(stderr, "ga_probe_bench: the simulator did not start\n");
    ::kill(pid, SIGKILL);
    return 2;
  }
  // The floor's request: the same 80 bytes the probe sends, enciphered from the start of the key
  // stream as every connection is (the id is fixed, which the simulator does not check).
  tlv::HealthCheckReq req;
  req.request_id = "00000000-0000-4000-8000-000000000000";
  req.time = std::time(nullptr);
  req.off_addr = std::string(kOff);
  CaptureStream capture;
  (void)req.Write(capture);
  std::vector<uint8_t> request = capture.bytes;
  NewCipher(kKey)->Encode(request);

  Config cfg;
  cfg.log_path = (dir / "logs").string();
  cfg.log_level = log_level;
  cfg.region = "bench";
  cfg.local_ip = "127.0.0.1";
  log::InitLog(cfg);

  GaNodeProbe probe(*NewCipher(kKey));
  const auto floor_once = [&] { return FloorOnce(addr, request); };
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
              kReplySize, sim_addr.c_str());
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
