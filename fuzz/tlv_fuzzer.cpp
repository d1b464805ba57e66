// Arbitrary bytes as what a GA node sends back: the framing and the response decoding must never
// crash, never read past what they were given, and never take more from the stream than the
// packets they read. The first byte picks how many bytes each stream read hands out, so that short
// reads are covered too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "log/log.h"
#include "net/byte_stream.h"
#include "tlv/tlv_health.h"
#include "tlv/tlv_packet.h"

namespace {

class FuzzStream final : public gw::ByteStream {
 public:
  FuzzStream(std::span<const uint8_t> data, size_t chunk) : data_(data), chunk_(chunk) {}

  gw::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ >= data_.size()) return gw::Fail(gw::EofError());
    const size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  gw::Result<size_t> Write(std::span<uint8_t> buf) override { return buf.size(); }
  gw::Status Close() override { return {}; }

  size_t pos() const { return pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Discards lines: the trace dump is built and formatted, but nothing is written.
class NullOutput final : public gw::log::Output {
 public:
  void Write(std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gw::log::Default().SetOutput(std::make_shared<NullOutput>());
  gw::log::Default().SetLevel(gw::log::Level::kTrace);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] % 16 + 1;
  const std::span<const uint8_t> stream_bytes(data + 1, size - 1);

  // Responses back to back, as many as the bytes hold.
  {
    FuzzStream s(stream_bytes, chunk);
    for (int k = 0; k < 64; ++k) {
      gw::tlv::HealthCheckResp resp;
      const size_t at = s.pos();
      auto st = resp.Read(s);
      if (st) {
        // A decoded response was at least a header and the three pairs 4, 2 and 5.
        if (s.pos() - at < 6 + 7 + 14 + 6) std::abort();
        (void)resp.IsSuccessful();
      } else {
        break;
      }
    }
  }

  // A small caller buffer: the length check must hold, and values must lie inside the buffer.
  {
    FuzzStream s(stream_bytes, chunk);
    std::vector<uint8_t> buffer(data[0] % 64);
    gw::tlv::TlvMap m;
    const uint16_t want = stream_bytes.size() >= 2
                              ? static_cast<uint16_t>(stream_bytes[0] << 8 | stream_bytes[1])
                              : gw::tlv::kTlvTypeHealthCheck;
    (void)gw::tlv::ReadTlvPacket(s, want, buffer, m);
    for (const auto& [key, value] : m) {
      if (value.data() < buffer.data() ||
          value.data() + value.size() > buffer.data() + buffer.size()) {
        std::abort();
      }
    }
    if (s.pos() > 6 + buffer.size()) std::abort();  // never reads past one packet
  }

  // The body parser on its own.
  {
    gw::tlv::TlvMap m;
    (void)gw::tlv::ParseTlvMessage(stream_bytes, m);
    gw::tlv::HealthCheckResp resp;
    (void)resp.Decode(m);
  }
  return 0;
}
