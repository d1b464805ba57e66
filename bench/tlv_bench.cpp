// Figures for the enciphered TLV link: RC4 throughput next to OpenSSL's RC4 (legacy provider; a
// plain XOR-with-table loop when that provider cannot be loaded) measured in the same run, and the
// cost of writing a health-check request and of reading a response over an in-memory stream,
// with heap allocations per operation counted by a replaced global operator new.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "log/log.h"
#include "net/byte_stream.h"
#include "secure_connection/cipher.h"
#include "tlv/tlv_health.h"

namespace {
std::atomic<int64_t> g_allocs{0};
}

// The replaced operators below pair malloc with free by design; GCC cannot see that once the
// operators are inlined into their callers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using gw::tlv::HealthCheckReq;
using gw::tlv::HealthCheckResp;

// ---- RC4 ----------------------------------------------------------------------------------------

void BM_Rc4(benchmark::State& state) {
  auto cipher = gw::NewCipher("benchmark-ga-key");
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)), 0x42);
  for (auto _ : state) {
    cipher->Encode(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Rc4)->Arg(64)->Arg(1024)->Arg(16384);

EVP_CIPHER* g_openssl_rc4 = nullptr;

void BM_OpenSslRc4(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const unsigned char key[16] = "benchmark-ga-ke";
  EVP_EncryptInit_ex2(ctx, g_openssl_rc4, key, nullptr, nullptr);
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)), 0x42);
  int out = 0;
  for (auto _ : state) {
    EVP_EncryptUpdate(ctx, buf.data(), &out, buf.data(), static_cast<int>(buf.size()));
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The floor when OpenSSL's RC4 is not available: one table load and one XOR per byte.
void BM_XorTable(benchmark::State& state) {
  uint8_t table[256];
  for (int k = 0; k < 256; ++k) table[k] = static_cast<uint8_t>(k * 31 + 7);
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)), 0x42);
  uint8_t i = 0;
  for (auto _ : state) {
    for (uint8_t& b : buf) b ^= table[++i];
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// ---- health-check messages ----------------------------------------------------------------------

// Takes writes and forgets them.
class DiscardStream final : public gw::ByteStream {
 public:
  gw::Result<size_t> Read(std::span<uint8_t>) override { return gw::Fail(gw::EofError()); }
  gw::Result<size_t> Write(std::span<uint8_t> buf) override {
    benchmark::DoNotOptimize(buf.data());
    return buf.size();
  }
  gw::Status Close() override { return {}; }
};

// Replays one packet for every read cycle.
class ReplayStream final : public gw::ByteStream {
 public:
  explicit ReplayStream(std::vector<uint8_t> packet) : packet_(std::move(packet)) {}
  gw::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == packet_.size()) pos_ = 0;
    const size_t n = std::min(buf.size(), packet_.size() - pos_);
    std::copy_n(packet_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  gw::Result<size_t> Write(std::span<uint8_t> buf) override { return buf.size(); }
  gw::Status Close() override { return {}; }

 private:
  std::vector<uint8_t> packet_;
  size_t pos_ = 0;
};

std::vector<uint8_t> ResponsePacket() {
  return *HealthCheckResp{.code = 0, .time = 0x6553f100, .err_msg = ""}.Packet();
}

void BM_HealthCheckReqWrite(benchmark::State& state) {
  DiscardStream s;
  HealthCheckReq req{.request_id = "0b9f6a52-3c4e-4d1a-9a5b-7c8d9e0f1a2b",
                     .time = 1700000000,
                     .off_addr = "10.20.30.40:8443"};
  (void)req.Write(s);  // warm up
  const int64_t before = g_allocs.load();
  for (auto _ : state) {
    auto n = req.Write(s);
    benchmark::DoNotOptimize(n);
  }
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before) /
                                                   static_cast<double>(state.iterations()));
}
BENCHMARK(BM_HealthCheckReqWrite);

void BM_HealthCheckRespRead(benchmark::State& state) {
  ReplayStream s(ResponsePacket());
  HealthCheckResp warm;
  if (!warm.Read(s)) state.SkipWithError("response does not decode");
  const int64_t before = g_allocs.load();
  for (auto _ : state) {
    HealthCheckResp resp;
    auto st = resp.Read(s);
    benchmark::DoNotOptimize(st);
  }
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before) /
                                                   static_cast<double>(state.iterations()));
}
BENCHMARK(BM_HealthCheckRespRead);

// Keeps the console output and notes the throughput of each run for the closing ratio lines.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rate_[r.benchmark_name()] = it->second.value;
    }
  }
  void PrintRatios(const std::string& baseline) const {
    for (const char* size : {"64", "1024", "16384"}) {
      auto ours = rate_.find(std::string("BM_Rc4/") + size);
      auto theirs = rate_.find(baseline + "/" + size);
      if (ours == rate_.end() || theirs == rate_.end() || theirs->second == 0) continue;
      std::printf("RC4 %6s-byte buffers: %7.1f MB/s, %s %7.1f MB/s, ratio %.2f\n", size,
                  ours->second / 1e6, baseline.c_str(), theirs->second / 1e6,
                  ours->second / theirs->second);
    }
  }

 private:
  std::map<std::string, double> rate_;
};

}  // namespace

int main(int argc, char** argv) {
  gw::log::Default().SetLevel(gw::log::Level::kInfo);
  std::string baseline = "BM_OpenSslRc4";
  if (OSSL_PROVIDER_load(nullptr, "legacy") != nullptr &&
      OSSL_PROVIDER_load(nullptr, "default") != nullptr) {
    g_openssl_rc4 = EVP_CIPHER_fetch(nullptr, "RC4", "provider=legacy");
  }
  if (g_openssl_rc4 != nullptr) {
    benchmark::RegisterBenchmark("BM_OpenSslRc4", BM_OpenSslRc4)->Arg(64)->Arg(1024)->Arg(16384);
  } else {
    std::printf("OpenSSL's legacy RC4 is not available; comparing with a XOR-with-table loop\n");
    baseline = "BM_XorTable";
    benchmark::RegisterBenchmark("BM_XorTable", BM_XorTable)->Arg(64)->Arg(1024)->Arg(16384);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios(baseline);
  benchmark::Shutdown();
  EVP_CIPHER_free(g_openssl_rc4);
  return 0;
}
