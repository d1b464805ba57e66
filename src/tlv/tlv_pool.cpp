#include "tlv/tlv_pool.h"

#include <mutex>

namespace gw::tlv {

namespace {

// A free list of buffers of one kind behind one mutex.
template <typename T>
class Pool {
 public:
  std::unique_ptr<T> Get() {
    {
      std::lock_guard lock(mu_);
      ++outstanding_;
      if (!idle_.empty()) {
        std::unique_ptr<T> buf = std::move(idle_.back());
        idle_.pop_back();
        return buf;
      }
    }
    return std::make_unique<T>();  // value-initialised: a new read buffer is zero-filled
  }

  // keep is false for a buffer that should be dropped rather than kept idle.
  void Put(std::unique_ptr<T> buf, bool keep) {
    std::unique_ptr<T> drop;  // freed outside the lock
    std::lock_guard lock(mu_);
    --outstanding_;
    if (keep && idle_.size() < kMaxIdleBuffers) {
      idle_.push_back(std::move(buf));
    } else {
      drop = std::move(buf);
    }
  }

  PoolStats Stats() {
    std::lock_guard lock(mu_);
    return {idle_.size(), outstanding_};
  }

 private:
  std::mutex mu_;  // guards idle_ and outstanding_
  std::vector<std::unique_ptr<T>> idle_;
  int64_t outstanding_ = 0;
};

// Never destroyed: buffers may come back from threads still running at exit.
Pool<BytesBuffer>& BytesBufferPool() {
  static auto* pool = new Pool<BytesBuffer>;
  return *pool;
}
Pool<ReadBuffer>& ReadBufferPool() {
  static auto* pool = new Pool<ReadBuffer>;
  return *pool;
}

}  // namespace

std::unique_ptr<BytesBuffer> GetBytesBuffer() { return BytesBufferPool().Get(); }

void PutBytesBuffer(std::unique_ptr<BytesBuffer> buf) {
  if (!buf) return;
  buf->clear();
  const bool keep = buf->capacity() <= kMaxKeptBytesCapacity;
  BytesBufferPool().Put(std::move(buf), keep);
}

std::unique_ptr<ReadBuffer> GetReadBuffer() { return ReadBufferPool().Get(); }

void PutReadBuffer(std::unique_ptr<ReadBuffer> buf) {
  if (!buf) return;
  ReadBufferPool().Put(std::move(buf), true);
}

PoolStats BytesBufferPoolStats() { return BytesBufferPool().Stats(); }
PoolStats ReadBufferPoolStats() { return ReadBufferPool().Stats(); }

}  // namespace gw::tlv
