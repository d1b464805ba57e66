// ga-node-sim: a GA node simulator. It listens on one address, speaks the enciphered TLV health
// check with the given key, and answers every request in the chosen way, healthy or broken, so
// that operators can check a configuration (address, key) before pointing the daemon at real
// nodes, and tests and benchmarks have a real peer.
//
// One line per request (or per connection, for the modes that read nothing) goes to standard
// output and is flushed at once. Each connection runs on a thread of its own, at most --max-conns
// at a time; further connections wait in the listen queue.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <semaphore>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/tcp_conn.h"
#include "secure_connection/cipher.h"
#include "secure_connection/secure_tcp.h"
#include "tlv/tlv.h"
#include "tlv/tlv_health.h"
#include "tlv/tlv_packet.h"
#include "tlv/tlv_pool.h"

namespace gw {
namespace {

constexpr std::string_view kUsage =
    "usage: ga-node-sim --listen HOST:PORT (--key-file FILE | --key KEY) [--mode MODE]\n"
    "                   [--code N] [--errmsg TEXT] [--flap K] [--delay-ms N] [--max-conns N]\n"
    "\n"
    "Answers GA health checks on HOST:PORT (port 0 picks a free port; the first line printed\n"
    "names the bound address). --key-file reads the GA key from FILE (one trailing line feed\n"
    "removed) and keeps it off the process list; prefer it to --key.\n"
    "\n"
    "modes:\n"
    "  ok         code 0, empty error text (the default)\n"
    "  code       code N (--code, default 1) with the text of --errmsg\n"
    "  code0text  code 0 with the text of --errmsg\n"
    "  wrongtype  a well-formed response of packet type 13\n"
    "  missing    a response without its error text pair (key 5)\n"
    "  oversize   a header announcing 4294967295 body bytes, and no body\n"
    "  silent     read the request, never answer\n"
    "  close      accept, then close at once without reading\n"
    "  garbage    64 random bytes, then close\n"
    "  flap       K requests healthy (--flap, default 1), K answered like 'code', and so on\n"
    "  trickle    the healthy response, one byte per second\n"
    "  reset      half of the healthy response, then reset the connection\n"
    "  noread     accept and never read; close when the peer does\n"
    "--delay-ms waits that long before answering. --max-conns bounds the connections served at\n"
    "once (default 64).\n";

enum class Mode {
  kOk,
  kCode,
  kCode0Text,
  kWrongType,
  kMissing,
  kOversize,
  kSilent,
  kClose,
  kGarbage,
  kFlap,
  kTrickle,
  kReset,
  kNoRead
};

const std::map<std::string, Mode, std::less<>> kModes = {
    {"ok", Mode::kOk},
    {"code", Mode::kCode},
    {"code0text", Mode::kCode0Text},
    {"wrongtype", Mode::kWrongType},
    {"missing", Mode::kMissing},
    {"oversize", Mode::kOversize},
    {"silent", Mode::kSilent},
    {"close", Mode::kClose},
    {"garbage", Mode::kGarbage},
    {"flap", Mode::kFlap},
    {"trickle", Mode::kTrickle},
    {"reset", Mode::kReset},
    {"noread", Mode::kNoRead},
};

struct Options {
  std::string listen;
  std::string key;
  bool haveKey = false;
  Mode mode = Mode::kOk;
  std::string modeName = "ok";
  int code = 1;
  std::optional<std::string> errmsg;
  int64_t flap = 1;
  int64_t delayMs = 0;
  int64_t maxConns = 64;
};

// How long a connection may sit idle (request not sent, peer not gone) before it is dropped.
constexpr std::chrono::seconds kIdleLimit{60};

[[noreturn]] void UsageError(const std::string& what) {
  std::fprintf(stderr, "ga-node-sim: %s\n%.*s", what.c_str(), static_cast<int>(kUsage.size()),
               kUsage.data());
  std::exit(2);
}

std::optional<int64_t> ParseInt(std::string_view s, int64_t lo, int64_t hi) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      std::exit(0);
    }
    if (!arg.starts_with("--")) UsageError(fmt::format("unexpected argument {}", arg));
    std::string name(arg.substr(2));
    std::string value;
    bool inlineValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      inlineValue = true;
      name.resize(eq);
    } else {
      static const std::vector<std::string_view> kKnown = {
          "listen", "key", "key-file", "mode", "code", "errmsg", "flap", "delay-ms", "max-conns"};
      if (std::find(kKnown.begin(), kKnown.end(), name) == kKnown.end()) {
        UsageError(fmt::format("unknown option --{}", name));
      }
      if (i + 1 >= argc) UsageError(fmt::format("option --{} needs a value", name));
      value = argv[++i];
    }
    const auto number = [&](int64_t lo, int64_t hi) {
      auto v = ParseInt(value, lo, hi);
      if (!v) UsageError(fmt::format("--{}: want a whole number from {} to {}", name, lo, hi));
      return *v;
    };
    if (name == "listen") {
      o.listen = value;
    } else if (name == "key") {
      o.key = value;
      o.haveKey = true;
      // Blank the key in the argument memory, which /proc/<pid>/cmdline shows to every user
      // (it was visible there until now: --key-file keeps it off the process list altogether).
      char* arg = argv[i];
      if (inlineValue) arg += std::strlen("--key=");
      std::memset(arg, 'x', std::strlen(arg));
    } else if (name == "key-file") {
      std::ifstream in(value, std::ios::binary);
      if (!in) UsageError(fmt::format("--key-file: cannot read {}", value));
      std::ostringstream ss;
      ss << in.rdbuf();
      o.key = ss.str();
      if (o.key.ends_with('\n')) o.key.pop_back();
      o.haveKey = true;
    } else if (name == "mode") {
      auto it = kModes.find(value);
      if (it == kModes.end()) UsageError(fmt::format("--mode: unknown mode {}", value));
      o.mode = it->second;
      o.modeName = value;
    } else if (name == "code") {
      o.code = static_cast<int>(number(0, 255));
    } else if (name == "errmsg") {
      o.errmsg = value;
    } else if (name == "flap") {
      o.flap = number(1, 1'000'000'000);
    } else if (name == "delay-ms") {
      o.delayMs = number(0, 3'600'000);
    } else if (name == "max-conns") {
      o.maxConns = number(1, 1024);
    } else {
      UsageError(fmt::format("unknown option --{}", name));
    }
  }
  if (o.listen.empty()) UsageError("--listen is required");
  if (!o.haveKey) UsageError("--key-file or --key is required");
  return o;
}

