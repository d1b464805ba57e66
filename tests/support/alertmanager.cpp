#include "support/alertmanager.h"

#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "utils/addr.h"

namespace gw::testing {
namespace {

bool IsExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Binds a socket of the type to the loopback port (0: any); the port bound, or 0.
int BindLoopback(int type, int port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int bound = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    bound = ntohs(a.sin_port);
  }
  ::close(fd);
  return bound;
}

}  // namespace

std::string AlertmanagerProgram() {
  for (const char* p : {"/usr/bin/prometheus-alertmanager", "/usr/bin/alertmanager"}) {
    if (IsExecutable(p)) return p;
  }
  return "";
}

std::string AmtoolProgram() { return IsExecutable("/usr/bin/amtool") ? "/usr/bin/amtool" : ""; }

std::string AlertmanagerMissing() {
  if (!AlertmanagerProgram().empty()) return "";
  return "prometheus-alertmanager is not installed (scripts/install-deps installs it)";
}

int FreeLoopbackPort() {
  for (int i = 0; i < 50; ++i) {
    const int port = BindLoopback(SOCK_STREAM, 0);
    if (port != 0 && BindLoopback(SOCK_DGRAM, port) == port) return port;
  }
  throw std::runtime_error("no free loopback port for both TCP and UDP");
}

HttpResult HttpCall(std::string_view addr, std::string_view method, std::string_view target,
                    std::string_view body,
                    std::vector<std::pair<std::string, std::string>> headers) {
  auto endpoint = ParseEndpoint(addr);
  if (!endpoint) return {};
  httplib::Client client(endpoint->host, endpoint->port);
  client.set_connection_timeout(std::chrono::seconds(10));
  client.set_read_timeout(std::chrono::seconds(20));
  client.set_write_timeout(std::chrono::seconds(20));
  httplib::Headers h;
  for (auto& [k, v] : headers) h.emplace(k, v);
  const std::string path(target);
  auto call = [&]() -> httplib::Result {
    if (method == "GET") return client.Get(path, h);
    if (method == "POST") return client.Post(path, h, std::string(body), "application/json");
    if (method == "PUT") return client.Put(path, h, std::string(body), "application/json");
    throw std::invalid_argument("HttpCall: method");
  };
  httplib::Result r = call();
  if (!r) return {};
  return {r->status, r->body};
}

Alertmanager::Alertmanager(const std::filesystem::path& dir, std::string_view name,
                           std::string_view config_yaml, std::vector<std::string> peers) {
  const std::filesystem::path own = dir / name;
  std::filesystem::create_directories(own / "data");
  const std::string config = (own / "alertmanager.yml").string();
  {
    std::ofstream f(config);
    f << config_yaml;
  }
  out_ = own / "out";
  err_ = own / "err";
  // A port taken between the check and the start fails the start: try again with others.
  for (int attempt = 0; attempt < 3; ++attempt) {
    web_port_ = FreeLoopbackPort();
    cluster_port_ = FreeLoopbackPort();
    std::vector<std::string> argv = {
        AlertmanagerProgram(),
        "--config.file=" + config,
        "--storage.path=" + (own / "data").string(),
        fmt::format("--web.listen-address=127.0.0.1:{}", web_port_),
        fmt::format("--cluster.listen-address=127.0.0.1:{}", cluster_port_),
        fmt::format("--cluster.advertise-address=127.0.0.1:{}", cluster_port_),
        // Short gossip rounds so that the peers settle quickly; a notification waits
        // kAlertmanagerPeerTimeout per position in the cluster before it checks what the others
        // sent.
        "--cluster.gossip-interval=100ms",
        "--cluster.pushpull-interval=2s",
        fmt::format("--cluster.peer-timeout={}s", kAlertmanagerPeerTimeout.count()),
        "--cluster.settle-timeout=5s",
        "--cluster.reconnect-interval=1s",
        "--log.level=debug",
    };
    for (const std::string& p : peers) argv.push_back("--cluster.peer=" + p);
    child_ = std::make_unique<Child>(argv, ChildOptions().OutputTo(out_, err_));
    const bool up = Eventually(
        [&] { return !child_->Running() || HttpCall(web_addr(), "GET", "/-/ready").status == 200; },
        std::chrono::seconds(60));
    if (up && child_->Running()) return;
    child_.reset();
  }
  throw std::runtime_error("alertmanager " + std::string(name) + " did not start:\n" + Output());
}

Alertmanager::~Alertmanager() { Stop(); }

void Alertmanager::Stop() {
  if (child_) child_->Kill(SIGKILL);
}

std::string Alertmanager::web_addr() const { return fmt::format("127.0.0.1:{}", web_port_); }
std::string Alertmanager::url() const { return "http://" + web_addr(); }
std::string Alertmanager::cluster_addr() const {
  return fmt::format("127.0.0.1:{}", cluster_port_);
}

std::string Alertmanager::Output() const { return ReadFile(out_) + ReadFile(err_); }

nlohmann::json Alertmanager::Get(std::string_view target) const {
  HttpResult r = HttpCall(web_addr(), "GET", target);
  if (r.status != 200) {
    throw std::runtime_error(fmt::format("GET {}: {} {}", target, r.status, r.body));
  }
  return nlohmann::json::parse(r.body);
}

nlohmann::json Alertmanager::Alerts() const {
  HttpResult r = HttpCall(web_addr(), "GET", "/api/v2/alerts");
  auto j = r.status == 200 ? nlohmann::json::parse(r.body, nullptr, false) : nlohmann::json();
  return j.is_array() ? j : nlohmann::json::array();
}

bool Alertmanager::PostAlerts(const nlohmann::json& alerts) const {
  return HttpCall(web_addr(), "POST", "/api/v2/alerts", alerts.dump()).status == 200;
}

size_t Alertmanager::Peers() const {
  nlohmann::json status = Get("/api/v2/status");
  const auto& peers = status["cluster"]["peers"];
  return peers.is_array() ? peers.size() : 0;
}

double Alertmanager::Metric(std::string_view name, std::vector<std::string> filters) const {
  HttpResult r = HttpCall(web_addr(), "GET", "/metrics");
  double sum = 0;
  std::istringstream in(r.body);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(name)) continue;
    const std::string_view rest = std::string_view(line).substr(name.size());
    if (!rest.starts_with('{') && !rest.starts_with(' ')) continue;  // a longer name
    bool match = true;
    for (const std::string& f : filters) match = match && line.find(f) != std::string::npos;
    if (!match) continue;
    sum += std::stod(line.substr(line.rfind(' ') + 1));
  }
  return sum;
}

}  // namespace gw::testing
