#pragma once

// Internal to net/h2: the allocator nghttp2 is given.

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>

namespace tovik::net::h2::detail {

// nghttp2's own allocations (streams, frames, header copies), served from
// per-size free lists owned by the session: the library allocates and frees
// several small blocks per request, and recycling them keeps the general
// allocator out of the per-request path.
class NgAllocator {
 public:
  NgAllocator() = default;
  NgAllocator(const NgAllocator&) = delete;
  NgAllocator& operator=(const NgAllocator&) = delete;
  ~NgAllocator();
  nghttp2_mem* Mem() { return &mem_; }
  // Bytes the library holds right now.
  std::size_t Live() const { return live_; }
  // Bytes kept in the free lists for reuse.
  std::size_t CachedBytes() const { return cached_bytes_; }
  // Frees cached blocks beyond `keep` per size.
  void Trim(std::size_t keep);

 private:
  static constexpr std::size_t kHeader = 16;  // keeps 16-byte alignment
  static constexpr std::size_t kClassSize = 64;
  static constexpr std::size_t kClasses = 32;  // blocks up to 2 KiB
  static constexpr std::size_t kMaxCached = 256;
  static constexpr std::uint32_t kLarge = 0xffffffffu;
  struct Header {
    std::uint32_t size_class;
    std::uint32_t unused;
    std::uint64_t size;  // usable bytes
  };
  struct FreeBlock {
    FreeBlock* next;
  };

  void* Malloc(std::size_t n);
  void Free(void* p);
  void* Calloc(std::size_t count, std::size_t n);
  void* Realloc(void* p, std::size_t n);

  FreeBlock* free_[kClasses] = {};
  std::size_t cached_[kClasses] = {};
  std::size_t cached_bytes_ = 0;
  std::size_t live_ = 0;
  nghttp2_mem mem_{this,
                   [](std::size_t n, void* self) { return static_cast<NgAllocator*>(self)->Malloc(n); },
                   [](void* p, void* self) { static_cast<NgAllocator*>(self)->Free(p); },
                   [](std::size_t c, std::size_t n, void* self) { return static_cast<NgAllocator*>(self)->Calloc(c, n); },
                   [](void* p, std::size_t n, void* self) { return static_cast<NgAllocator*>(self)->Realloc(p, n); }};
};

}  // namespace tovik::net::h2::detail
