#include "tlv/tlv_pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace gw::tlv {
namespace {

TEST(TlvPoolTest, BytesBufferComesBackEmptyWithItsCapacity) {
  auto buf = getBytesBuffer();
  EXPECT_TRUE(buf->empty());
  buf->assign(1000, 7);
  const auto cap = buf->capacity();
  const auto* data = buf->data();
  putBytesBuffer(std::move(buf));
  auto again = getBytesBuffer();
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(again->capacity(), cap);
  EXPECT_EQ(again->data(), data);
  putBytesBuffer(std::move(again));
}

TEST(TlvPoolTest, HugeBytesBufferIsDropped) {
  auto buf = getBytesBuffer();
  buf->resize(kMaxKeptBytesCapacity + 1);
  const auto* data = buf->data();
  putBytesBuffer(std::move(buf));
  auto again = getBytesBuffer();
  EXPECT_NE(again->data(), data);
  EXPECT_LE(again->capacity(), kMaxKeptBytesCapacity);
  putBytesBuffer(std::move(again));
}

TEST(TlvPoolTest, NewReadBufferIsZeroFilledAndFullSize) {
  // More buffers than the pool keeps idle, so at least one of them is new.
  std::vector<std::unique_ptr<ReadBuffer>> held;
  for (size_t k = 0; k <= kMaxIdleBuffers; ++k) held.push_back(getReadBuffer());
  const auto& fresh = *held.back();
  EXPECT_EQ(fresh.size(), 8192u);
  for (uint8_t b : fresh) ASSERT_EQ(b, 0);
  for (auto& b : held) putReadBuffer(std::move(b));
  EXPECT_EQ(readBufferPoolStats().idle, kMaxIdleBuffers);  // the surplus was dropped
}

TEST(TlvPoolTest, ConcurrentUseKeepsTheCountsStraight) {
  const auto before_read = readBufferPoolStats().outstanding;
  const auto before_bytes = bytesBufferPoolStats().outstanding;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int k = 0; k < 2000; ++k) {
        auto r = getReadBuffer();
        (*r)[0] = static_cast<uint8_t>(t);
        auto b = getBytesBuffer();
        b->push_back(static_cast<uint8_t>(k));
        putBytesBuffer(std::move(b));
        putReadBuffer(std::move(r));
      }
    });
  }
  threads.clear();
  EXPECT_EQ(readBufferPoolStats().outstanding, before_read);
  EXPECT_EQ(bytesBufferPoolStats().outstanding, before_bytes);
  EXPECT_LE(readBufferPoolStats().idle, kMaxIdleBuffers);
}

}  // namespace
}  // namespace gw::tlv
