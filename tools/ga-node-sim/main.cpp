// ga-node-sim: a GA node simulator. It listens on one address, speaks the enciphered TLV health
// check with the given key, and answers every request in the chosen way, healthy or broken, so
// that operators can check a configuration (address, key) before pointing the daemon at real
// nodes, and tests and benchmarks have a real peer.
//
// One line per request (or per connection, for the modes that read nothing) goes to standard
// output and is flushed at once. Each connection runs on a thread of its own, at most --max-conns
// at a time; further connections wait in the listen queue.
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <semaphore>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/flags.h"
#include "net/tcp_conn.h"
#include "net/tcp_listener.h"
#include "secure_connection/cipher.h"
#include "secure_connection/secure_tcp.h"
#include "tlv/tlv.h"
#include "tlv/tlv_health.h"
#include "tlv/tlv_packet.h"
#include "utils/hex.h"

namespace gw {
namespace {

constexpr std::string_view kUsageHead =
    "usage: ga-node-sim --listen HOST:PORT (--key-file FILE | --key KEY) [--mode MODE]\n"
    "                   [--code N] [--errmsg TEXT] [--flap K] [--delay-ms N] [--max-conns N]\n"
    "\n"
    "Answers GA health checks on HOST:PORT (port 0 picks a free port; the first line printed\n"
    "names the bound address). --key-file reads the GA key from FILE (one trailing line feed\n"
    "removed) and keeps it off the process list; prefer it to --key. Options take one dash or\n"
    "two.\n"
    "\n"
    "options:\n";

// How long a connection may sit idle (request not sent, peer not gone) before it is dropped.
constexpr std::chrono::seconds kIdleLimit{60};

class Session;

// One way of answering: its name for --mode, its line in the help, and what it does with a
// connection (after reading the request, when reads_request is set).
struct ModeDef {
  std::string_view name;
  std::string_view help;
  bool reads_request;
  void (*serve)(Session&);
};

struct Options {
  std::string listen;
  std::string key;
  const ModeDef* mode = nullptr;
  int64_t code = 1;
  std::optional<std::string> errmsg;
  int64_t flap = 1;
  int64_t delay_ms = 0;
  int64_t max_conns = 64;
};

// A text from the wire, safe to print: bytes outside printable ASCII, blanks and backslashes
// become \xNN, so that a peer cannot split lines or send terminal controls.
std::string Printable(std::string_view s) {
  if (s.empty()) return "-";
  std::string out;
  for (unsigned char c : s) {
    if (c > 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      AppendHexByte(&out, c);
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

std::mutex g_out_mu;  // guards standard output, so that lines never interleave

void PrintLine(const std::string& line) {
  std::lock_guard lock(g_out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The plain bytes of one response packet: the pairs code (4), time (2) and, unless left out, the
// error text (5).
std::vector<uint8_t> ResponsePacket(uint16_t type, int code, std::string_view errmsg,
                                    bool with_errmsg = true) {
  tlv::HealthCheckResp resp{.code = static_cast<uint8_t>(code),
                            .time = static_cast<int64_t>(std::time(nullptr)),
                            .err_msg = std::string(errmsg)};
  const std::array<tlv::KvPair, 3> pairs = resp.Encode();
  const auto packet = tlv::EncodeTlvPacket(type, std::span(pairs).first(with_errmsg ? 3 : 2));
  return packet ? *packet : std::vector<uint8_t>();
}

// A packet and how the line describes it.
struct Reply {
  std::vector<uint8_t> packet;
  std::string answer;
};

Reply Healthy() { return {ResponsePacket(tlv::kTlvTypeHealthCheck, 0, ""), "code=0 errmsg=-"}; }

Reply Failing(const Options& o) {
  const std::string text = o.errmsg.value_or("off address unreachable");
  const int code = static_cast<int>(o.code);
  return {ResponsePacket(tlv::kTlvTypeHealthCheck, code, text),
          fmt::format("code={} errmsg={}", code, Printable(text))};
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

std::atomic<int64_t> g_requests{0};  // requests read so far, for --mode flap

// One connection: the request read from it and the line printed for it.
class Session {
 public:
  Session(const Options& o, const Cipher& key, TcpConn tcp)
      : options_(o),
        peer_(tcp.RemoteAddr()),
        conn_(NewWrapSecureTcpConn(std::move(tcp), key.Copy())) {}

  const Options& options() const { return options_; }
  WrapSecureTcpConn& conn() { return conn_; }
  // The number of this request among all read so far, from 0.
  int64_t index() const { return index_; }

  // Reads the request, then waits --delay-ms. On failure the line is printed and false returned.
  bool ReadRequest() {
    (void)conn_.SetDeadline(std::chrono::steady_clock::now() + kIdleLimit);
    std::array<uint8_t, tlv::kReadBufferSize> buf;
    tlv::TlvMap m;
    if (Status s = tlv::ReadTlvPacket(conn_, tlv::kTlvTypeHealthCheck, buf, m); !s) {
      Finish(fmt::format("none (request unreadable: {})", Printable(s.error().Text())));
      return false;
    }
    const auto text = [&](uint16_t k) {
      auto it = m.find(k);
      return it == m.end()
                 ? std::string()
                 : std::string(reinterpret_cast<const char*>(it->second.data()), it->second.size());
    };
    id_ = text(tlv::kTlvHealthCheckSubTypeRequestId);
    off_ = text(tlv::kTlvHealthCheckSubTypeOffAddr);
    index_ = g_requests.fetch_add(1);
    if (options_.delay_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(options_.delay_ms));
    }
    return true;
  }

  // Sends the reply enciphered, closes, and prints the line with the prefix before the answer.
  void Send(const Reply& r, std::string_view prefix = "") {
    std::string answer = std::string(prefix) + r.answer;
    std::vector<uint8_t> packet = r.packet;
    if (auto w = conn_.Write(packet); !w) {
      answer += fmt::format(" (write failed: {})", w.error());
    }
    Finish(answer);
  }

  // Closes the connection and prints the line.
  void Finish(std::string_view answer) {
    (void)conn_.Close();
    Print(answer);
  }

  void Print(std::string_view answer) const {
    PrintLine(fmt::format("{} peer={} id={} off={} answer={}", UtcNow(), peer_, Printable(id_),
                          Printable(off_), answer));
  }

 private:
  const Options& options_;
  std::string peer_;
  WrapSecureTcpConn conn_;
  std::string id_, off_;
  int64_t index_ = 0;
};

void ServeSilent(Session& s) {
  s.Print("silent");
  // Reads and throws away whatever comes until the peer closes or the idle limit passes.
  (void)s.conn().SetReadDeadline(std::chrono::steady_clock::now() + kIdleLimit);
  uint8_t sink[512];
  while (s.conn().conn().Read(sink)) {
  }
  (void)s.conn().Close();
}

void ServeGarbage(Session& s) {
  // Garbage is garbage either way; sent as it is, not enciphered.
  std::vector<uint8_t> bytes(64);
  if (::getrandom(bytes.data(), bytes.size(), 0) < 0) bytes.assign(64, 0xa5);
  (void)s.conn().conn().Write(bytes);
  s.Finish("garbage (64 random bytes)");
}

void ServeTrickle(Session& s) {
  Reply r = Healthy();
  std::string answer = "trickle " + r.answer;
  for (size_t i = 0; i < r.packet.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    (void)s.conn().SetWriteDeadline(std::chrono::steady_clock::now() + kIdleLimit);
    if (!s.conn().Write(std::span(r.packet).subspan(i, 1))) {
      answer += fmt::format(" (peer gone after {} bytes)", i);
      break;
    }
  }
  s.Finish(answer);
}

void ServeReset(Session& s) {
  Reply r = Healthy();
  const size_t half = r.packet.size() / 2;
  (void)s.conn().Write(std::span(r.packet).first(half));
  const linger l{1, 0};  // close with a reset, not a FIN
  ::setsockopt(s.conn().conn().fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  s.Finish(fmt::format("reset after {} of {} bytes", half, r.packet.size()));
}

void ServeFlap(Session& s) {
  const Options& o = s.options();
  if ((s.index() / o.flap) % 2 == 0) {
    s.Send(Healthy(), "flap healthy ");
  } else {
    s.Send(Failing(o), "flap failing ");
  }
}

constexpr ModeDef kModes[] = {
    {"ok", "code 0, empty error text (the default)", true, [](Session& s) { s.Send(Healthy()); }},
    {"code", "code N (--code, default 1) with the text of --errmsg", true,
     [](Session& s) { s.Send(Failing(s.options())); }},
    {"code0text", "code 0 with the text of --errmsg", true,
     [](Session& s) {
       const std::string t = s.options().errmsg.value_or("node warning");
       s.Send({ResponsePacket(tlv::kTlvTypeHealthCheck, 0, t),
               fmt::format("code=0 errmsg={}", Printable(t))});
     }},
    {"wrongtype", "a well-formed response of packet type 13", true,
     [](Session& s) {
       s.Send({ResponsePacket(tlv::kTlvTypeHealthCheck + 1, 0, ""), "wrongtype (packet type 13)"});
     }},
    {"missing", "a response without its error text pair (key 5)", true,
     [](Session& s) {
       s.Send({ResponsePacket(tlv::kTlvTypeHealthCheck, 0, "", false),
               "missing (no error text pair)"});
     }},
    {"oversize", "a header announcing 4294967295 body bytes, and no body", true,
     [](Session& s) {
       s.Send(
           {{0x00, 0x0c, 0xff, 0xff, 0xff, 0xff}, "oversize (header announcing 4294967295 bytes)"});
     }},
    {"silent", "read the request, never answer", true, ServeSilent},
    {"close", "accept, then close at once without reading", false,
     [](Session& s) { s.Finish("close"); }},
    {"garbage", "64 random bytes, then close", true, ServeGarbage},
    {"flap", "K requests healthy (--flap, default 1), K answered like 'code', and so on", true,
     ServeFlap},
    {"trickle", "the healthy response, one byte per second", true, ServeTrickle},
    {"reset", "half of the healthy response, then reset the connection", true, ServeReset},
    {"noread", "accept and never read; close when the peer does", false,
     [](Session& s) {
       WaitPeerGone(s.conn().conn().fd());
       s.Finish("noread");
     }},
};

const ModeDef* FindMode(std::string_view name) {
  for (const ModeDef& m : kModes) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

std::string UsageTail() {
  std::string out = "\nmodes:\n";
  for (const ModeDef& m : kModes) out += fmt::format("  {:<10} {}\n", m.name, m.help);
  return out;
}

// Blanks the key in the argument memory, which /proc/<pid>/cmdline shows to every user
// (--key-file keeps it off the process list altogether).
void BlankKeyArgument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") return;
    if ((a == "-key" || a == "--key") && i + 1 < argc) {
      ++i;
      std::memset(argv[i], 'x', std::strlen(argv[i]));
    } else if (a.starts_with("-key=") || a.starts_with("--key=")) {
      const size_t skip = a.find('=') + 1;
      std::memset(argv[i] + skip, 'x', a.size() - skip);
    }
  }
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  std::string key_file, mode;
  FlagSet flags("ga-node-sim");
  flags.String("listen", &o.listen, "", "address to listen on, HOST:PORT");
  flags.String("key-file", &key_file, "", "file holding the GA key");
  flags.String("key", &o.key, "", "the GA key itself (shown to other users while starting)");
  flags.String("mode", &mode, "ok", "how to answer: one of the modes below");
  flags.Int("code", &o.code, 1, "the code of a failing answer, 0 to 255");
  std::string errmsg;
  flags.String("errmsg", &errmsg, "", "the error text of a failing answer");
  flags.Int("flap", &o.flap, 1, "requests per turn of mode flap");
  flags.Int("delay-ms", &o.delay_ms, 0, "wait this long before answering, 0 to 3600000");
  flags.Int("max-conns", &o.max_conns, 64, "connections served at once, 1 to 1024");
  flags.SetUsageText(std::string(kUsageHead), UsageTail());

  const auto fail = [&](std::string_view what) {
    std::fprintf(stderr, "ga-node-sim: %.*s\n%s", static_cast<int>(what.size()), what.data(),
                 flags.Usage().c_str());
    std::exit(2);
  };
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string err;
  switch (flags.Parse(args, &err)) {
    case FlagSet::Outcome::kHelp:
      std::fwrite(err.data(), 1, err.size(), stdout);
      std::exit(0);
    case FlagSet::Outcome::kError:
      std::fprintf(stderr, "ga-node-sim: %s", err.c_str());
      std::exit(2);
    case FlagSet::Outcome::kOk:
      break;
  }
  if (!flags.Args().empty()) fail(fmt::format("unexpected argument {}", flags.Args().front()));
  if (flags.WasSet("key")) BlankKeyArgument(argc, argv);
  if (flags.WasSet("errmsg")) o.errmsg = errmsg;
  o.mode = FindMode(mode);
  if (o.mode == nullptr) fail(fmt::format("--mode: unknown mode {}", mode));
  const auto range = [&](std::string_view name, int64_t v, int64_t lo, int64_t hi) {
    if (v < lo || v > hi)
      fail(fmt::format("--{}: want a whole number from {} to {}", name, lo, hi));
  };
  range("code", o.code, 0, 255);
  range("flap", o.flap, 1, 1'000'000'000);
  range("delay-ms", o.delay_ms, 0, 3'600'000);
  range("max-conns", o.max_conns, 1, 1024);
  if (o.listen.empty()) fail("--listen is required");
  if (flags.WasSet("key-file")) {
    std::ifstream in(key_file, std::ios::binary);
    if (!in) fail(fmt::format("--key-file: cannot read {}", key_file));
    std::ostringstream ss;
    ss << in.rdbuf();
    o.key = ss.str();
    if (o.key.ends_with('\n')) o.key.pop_back();
  } else if (!flags.WasSet("key")) {
    fail("--key-file or --key is required");
  }
  return o;
}

void Serve(const Options& o, const Cipher& key, TcpConn tcp) {
  Session s(o, key, std::move(tcp));
  if (o.mode->reads_request && !s.ReadRequest()) return;
  o.mode->serve(s);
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
  PrintLine(fmt::format("ga-node-sim listening on {} mode={}", listener->Addr(), o.mode->name));

  std::counting_semaphore<1024> slots(static_cast<ptrdiff_t>(o.max_conns));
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
