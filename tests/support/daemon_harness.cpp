#include "support/daemon_harness.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace gw::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Waits until the child's standard output matches re and returns the groups of the match (the
// whole match first); throws with both outputs and the child's state when it does not within the
// deadline.
std::vector<std::string> WaitForBanner(Child& child, const std::string& tool,
                                       const std::regex& re) {
  std::vector<std::string> groups;
  std::string out;
  Eventually(
      [&] {
        out = child.Out();
        std::smatch m;
        if (std::regex_search(out, m, re)) {
          for (const auto& g : m) groups.push_back(g.str());
          return true;
        }
        return !child.Running();
      },
      std::chrono::seconds(10));
  if (groups.empty()) {
    throw std::runtime_error(fmt::format("{} did not print its banner ({}): {}{}", tool,
                                         child.Describe(), out, child.Err()));
  }
  return groups;
}

std::string Loopback(int port) { return fmt::format("127.0.0.1:{}", port); }

}  // namespace

NodeSim::NodeSim(std::string_view key, std::vector<std::string> args, int port) {
  const std::string key_file = dir_.Write("ga.key", std::string(key) + "\n");
  args.insert(args.begin(),
              {BuiltProgram("ga-node-sim"), "--listen", Loopback(port), "--key-file", key_file});
  child_ = std::make_unique<Child>(
      args, ChildOptions().OutputTo(dir_.path() / "out", dir_.path() / "err"));
  static const std::regex kBanner("ga-node-sim listening on 127\\.0\\.0\\.1:([0-9]+) mode=.*\n");
  port_ = std::stoi(WaitForBanner(*child_, "ga-node-sim", kBanner)[1]);
}

std::string NodeSim::addr() const { return Loopback(port_); }

std::vector<std::string> NodeSim::Lines(size_t n) const {
  std::vector<std::string> lines;
  Eventually([&] {
    lines.clear();
    const std::string out = Out();
    size_t pos = out.find('\n');
    while (pos != std::string::npos && pos + 1 < out.size()) {
      const size_t end = out.find('\n', pos + 1);
      if (end == std::string::npos) break;
      lines.push_back(out.substr(pos + 1, end - pos - 1));
      pos = end;
    }
    return lines.size() >= n;
  });
  return lines;
}

Sink::Sink(std::vector<std::string> args, int port) {
  args.insert(args.begin(), {BuiltProgram("ding-sink"), "--listen", Loopback(port)});
  child_ = std::make_unique<Child>(args);
  static const std::regex kBanner("ding-sink listening on (https?)://127\\.0\\.0\\.1:([0-9]+)");
  auto groups = WaitForBanner(*child_, "ding-sink", kBanner);
  port_ = std::stoi(groups[2]);
  endpoint_ = fmt::format("{}://{}", groups[1], addr());
}

std::string Sink::addr() const { return Loopback(port_); }

std::vector<std::string> TlsSinkArgs(const TestCert& cert, std::string_view secret,
                                     std::vector<std::string> extra) {
  std::vector<std::string> args = {"--cert",      cert.cert_file, "--key",
                                   cert.key_file, "--secret",     std::string(secret)};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

nlohmann::json RobotKeys(const Sink& sink, const TestCert& cert, std::string_view secret,
                         std::string_view access_token) {
  return {{"access_token", access_token},
          {"secret", secret},
          {"ding_endpoint", sink.endpoint()},
          {"ding_ca_file", cert.cert_file}};
}

std::string Sink::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) const {
  std::string out;
  Eventually(
      [&] {
        out = Out();
        return out.find(text) != std::string::npos;
      },
      timeout);
  return out;
}

std::string Sink::CompleteBlocks() const {
  // The sink may be read while it writes a long message, so everything after the last blank line
  // (the end of each message's block) is left for a later look.
  std::string out = Out();
  const size_t end = out.rfind("\n\n");
  out.resize(end == std::string::npos ? 0 : end + 2);
  return out;
}

