#include "support/alertmanager.h"

#include <fmt/format.h>
#include <unistd.h>

#include <stdexcept>

#include "net/tcp_listener.h"
#include "support/http_probe.h"

namespace gw::testing {

namespace {

constexpr const char* kConfig = R"(route:
  receiver: nobody
receivers:
  - name: nobody
)";

// A port that was free a moment ago.
int FreePort() {
  auto l = TcpListener::Listen("127.0.0.1:0");
  if (!l) throw std::runtime_error("listen for a free port: " + l.error().Text());
  const std::string& a = l->Addr();
  return std::stoi(a.substr(a.rfind(':') + 1));
}

std::string Get(int port, std::string_view path) {
  return HttpExchange(
      fmt::format("127.0.0.1:{}", port),
      fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", path),
      std::chrono::seconds(5));
}

}  // namespace

std::string AlertmanagerMissing() {
  if (::access(kAlertmanagerBinary, X_OK) == 0) return "";
  return fmt::format("{} is not installed (scripts/install-deps installs prometheus-alertmanager)",
                     kAlertmanagerBinary);
}

Alertmanager::Alertmanager() {
  const std::string config = dir_.Write("alertmanager.yml", kConfig);
  // The free port may be taken again before the Alertmanager binds it: then it ends, and another
  // port is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    child_ = std::make_unique<Child>(
        std::vector<std::string>{kAlertmanagerBinary, "--config.file=" + config,
                                 "--storage.path=" + (dir_.path() / "data").string(),
                                 fmt::format("--web.listen-address=127.0.0.1:{}", port_),
                                 "--cluster.listen-address="},
        ChildOptions{}.InDir(dir_.path()));
    const bool ready =
        Eventually([&] { return !child_->Running() || HttpStatus(Get(port_, "/-/ready")) == 200; },
                   std::chrono::seconds(30));
    if (ready && child_->Running()) return;
  }
  throw std::runtime_error("the Alertmanager did not start: " + child_->Describe() + "\n" +
                           child_->Err());
}

std::string Alertmanager::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

nlohmann::json Alertmanager::Alerts() const {
  const std::string answer = Get(port_, "/api/v2/alerts");
  if (HttpStatus(answer) != 200) return nlohmann::json::array();
  // The Alertmanager may answer in chunks; the body of a small answer is one chunk.
  std::string body = HttpBody(answer);
  if (answer.find("Transfer-Encoding: chunked") != std::string::npos) {
    std::string joined;
    size_t pos = 0;
    for (;;) {
      const size_t eol = body.find("\r\n", pos);
      if (eol == std::string::npos) break;
      const size_t n = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
      if (n == 0) break;
      joined += body.substr(eol + 2, n);
      pos = eol + 2 + n + 2;
    }
    body = std::move(joined);
  }
  auto j = nlohmann::json::parse(body, nullptr, false);
  return j.is_array() ? j : nlohmann::json::array();
}

}  // namespace gw::testing
