/*
 * Tracks busy sessions in one process-wide counter, which needs one SessionIdle for each
 * SessionBusy.
 */
#include "net/h2/idle_memory.hpp"

#include <atomic>

#include "framework/memory/allocator.hpp"

namespace tovik::net::h2::detail {
namespace {
std::atomic<int> busy_sessions{0};
}  // namespace

void SessionBusy() { busy_sessions.fetch_add(1, std::memory_order_relaxed); }

void SessionIdle(bool trimmed) {
  // fetch_sub returns the count before it, so 1 marks the last busy session.
  if (busy_sessions.fetch_sub(1, std::memory_order_acq_rel) == 1 && trimmed) {
    framework::memory::Quiet();
  }
}

int BusySessions() { return busy_sessions.load(std::memory_order_relaxed); }

}  // namespace tovik::net::h2::detail
