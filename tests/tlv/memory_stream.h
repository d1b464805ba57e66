// An in-memory ByteStream for framing tests: reads come from a fixed input, at most `chunk` bytes
// at a time; once the input is used up (or `fail_at` bytes were read), Read returns `end_error`
// ("EOF" unless set). Every Write call is recorded as one entry, or fails with `write_error`.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "net/byte_stream.h"

namespace gw::testing {

class MemoryStream : public ByteStream {
 public:
  MemoryStream() = default;
  explicit MemoryStream(std::vector<uint8_t> in) : input(std::move(in)) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    ++reads;
    const size_t limit = std::min(input.size(), fail_at);
    if (pos >= limit) return Fail(end_error);
    const size_t n = std::min({buf.size(), chunk, limit - pos});
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(pos), n, buf.begin());
    pos += n;
    return n;
  }

  Result<size_t> Write(std::span<uint8_t> buf) override {
    if (write_error) return Fail(*write_error);
    writes.emplace_back(buf.begin(), buf.end());
    return buf.size();
  }

  Status Close() override {
    closed = true;
    return {};
  }

  size_t Remaining() const { return input.size() - pos; }
  std::vector<uint8_t> Written() const {
    std::vector<uint8_t> all;
    for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
    return all;
  }

  std::vector<uint8_t> input;
  size_t pos = 0;
  size_t chunk = SIZE_MAX;
  size_t fail_at = SIZE_MAX;
  Error end_error = EofError();
  std::optional<Error> write_error;
  std::vector<std::vector<uint8_t>> writes;
  int reads = 0;
  bool closed = false;
};

// Builders for wire bytes in tests.
inline void AppendU16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}
inline void AppendU32(std::vector<uint8_t>& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}
inline std::vector<uint8_t> Pair(uint16_t key, std::vector<uint8_t> value) {
  std::vector<uint8_t> v;
  AppendU16(v, key);
  AppendU32(v, static_cast<uint32_t>(value.size()));
  v.insert(v.end(), value.begin(), value.end());
  return v;
}
inline std::vector<uint8_t> Pair(uint16_t key, std::string_view value) {
  return Pair(key, std::vector<uint8_t>(value.begin(), value.end()));
}
inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}
// A packet header announcing `len` body bytes.
inline std::vector<uint8_t> Header(uint16_t type, uint32_t len) {
  std::vector<uint8_t> v;
  AppendU16(v, type);
  AppendU32(v, len);
  return v;
}
// A whole packet around a body.
inline std::vector<uint8_t> Packet(uint16_t type, const std::vector<uint8_t>& body) {
  return Cat({Header(type, static_cast<uint32_t>(body.size())), body});
}

}  // namespace gw::testing
