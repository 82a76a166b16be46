#pragma once

// The allocator behind malloc. The agent links jemalloc (see
// cmake/Tovik.cmake); tests and sanitizer builds run on glibc's malloc.
//
//   if (auto ctl = memory::Mallctl()) ctl("stats.allocated", &v, &len, nullptr, 0);
//   memory::ReturnFreeMemory();   // after a burst, once nothing is busy
//
// Thread safety: both may be called from any thread.

#include <cstddef>

namespace tovik::framework::memory {

// jemalloc's control entry point, or nullptr under another allocator.
using MallctlFn = int (*)(const char*, void*, std::size_t*, void*, std::size_t);
MallctlFn Mallctl();

// Has jemalloc empty the calling thread's cache of freed blocks and return
// the unused pages of every arena to the system; nothing under another
// allocator. Costs system calls in proportion to the free pages: for
// moments when the process goes quiet, not for a busy path.
void ReturnFreeMemory();

}  // namespace tovik::framework::memory
