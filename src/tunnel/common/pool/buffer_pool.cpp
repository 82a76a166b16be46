#include "tunnel/common/pool/buffer_pool.hpp"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "framework/memory/allocator.hpp"

namespace tovik::tunnel::common::pool {

Config DefaultConfig() { return Config{.BufferSize = kDefaultBufferSize}; }

Buffer::Buffer(std::size_t size) : data_(std::make_unique_for_overwrite<char[]>(size)), size_(size) {}

Buffer::Buffer(Buffer&& other) noexcept : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

namespace {

// A mutex-guarded stack of idle buffers. The critical section is one
// vector push or pop of a pointer-sized move (capacity reserved up front),
// so contention stays negligible next to the 64 KiB copied per use.
class FreeListPool final : public BufferPool {
 public:
  explicit FreeListPool(std::size_t size) : size_(size) {
    free_.reserve(kMaxFreeBuffers);
    quiet_ = framework::memory::OnQuiet([this] { DropFree(); });
  }

  Buffer AcquireBuffer() override {
    in_use_.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        Buffer b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    allocated_.fetch_add(1, std::memory_order_relaxed);
    return Buffer(size_);
  }

  void ReleaseBuffer(Buffer buffer) override {
    if (buffer.data() == nullptr) return;  // nothing handed back
    in_use_.fetch_sub(1, std::memory_order_relaxed);
    if (buffer.size() != size_) return;  // shortened: dropped
    std::lock_guard lock(mu_);
    if (free_.size() < kMaxFreeBuffers) free_.push_back(std::move(buffer));
    // else: freed when `buffer` goes out of scope, after the lock
  }

  std::size_t BufferSize() const override { return size_; }

  // Once the agent is quiet, idle buffers go back to the allocator; the
  // next burst allocates anew.
  void DropFree() {
    // The list is swapped for an empty one with its room reserved, so that a
    // release under the lock never allocates; the buffers are freed after it.
    std::vector<Buffer> dropped;
    dropped.reserve(kMaxFreeBuffers);
    std::lock_guard lock(mu_);
    dropped.swap(free_);
  }

  Stats GetStats() const override {
    Stats s;
    s.in_use = in_use_.load(std::memory_order_relaxed);
    s.allocated = allocated_.load(std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    s.free = free_.size();
    return s;
  }

 private:
  const std::size_t size_;
  mutable std::mutex mu_;
  std::vector<Buffer> free_;  // guarded by mu_
  std::atomic<std::int64_t> in_use_{0};
  std::atomic<std::uint64_t> allocated_{0};
  // The Quiet hook's registration; declared last, so it goes first and a
  // run in progress ends before the other members go.
  std::shared_ptr<void> quiet_;
};

}  // namespace

BufferPoolPtr New(Config config) {
  const std::int64_t size = config.BufferSize < 1 ? kDefaultBufferSize : config.BufferSize;
  return std::make_shared<FreeListPool>(static_cast<std::size_t>(size));
}

}  // namespace tovik::tunnel::common::pool
