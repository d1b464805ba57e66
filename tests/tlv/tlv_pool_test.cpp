#include "tlv/tlv_pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace gw::tlv {
namespace {

TEST(TlvPoolTest, BytesBufferComesBackEmptyWithItsCapacity) {
  auto buf = GetBytesBuffer();
  EXPECT_TRUE(buf->empty());
  buf->assign(1000, 7);
  const auto cap = buf->capacity();
  const auto* data = buf->data();
  PutBytesBuffer(std::move(buf));
  auto again = GetBytesBuffer();
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(again->capacity(), cap);
  EXPECT_EQ(again->data(), data);
  PutBytesBuffer(std::move(again));
}

TEST(TlvPoolTest, HugeBytesBufferIsDropped) {
  auto buf = GetBytesBuffer();
  buf->resize(kMaxKeptBytesCapacity + 1);
  const auto* data = buf->data();
  PutBytesBuffer(std::move(buf));
  auto again = GetBytesBuffer();
  EXPECT_NE(again->data(), data);
  EXPECT_LE(again->capacity(), kMaxKeptBytesCapacity);
  PutBytesBuffer(std::move(again));
}

TEST(TlvPoolTest, NewReadBufferIsZeroFilledAndFullSize) {
  // More buffers than the pool keeps idle, so at least one of them is new.
  std::vector<std::unique_ptr<ReadBuffer>> held;
  for (size_t k = 0; k <= kMaxIdleBuffers; ++k) held.push_back(GetReadBuffer());
  const auto& fresh = *held.back();
  EXPECT_EQ(fresh.size(), 8192u);
  for (uint8_t b : fresh) ASSERT_EQ(b, 0);
  for (auto& b : held) PutReadBuffer(std::move(b));
  EXPECT_EQ(ReadBufferPoolStats().idle, kMaxIdleBuffers);  // the surplus was dropped
}

TEST(TlvPoolTest, ConcurrentUseKeepsTheCountsStraight) {
  const auto before_read = ReadBufferPoolStats().outstanding;
  const auto before_bytes = BytesBufferPoolStats().outstanding;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int k = 0; k < 2000; ++k) {
        auto r = GetReadBuffer();
        (*r)[0] = static_cast<uint8_t>(t);
        auto b = GetBytesBuffer();
        b->push_back(static_cast<uint8_t>(k));
        PutBytesBuffer(std::move(b));
        PutReadBuffer(std::move(r));
      }
    });
  }
  threads.clear();
  EXPECT_EQ(ReadBufferPoolStats().outstanding, before_read);
  EXPECT_EQ(BytesBufferPoolStats().outstanding, before_bytes);
  EXPECT_LE(ReadBufferPoolStats().idle, kMaxIdleBuffers);
}

}  // namespace
}  // namespace gw::tlv
