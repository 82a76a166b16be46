/*
 * Queued bytes are copied into blocks from a BlockPool, and a drained block drops its reference
 * there for reuse. The ByteQueue destructor frees only the ring, so Clear must run first, with the
 * same pool, for held blocks to go back. OutBuffer is independent of both: one contiguous array
 * that grows by realloc.
 */
#include "net/h2/buffers.hpp"

#include <new>

namespace tovik::net::h2::detail {


BlockPool::~BlockPool() {
  while (free_ != nullptr) {
    Block* b = free_;
    free_ = b->next;
    delete b;
  }
}

Block* BlockPool::Get() {
  Block* b;
  if (free_ == nullptr) {
    b = new Block;
  } else {
    b = free_;
    free_ = b->next;
    --free_count_;
  }
  b->refs = 1;
  return b;
}

void BlockPool::Put(Block* b) {
  if (free_count_ >= kMaxFree) {
    delete b;
    return;
  }
  b->next = free_;
  free_ = b;
  ++free_count_;
}

void BlockPool::Trim(std::size_t keep) {
  while (free_count_ > keep) {
    Block* b = free_;
    free_ = b->next;
    --free_count_;
    delete b;
  }
}

void ByteQueue::PushBlock(Block* b) {
  if (count_ == cap_) {
    const std::size_t cap = cap_ == 0 ? 8 : cap_ * 2;
    auto** ring = new Block*[cap];
    // At still reads the old ring, so the copy must precede the member updates; it puts the oldest
    // block at index 0, matching first_ = 0.
    for (std::size_t i = 0; i < count_; ++i) ring[i] = At(i);
    delete[] ring_;
    ring_ = ring;
    cap_ = cap;
    first_ = 0;
  }
  At(count_++) = b;
}

void ByteQueue::PopBlock(BlockPool& pool) {
  pool.Unref(At(0));
  first_ = (first_ + 1) & (cap_ - 1);
  --count_;
  head_ = 0;
  // A full tail_ stands for "no block to fill", which makes the next Append fetch one.
  if (count_ == 0) tail_ = kBlockSize;
}

void ByteQueue::Append(const std::uint8_t* p, std::size_t n, BlockPool& pool) {
  size_ += n;
  while (n > 0) {
    if (tail_ == kBlockSize) {
      PushBlock(pool.Get());
      tail_ = 0;
    }
    const std::size_t k = std::min(n, kBlockSize - tail_);
    std::memcpy(At(count_ - 1)->data + tail_, p, k);
    tail_ += k;
    p += k;
    n -= k;
  }
}

std::size_t ByteQueue::Take(std::uint8_t* dst, std::size_t n, BlockPool& pool) {
  n = std::min(n, size_);
  std::size_t done = 0;
  while (done < n) {
    // Only the newest block can be partly filled: 5000 queued bytes are 4096 in the first block
    // and 904 in the second.
    const std::size_t end = count_ == 1 ? tail_ : kBlockSize;
    const std::size_t k = std::min(n - done, end - head_);
    std::memcpy(dst + done, At(0)->data + head_, k);
    head_ += k;
    done += k;
    if (head_ == end) PopBlock(pool);
  }
  size_ -= n;
  return n;
}

void ByteQueue::Clear(BlockPool& pool) {
  while (count_ > 0) PopBlock(pool);
  head_ = 0;
  tail_ = kBlockSize;
  size_ = 0;
}

std::uint8_t* OutBuffer::Extend(std::size_t n) {
  if (size_ + n > cap_) {
    std::size_t cap = std::max<std::size_t>(cap_ * 2, 1024);
    while (cap < size_ + n) cap *= 2;
    auto* p = static_cast<std::uint8_t*>(std::realloc(data_, cap));
    if (p == nullptr) throw std::bad_alloc();
    // Stored only after the null check, since a failed realloc leaves the old array allocated and
    // still owned by data_.
    data_ = p;
    cap_ = cap;
  }
  std::uint8_t* at = data_ + size_;
  size_ += n;
  return at;
}

}  // namespace tovik::net::h2::detail
