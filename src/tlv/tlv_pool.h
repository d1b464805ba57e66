// The two process-wide buffer pools of the TLV framing.
//
// BytesBufferPool holds growable buffers for building outgoing packets: GetBytesBuffer hands out
// an empty one, PutBytesBuffer empties it (keeping its reserved memory) and takes it back.
// ReadBufferPool holds read buffers of exactly kReadBufferSize bytes, created zero-filled and
// given back unchanged (they keep whatever the last read left in them).
//
// Buffers are made on demand when a pool is empty; nothing bounds how many are handed out. An idle
// pool keeps at most kMaxIdleBuffers of each kind, and a packet buffer that grew beyond
// kMaxKeptBytesCapacity is dropped rather than kept, so one huge packet does not pin its memory.
// Thread-safety: every operation may be called from any thread.
//
// What they are worth: a probe takes one buffer of each kind for an instant (its request is built,
// and its response decoded once whole, on the thread that drives the pass), so even a pass of 64
// or 1,024 probes in flight holds at most one of each per driving thread. Against making the two
// buffers new for each probe the pools save about 0.1 us (bench/tlv_bench BM_BuffersPooled 46 ns,
// BM_BuffersFresh 158 ns) of a probe's 60 to 150 us of processor time: under 0.2 %. They are
// kept because they cost as little; they are not a reason for anything else.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace gw::tlv {

inline constexpr size_t kReadBufferSize = 8192;
inline constexpr size_t kMaxIdleBuffers = 16;
inline constexpr size_t kMaxKeptBytesCapacity = 64 * 1024;

using BytesBuffer = std::vector<uint8_t>;
using ReadBuffer = std::array<uint8_t, kReadBufferSize>;

// An empty packet buffer from BytesBufferPool. Never null.
std::unique_ptr<BytesBuffer> GetBytesBuffer();
// Empties buf and returns it to BytesBufferPool. A null buf is ignored.
void PutBytesBuffer(std::unique_ptr<BytesBuffer> buf);

// A read buffer from ReadBufferPool (8192 bytes; zero-filled when new). Never null.
std::unique_ptr<ReadBuffer> GetReadBuffer();
// Returns buf to ReadBufferPool unchanged. A null buf is ignored.
void PutReadBuffer(std::unique_ptr<ReadBuffer> buf);

// Counters of one pool, for tests and benchmarks: buffers now idle in the pool, and buffers handed
// out and not yet returned.
struct PoolStats {
  size_t idle = 0;
  int64_t outstanding = 0;
};
PoolStats BytesBufferPoolStats();
PoolStats ReadBufferPoolStats();

// Holds a read buffer taken from ReadBufferPool and returns it on every way out of its scope.
class PooledReadBuffer {
 public:
  PooledReadBuffer() : buf_(GetReadBuffer()) {}
  ~PooledReadBuffer() { PutReadBuffer(std::move(buf_)); }
  PooledReadBuffer(const PooledReadBuffer&) = delete;  // one owner returns the buffer once
  PooledReadBuffer& operator=(const PooledReadBuffer&) = delete;

  ReadBuffer& operator*() { return *buf_; }
  ReadBuffer* get() { return buf_.get(); }

 private:
  std::unique_ptr<ReadBuffer> buf_;
};

}  // namespace gw::tlv