// A text from the wire, safe to print: bytes outside printable ASCII, blanks and backslashes
// become \xNN, so that a peer cannot split lines or send terminal controls.
std::string Printable(std::string_view s) {
  if (s.empty()) return "-";
  std::string out;
  for (unsigned char c : s) {
    if (c > 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    }
  }
  return out;
}

std::string UtcNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::mutex gOutMu;  // guards standard output, so that lines never interleave

void PrintLine(const std::string& line) {
  std::lock_guard lock(gOutMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The plain bytes of one response packet: the pairs code (4), time (2) and, unless left out, the
// error text (5).
std::vector<uint8_t> ResponsePacket(uint16_t type, int code, std::string_view errmsg,
                                    bool withErrMsg = true) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  uint8_t codeByte = static_cast<uint8_t>(code);
  uint8_t timeBytes[8];
  for (int i = 0; i < 8; ++i) timeBytes[i] = static_cast<uint8_t>(now >> (56 - 8 * i));
  std::vector<tlv::KvPair> pairs = {
      {tlv::TlvHealthCheckSubTypeCode, 1, {&codeByte, 1}},
      {tlv::TlvHealthCheckSubTypeTime, 8, {timeBytes, 8}},
  };
  if (withErrMsg) {
    pairs.push_back({tlv::TlvHealthCheckSubTypeErrMsg, static_cast<int64_t>(errmsg.size()),
                     tlv::AsBytes(errmsg)});
  }
  tlv::BytesBuffer buf;
  (void)tlv::encodeType(buf, type);
  (void)tlv::encodeTotalLen(buf, tlv::getTlvPairsLen(pairs));
  for (const auto& p : pairs) (void)tlv::EncodeBytes(buf, p.Key, p.Value);
  return buf;
}

// Waits until the peer closes its end (or kIdleLimit passes) without reading anything.
void WaitPeerGone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  const auto end = std::chrono::steady_clock::now() + kIdleLimit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0 || (r < 0 && errno != EINTR)) return;
  }
}

// Reads and throws away whatever comes until the peer closes or the idle limit passes.
void DrainUntilPeerGone(WrapSecureTCPConn& conn) {
  (void)conn.SetReadDeadline(std::chrono::steady_clock::now() + kIdleLimit);
  uint8_t sink[512];
  while (conn.conn().Read(sink)) {
  }
}

struct Request {
  std::string id;
  std::string off;
};

std::atomic<int64_t> gRequests{0};  // requests read so far, for --mode flap

