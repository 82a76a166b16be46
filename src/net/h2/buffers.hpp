#pragma once

// Internal to net/h2: body bytes in fixed blocks recycled per session, and
// the growable buffer a transport write is gathered in.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tovik::net::h2::detail {

inline constexpr std::size_t kBlockSize = 4 * 1024;

// Body bytes are held in fixed blocks recycled per session, so that steady
// traffic allocates nothing per chunk.
// A block is shared by the queue that fills it and by the transport writes
// that send straight from it; it goes back to the pool with its last user.
struct Block {
  Block* next = nullptr;
  std::uint32_t refs = 0;
  std::uint8_t data[kBlockSize];
};

class BlockPool {
 public:
  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool();
  // A block with one reference.
  Block* Get();
  // Drops a reference; the last one returns the block.
  void Unref(Block* b) {
    if (--b->refs == 0) Put(b);
  }
  // Frees cached blocks beyond `keep`.
  void Trim(std::size_t keep);
  std::size_t CachedBytes() const { return free_count_ * sizeof(Block); }

 private:
  void Put(Block* b);
  static constexpr std::size_t kMaxFree = 256;
  Block* free_ = nullptr;
  std::size_t free_count_ = 0;
};

// A FIFO of bytes in blocks, kept in a ring of block pointers.
class ByteQueue {
 public:
  ByteQueue() = default;
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;
  ~ByteQueue() { delete[] ring_; }

  std::size_t Size() const { return size_; }
  void Append(const std::uint8_t* p, std::size_t n, BlockPool& pool);
  // Moves up to n bytes to dst; returns how many.
  std::size_t Take(std::uint8_t* dst, std::size_t n, BlockPool& pool);
  // Removes n bytes (at most Size()) without copying: `slice(block, offset,
  // length)` is called for each piece and must take a reference to the
  // block if it keeps the piece.
  template <class Slice>
  void TakeSlices(std::size_t n, BlockPool& pool, Slice&& slice) {
    n = std::min(n, size_);
    size_ -= n;
    while (n > 0) {
      const std::size_t end = count_ == 1 ? tail_ : kBlockSize;
      const std::size_t k = std::min(n, end - head_);
      slice(At(0), head_, k);
      head_ += k;
      n -= k;
      if (head_ == end) PopBlock(pool);
    }
  }
  void Clear(BlockPool& pool);

 private:
  Block*& At(std::size_t i) { return ring_[(first_ + i) & (cap_ - 1)]; }
  void PushBlock(Block* b);
  void PopBlock(BlockPool& pool);

  Block** ring_ = nullptr;
  std::size_t cap_ = 0;    // a power of two
  std::size_t first_ = 0;  // ring index of the oldest block
  std::size_t count_ = 0;  // blocks held
  std::size_t head_ = 0;   // read offset in the oldest block
  std::size_t tail_ = kBlockSize;  // fill of the newest block
  std::size_t size_ = 0;
};

// A growable byte buffer without zero-filling. It starts small and doubles:
// a new or idle connection writes a few control frames, and a first
// allocation of 16 KiB would take a page-aligned block of its own, left
// resident after the buffer goes back at idle.
class OutBuffer {
 public:
  ~OutBuffer() { std::free(data_); }
  std::uint8_t* Data() { return data_; }
  std::size_t Size() const { return size_; }
  void Clear() { size_ = 0; }
  std::uint8_t* Extend(std::size_t n);
  void Append(const std::uint8_t* p, std::size_t n) { std::memcpy(Extend(n), p, n); }
  std::size_t Capacity() const { return cap_; }
  // Gives the storage back; only when empty.
  void Release() {
    std::free(data_);
    data_ = nullptr;
    size_ = cap_ = 0;
  }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace tovik::net::h2::detail
