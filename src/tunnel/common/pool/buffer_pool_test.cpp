/*
 * Checks the pool only through its public functions and judges each step by GetStats and by the
 * buffers handed out. Each test builds its own pool, so its counters start at zero and can be
 * compared with exact numbers. The single-threaded tests cover size, reuse, dropping, the bound
 * and the Quiet hook; the last one runs the same acquire and release path from four threads.
 */
#include "tunnel/common/pool/buffer_pool.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "framework/memory/allocator.hpp"

namespace tovik::tunnel::common::pool {
namespace {

TEST(BufferPoolTest, SizeBelowOneTakesTheDefault) {
  for (std::int64_t size : {std::int64_t{0}, std::int64_t{-5}, kDefaultBufferSize}) {
    auto p = New({.BufferSize = size});
    Buffer b = p->AcquireBuffer();
    EXPECT_EQ(b.size(), 65536u) << size;
    EXPECT_NE(b.data(), nullptr);
  }
  EXPECT_EQ(DefaultConfig().BufferSize, 65536);
  EXPECT_EQ(New({.BufferSize = 10})->AcquireBuffer().size(), 10u);
}

TEST(BufferPoolTest, ReleasedBufferIsReused) {
  auto p = New({.BufferSize = 16});
  Buffer a = p->AcquireBuffer();
  char* block = a.data();
  p->ReleaseBuffer(std::move(a));
  EXPECT_EQ(p->GetStats().free, 1u);
  Buffer b = p->AcquireBuffer();
  // The free list hands back the last buffer pushed, and moving a Buffer moves only its pointer,
  // so the address is unchanged.
  EXPECT_EQ(b.data(), block);
  EXPECT_EQ(p->GetStats().allocated, 1u);
  EXPECT_EQ(p->GetStats().in_use, 1);
}

TEST(BufferPoolTest, ShortenedOrMissingBuffersAreDropped) {
  auto p = New({.BufferSize = 16});
  Buffer a = p->AcquireBuffer();
  a.Truncate(8);
  // The length is now 8, not 16, so the block is freed, yet in_use has already dropped from 1 to
  // 0.
  p->ReleaseBuffer(std::move(a));
  // A buffer without data returns before in_use is touched; otherwise the count would end at -1.
  p->ReleaseBuffer(Buffer{});
  EXPECT_EQ(p->GetStats().free, 0u);
  EXPECT_EQ(p->GetStats().in_use, 0);
  Buffer b = p->AcquireBuffer();  // free list empty: allocated afresh
  EXPECT_EQ(b.size(), 16u);
  EXPECT_EQ(p->GetStats().allocated, 2u);
}

TEST(BufferPoolTest, FreeListIsBounded) {
  auto p = New({.BufferSize = 8});
  std::vector<Buffer> held;
  // 74 buffers are out at once; on release 64 fill the list and the last 10 are freed.
  for (std::size_t i = 0; i < kMaxFreeBuffers + 10; ++i) held.push_back(p->AcquireBuffer());
  for (auto& b : held) p->ReleaseBuffer(std::move(b));
  EXPECT_EQ(p->GetStats().free, kMaxFreeBuffers);
  EXPECT_EQ(p->GetStats().in_use, 0);
}

TEST(BufferPoolTest, QuietProcessTakesTheIdleBuffersBack) {
  auto p = New(DefaultConfig());
  std::vector<Buffer> held;
  for (int i = 0; i < 5; ++i) held.push_back(p->AcquireBuffer());
  for (int i = 0; i < 4; ++i) {
    p->ReleaseBuffer(std::move(held.back()));
    held.pop_back();
  }
  ASSERT_EQ(p->GetStats().free, 4u);
  // Runs the hook the pool registered in its constructor, which empties the free list but cannot
  // reach the buffer still in held.
  framework::memory::Quiet();
  EXPECT_EQ(p->GetStats().free, 0u);
  EXPECT_EQ(p->GetStats().in_use, 1);  // a buffer in use stays its user's
  p->ReleaseBuffer(std::move(held.back()));
  EXPECT_EQ(p->GetStats().free, 1u);
  // A pool that is gone is no longer asked.
  p.reset();
  framework::memory::Quiet();
}

TEST(BufferPoolTest, ConcurrentAcquireAndRelease) {
  auto p = New({.BufferSize = 64});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&p, t] {
      for (int i = 0; i < 20000; ++i) {
        Buffer b = p->AcquireBuffer();
        b.data()[0] = static_cast<char>(t);
        // Byte 63 is the last of the block. Had two threads been given the same block, their marks
        // could differ.
        b.data()[63] = static_cast<char>(t);
        ASSERT_EQ(b.data()[0], b.data()[63]);
        p->ReleaseBuffer(std::move(b));
      }
    });
  }
  for (auto& t : threads) t.join();
  const Stats s = p->GetStats();
  EXPECT_EQ(s.in_use, 0);
  // Each thread holds at most one buffer, and a new one is allocated only when the list is empty,
  // so four threads never need a fifth.
  EXPECT_LE(s.allocated, 4u);
  EXPECT_EQ(s.free, s.allocated);
}

}  // namespace
}  // namespace tovik::tunnel::common::pool