std::vector<std::string> Sink::Messages() const {
  std::vector<std::string> messages;
  std::istringstream in(CompleteBlocks());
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

int Sink::MessageCount() const {
  const std::string out = CompleteBlocks();
  int n = 0;
  for (size_t pos = out.find("=== message "); pos != std::string::npos;
       pos = out.find("=== message ", pos + 1)) {
    ++n;
  }
  return n;
}

Daemon::Daemon(const fs::path& dir, json config, DaemonOptions options) {
  if (!config.contains("log_path")) config["log_path"] = (dir / "logs").string();
  log_dir_ = config["log_path"].get<std::string>();
  const fs::path cfg = dir / "config.json";
  { std::ofstream(cfg) << config.dump(2); }
  std::string program = BuiltProgram("gatewarden");
  if (options.uid) {
    // Readable and runnable by the user wherever the build tree lies.
    fs::permissions(cfg, fs::perms(0644));
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    fs::permissions(bin, fs::perms(0755));
    fs::copy_file(program, bin / "gatewarden", fs::copy_options::overwrite_existing);
    fs::permissions(bin / "gatewarden", fs::perms(0755));
    program = (bin / "gatewarden").string();
  }
  ChildOptions child_options = ChildOptions().OutputTo(dir / "daemon.out", dir / "daemon.err");
  child_options.uid = options.uid;
  child_options.max_files = options.max_files;
  child_ =
      std::make_unique<Child>(std::vector<std::string>{program, "-f", cfg.string()}, child_options);
}

std::vector<LogEntry> Daemon::Entries() const {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& de : fs::directory_iterator(log_dir_, ec)) {
    const std::string name = de.path().filename().string();
    if (name.starts_with("run.log.") && !de.is_symlink(ec) && de.is_regular_file(ec)) {
      files.push_back(de.path());
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<LogEntry> out;
  for (const auto& f : files) {
    const std::string text = ReadFile(f);
    size_t start = 0;
    // Whole lines only: the last one may be half written.
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
      std::string_view line(text.data() + start, nl - start);
      start = nl + 1;
      LogEntry e = json::parse(line, nullptr, false);
      if (e.is_discarded() || !e.is_object()) {
        ADD_FAILURE() << "not a JSON object: " << line;
        continue;
      }
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::vector<LogEntry> Daemon::LinesWith(std::string_view text) const {
  std::vector<LogEntry> out;
  for (auto& e : Entries()) {
    if (e.value("msg", "").find(text) != std::string::npos) out.push_back(std::move(e));
  }
  return out;
}

bool Daemon::WaitForLine(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitFor(
             0,
             [&](const LogEntry& e) { return e.value("msg", "").find(text) != std::string::npos; },
             timeout)
      .has_value();
}

std::optional<size_t> Daemon::WaitFor(size_t from, const LogEntryPred& pred,
                                      std::chrono::milliseconds timeout) {
  std::optional<size_t> found;
  Eventually(
      [&] {
        SampleFds();
        auto entries = Entries();
        for (size_t i = from; i < entries.size(); ++i) {
          if (pred(entries[i])) {
            found = i;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

std::string Daemon::Tail(size_t n) {
  auto entries = Entries();
  std::string out;
  for (size_t i = entries.size() > n ? entries.size() - n : 0; i < entries.size(); ++i) {
    out += entries[i].dump() + "\n";
  }
  out += "stderr: " + Stderr() + "\n" + child_->Describe();
  return out;
}

std::string Daemon::AllText() const {
  std::string out;
  for (const auto& e : Entries()) out += e.dump() + "\n";
  return out + Stderr();
}

int Daemon::QuietFdCount() const {
  int best = FdCount();
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    best = std::min(best, FdCount());
  }
  return best;
}

int Daemon::WaitFdCount(int want, std::chrono::milliseconds timeout) const {
  int last = -1;
  Eventually(
      [&] {
        last = FdCount();
        return last == want;
      },
      timeout);
  return last;
}

std::optional<fs::path> ClosedToOthers(const fs::path& path) {
  for (fs::path p = fs::absolute(path); !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IXOTH) == 0) {
      return p;
    }
    if (p == p.root_path()) break;
  }
  return std::nullopt;
}

}  // namespace gw::testing
