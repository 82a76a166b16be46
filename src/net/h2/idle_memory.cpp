#include "net/h2/idle_memory.hpp"

#include <atomic>
#include <cstddef>

// jemalloc's control interface, resolved at load time when the program
// links jemalloc and null otherwise.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));

namespace tovik::net::h2::detail {
namespace {
std::atomic<int> busy_sessions{0};
}  // namespace

void SessionBusy() { busy_sessions.fetch_add(1, std::memory_order_relaxed); }

void SessionIdle(bool trimmed) {
  if (busy_sessions.fetch_sub(1, std::memory_order_acq_rel) == 1 && trimmed) ReturnFreeMemory();
}

int BusySessions() { return busy_sessions.load(std::memory_order_relaxed); }

void ReturnFreeMemory() {
  if (mallctl == nullptr) return;
  // The freed blocks this thread keeps for its next allocations go back to
  // their arenas first, then the unused pages of every arena (4096 is
  // jemalloc's "all arenas") go back to the system.
  (void)mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}

}  // namespace tovik::net::h2::detail