void Serve(const Options& o, const Cipher& key, TcpConn tcp) {
  const std::string peer = tcp.RemoteAddr();
  const auto line = [&](std::string_view id, std::string_view off, std::string_view answer) {
    PrintLine(fmt::format("{} peer={} id={} off={} answer={}", UtcNow(), peer, Printable(id),
                          Printable(off), answer));
  };
  if (o.mode == Mode::kClose) {
    (void)tcp.Close();
    line("", "", "close");
    return;
  }
  if (o.mode == Mode::kNoRead) {
    WaitPeerGone(tcp.fd());
    (void)tcp.Close();
    line("", "", "noread");
    return;
  }

  WrapSecureTCPConn conn = NewWrapSecureTCPConn(std::move(tcp), key.Copy());
  (void)conn.SetDeadline(std::chrono::steady_clock::now() + kIdleLimit);
  Request req;
  {
    tlv::PooledReadBuffer buf;
    tlv::TlvMap m;
    if (Status s = tlv::ReadTlvPacket(conn, tlv::TlvTypeHealthCheck, *buf, m); !s) {
      (void)conn.Close();
      line("", "", fmt::format("none (request unreadable: {})", Printable(s.error().Text())));
      return;
    }
    const auto text = [&](uint16_t k) {
      auto it = m.find(k);
      return it == m.end()
                 ? std::string()
                 : std::string(reinterpret_cast<const char*>(it->second.data()), it->second.size());
    };
    req.id = text(tlv::TlvHealthCheckSubTypeRequestId);
    req.off = text(tlv::TlvHealthCheckSubTypeOffAddr);
  }
  const int64_t n = gRequests.fetch_add(1);
  if (o.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.delayMs));

  const std::string failText = o.errmsg.value_or("off address unreachable");
  std::vector<uint8_t> packet;
  std::string answer;
  Mode mode = o.mode;
  if (mode == Mode::kFlap) mode = (n / o.flap) % 2 == 0 ? Mode::kOk : Mode::kCode;
  switch (mode) {
    case Mode::kOk:
    case Mode::kTrickle:
    case Mode::kReset:
      packet = ResponsePacket(tlv::TlvTypeHealthCheck, 0, "");
      answer = "code=0 errmsg=-";
      break;
    case Mode::kCode:
      packet = ResponsePacket(tlv::TlvTypeHealthCheck, o.code, failText);
      answer = fmt::format("code={} errmsg={}", o.code, Printable(failText));
      break;
    case Mode::kCode0Text: {
      const std::string t = o.errmsg.value_or("node warning");
      packet = ResponsePacket(tlv::TlvTypeHealthCheck, 0, t);
      answer = fmt::format("code=0 errmsg={}", Printable(t));
      break;
    }
    case Mode::kWrongType:
      packet = ResponsePacket(tlv::TlvTypeHealthCheck + 1, 0, "");
      answer = "wrongtype (packet type 13)";
      break;
    case Mode::kMissing:
      packet = ResponsePacket(tlv::TlvTypeHealthCheck, 0, "", false);
      answer = "missing (no error text pair)";
      break;
    case Mode::kOversize:
      packet = {0x00, 0x0c, 0xff, 0xff, 0xff, 0xff};
      answer = "oversize (header announcing 4294967295 bytes)";
      break;
    case Mode::kGarbage:
      packet.resize(64);
      if (::getrandom(packet.data(), packet.size(), 0) < 0) packet.assign(64, 0xa5);
      answer = "garbage (64 random bytes)";
      break;
    case Mode::kSilent:
    case Mode::kClose:
    case Mode::kNoRead:
    case Mode::kFlap:
      break;
  }
  if (o.mode == Mode::kFlap)
    answer = (mode == Mode::kOk ? "flap healthy " : "flap failing ") + answer;

  if (mode == Mode::kSilent) {
    line(req.id, req.off, "silent");
    DrainUntilPeerGone(conn);
    (void)conn.Close();
    return;
  }
  if (mode == Mode::kGarbage) {
    // Garbage is garbage either way; send it as it is, not enciphered.
    (void)conn.conn().Write(packet);
  } else if (mode == Mode::kTrickle) {
    answer = "trickle " + answer;
    for (size_t i = 0; i < packet.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
      (void)conn.SetWriteDeadline(std::chrono::steady_clock::now() + kIdleLimit);
      if (!conn.Write(std::span(packet).subspan(i, 1))) {
        answer += fmt::format(" (peer gone after {} bytes)", i);
        break;
      }
    }
  } else if (mode == Mode::kReset) {
    answer = fmt::format("reset after {} of {} bytes", packet.size() / 2, packet.size());
    (void)conn.Write(std::span(packet).first(packet.size() / 2));
    const linger l{1, 0};  // close with a reset, not a FIN
    ::setsockopt(conn.conn().fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else {
    if (auto w = conn.Write(packet); !w) {
      answer += fmt::format(" (write failed: {})", w.error());
    }
  }
  (void)conn.Close();
  line(req.id, req.off, answer);
}

int Main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Options o = ParseArgs(argc, argv);
  Result<Cipher> key = NewCipher(o.key);
  if (!key) {
    // The error names the key's length, never the key.
    std::fprintf(stderr, "ga-node-sim: unusable key: %s\n", key.error().Text().c_str());
    return 2;
  }
  o.key.assign(o.key.size(), '\0');
  Result<TcpListener> listener = TcpListener::Listen(o.listen);
  if (!listener) {
    std::fprintf(stderr, "ga-node-sim: %s\n", listener.error().Text().c_str());
    return 1;
  }
  PrintLine(fmt::format("ga-node-sim listening on {} mode={}", listener->Addr(), o.modeName));

  std::counting_semaphore<1024> slots(static_cast<ptrdiff_t>(o.maxConns));
  for (;;) {
    slots.acquire();
    Result<TcpConn> conn = listener->Accept();
    if (!conn) {
      slots.release();
      std::fprintf(stderr, "ga-node-sim: %s\n", conn.error().Text().c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // e.g. out of descriptors
      continue;
    }
    std::thread([&o, &key, &slots, c = std::move(*conn)]() mutable {
      Serve(o, *key, std::move(c));
      slots.release();
    }).detach();
  }
}

}  // namespace
}  // namespace gw

int main(int argc, char** argv) { return gw::Main(argc, argv); }
