#include "support/daemon_harness.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace gw::testing {

namespace {
int g_counter = 0;
}

PeerProcess::PeerProcess(const TempDir& dir, const std::string& tool,
                         std::vector<std::string> args) {
  int n = ++g_counter;
  out_ = (dir.path() / (tool + "." + std::to_string(n) + ".out")).string();
  std::string err = (dir.path() / (tool + "." + std::to_string(n) + ".err")).string();
  args.insert(args.begin(), BuiltProgram(tool));
  proc_ = std::make_unique<Subprocess>(args, out_, err);
  std::smatch m;
  static const std::regex kAddr("(127\\.0\\.0\\.1:[0-9]+)");
  bool ok = Eventually([&] {
    std::string out = ReadFile(out_);
    std::string first = out.substr(0, out.find('\n'));
    if (out.find('\n') == std::string::npos) return false;
    if (std::regex_search(first, m, kAddr)) addr_ = m[1];
    return true;
  });
  if (!ok || addr_.empty()) {
    throw std::runtime_error(tool + " did not start: " + ReadFile(out_) + ReadFile(err));
  }
}

std::vector<std::string> SinkMessages(const std::string& out) {
  std::vector<std::string> messages;
  std::istringstream in(out);
  std::string line, content;
  bool in_content = false;
  auto flush = [&] {
    if (in_content) messages.push_back(content);
    in_content = false;
    content.clear();
  };
  while (std::getline(in, line)) {
    if (line.starts_with("=== message ")) {
      flush();
    } else if (line == "content:") {
      in_content = true;
    } else if (in_content && line.starts_with("    ")) {
      if (!content.empty()) content += "\n";
      content += line.substr(4);
    } else if (in_content && !line.empty()) {
      flush();
    }
  }
  flush();
  return messages;
}

DaemonProcess::DaemonProcess(const TempDir& dir, const nlohmann::json& config) {
  log_dir_ = (dir.path() / "logs").string();
  nlohmann::json c = config;
  if (!c.contains("log_path")) c["log_path"] = log_dir_;
  std::string path = dir.Write("config.json", c.dump(2));
  err_ = (dir.path() / "daemon.err").string();
  proc_ =
      std::make_unique<Subprocess>(std::vector<std::string>{BuiltProgram("gatewarden"), "-f", path},
                                   (dir.path() / "daemon.out").string(), err_);
}

DaemonProcess::~DaemonProcess() = default;

std::vector<nlohmann::json> DaemonProcess::LogLines() const {
  std::vector<nlohmann::json> lines;
  std::istringstream in(ReadFile(std::filesystem::path(log_dir_) / "run.log"));
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!j.is_discarded()) lines.push_back(std::move(j));
  }
  return lines;
}

std::vector<nlohmann::json> DaemonProcess::LinesWith(const std::string& text) const {
  std::vector<nlohmann::json> out;
  for (auto& j : LogLines()) {
    if (j.value("msg", "").find(text) != std::string::npos) out.push_back(j);
  }
  return out;
}

bool DaemonProcess::WaitForLine(const std::string& text, std::chrono::milliseconds timeout) const {
  return Eventually([&] { return !LinesWith(text).empty(); }, timeout);
}

std::string DaemonProcess::Status(const std::string& field) const {
  std::ifstream in("/proc/" + std::to_string(proc_->pid()) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) {
      std::string v = line.substr(field.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return "";
}

std::string WriteGaKey(const TempDir& dir, const std::string& key) {
  return dir.Write("ga_key", key + "\n");
}

}  // namespace gw::testing
