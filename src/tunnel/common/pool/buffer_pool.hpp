#pragma once

// Fixed-size transfer buffers, recycled: every byte the agent relays passes
// through one of them, and steady traffic allocates none.
//
//   auto pool = pool::New(pool::DefaultConfig());     // 64 KiB buffers, one pool per agent
//   pool::Buffer buf = pool->AcquireBuffer();          // never blocks, never fails
//   auto n = co_await src.ReadSome(asio::buffer(buf.data(), buf.size()));
//   pool->ReleaseBuffer(std::move(buf));               // back to the free list
//
// A Buffer owns its bytes (move-only). ReleaseBuffer keeps a buffer only
// when its length is exactly the pool's size (a buffer shortened with
// Truncate, or an empty one, is dropped). The free list is bounded
// (kMaxFreeBuffers): after a burst, buffers beyond it are freed instead of
// kept, so the memory goes back; the rest go once the process is quiet
// (framework/memory's Quiet, when every HTTP/2 connection has idled).
//
// Thread safety: AcquireBuffer, ReleaseBuffer and Stats may be called from
// any thread at once; the lock they take covers one pointer move. A Buffer
// belongs to one user at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tovik::tunnel::common::pool {

inline constexpr std::int64_t kDefaultBufferSize = 65536;
// Idle buffers the pool keeps at most (4 MiB of 64 KiB buffers).
inline constexpr std::size_t kMaxFreeBuffers = 64;

struct Config {
  std::int64_t BufferSize = 0;  // bytes; below 1 means 65536
};

// BufferSize 65536.
Config DefaultConfig();

// One transfer buffer: a fixed block of bytes and its length.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(std::size_t size);
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() = default;

  char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<char> Span() const { return {data_.get(), size_}; }
  // Shortens the buffer to `n` bytes (no-op when n is not smaller).
  void Truncate(std::size_t n) {
    if (n < size_) size_ = n;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// What a pool holds right now.
struct Stats {
  std::int64_t in_use = 0;        // acquired and not yet released
  std::size_t free = 0;           // idle buffers in the free list
  std::uint64_t allocated = 0;    // buffers ever allocated
};

// The pool interface.
//
// Thread safety: see the top of this file.
class BufferPool {
 public:
  virtual ~BufferPool() = default;
  // A buffer of exactly the pool's size: a free one, or a new one.
  virtual Buffer AcquireBuffer() = 0;
  // Hands a buffer back; kept only when its length is the pool's size and
  // the free list has room.
  virtual void ReleaseBuffer(Buffer buffer) = 0;
  virtual std::size_t BufferSize() const = 0;
  virtual Stats GetStats() const = 0;
};

using BufferPoolPtr = std::shared_ptr<BufferPool>;

// A pool of `config.BufferSize`-byte buffers (65536 when below 1).
BufferPoolPtr New(Config config);

}  // namespace tovik::tunnel::common::pool
