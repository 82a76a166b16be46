/*
 * Serves small blocks from free lists, one per 64-byte size class, and larger ones straight from
 * malloc. A Header in front of each block records its class and usable size, so Free and Realloc
 * need only the pointer. A cached block keeps its list link in its own first bytes, which leaves
 * the Header intact for reuse.
 */
#include "net/h2/ng_allocator.hpp"

#include <cstdlib>
#include <cstring>

namespace tovik::net::h2::detail {

NgAllocator::~NgAllocator() {
  for (std::size_t c = 0; c < kClasses; ++c) {
    while (free_[c] != nullptr) {
      FreeBlock* b = free_[c];
      free_[c] = b->next;
      std::free(reinterpret_cast<std::uint8_t*>(b) - kHeader);
    }
  }
}

void* NgAllocator::Malloc(std::size_t n) {
  // Without this, n - 1 below would wrap around for zero.
  if (n == 0) n = 1;
  if (n > kClasses * kClassSize) {
    auto* h = static_cast<Header*>(std::malloc(kHeader + n));
    if (h == nullptr) return nullptr;
    h->size_class = kLarge;
    h->size = n;
    live_ += n;
    return reinterpret_cast<std::uint8_t*>(h) + kHeader;
  }
  // Sizes 1 to 64 give class 0, 65 gives class 1 (128 bytes), and 2048 gives 31, the last class.
  const std::size_t c = (n - 1) / kClassSize;
  live_ += (c + 1) * kClassSize;
  if (FreeBlock* b = free_[c]) {
    free_[c] = b->next;
    --cached_[c];
    cached_bytes_ -= (c + 1) * kClassSize;
    return b;
  }
  auto* h = static_cast<Header*>(std::malloc(kHeader + (c + 1) * kClassSize));
  if (h == nullptr) return nullptr;
  h->size_class = static_cast<std::uint32_t>(c);
  h->size = (c + 1) * kClassSize;
  return reinterpret_cast<std::uint8_t*>(h) + kHeader;
}

void NgAllocator::Free(void* p) {
  if (p == nullptr) return;
  auto* h = reinterpret_cast<Header*>(static_cast<std::uint8_t*>(p) - kHeader);
  live_ -= h->size;
  const std::uint32_t c = h->size_class;
  if (c == kLarge || cached_[c] >= kMaxCached) {
    std::free(h);
    return;
  }
  auto* b = static_cast<FreeBlock*>(p);
  b->next = free_[c];
  free_[c] = b;
  ++cached_[c];
  cached_bytes_ += h->size;
}

void NgAllocator::Trim(std::size_t keep) {
  for (std::size_t c = 0; c < kClasses; ++c) {
    while (cached_[c] > keep) {
      FreeBlock* b = free_[c];
      free_[c] = b->next;
      --cached_[c];
      cached_bytes_ -= (c + 1) * kClassSize;
      std::free(reinterpret_cast<std::uint8_t*>(b) - kHeader);
    }
  }
}

void* NgAllocator::Calloc(std::size_t count, std::size_t n) {
  // Refuses a product that would overflow size_t and yield too small a block.
  if (n != 0 && count > SIZE_MAX / n) return nullptr;
  void* p = Malloc(count * n);
  if (p != nullptr) std::memset(p, 0, count * n);
  return p;
}

void* NgAllocator::Realloc(void* p, std::size_t n) {
  if (p == nullptr) return Malloc(n);
  if (n == 0) {
    Free(p);
    return nullptr;
  }
  auto* h = reinterpret_cast<Header*>(static_cast<std::uint8_t*>(p) - kHeader);
  // Growth within the class stays in place: a block asked for with 65 bytes can reach 128 without
  // moving.
  if (n <= h->size) return p;
  void* q = Malloc(n);
  // On failure the old block is left untouched and still belongs to the caller.
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, h->size);
  Free(p);
  return q;
}

}  // namespace tovik::net::h2::detail
