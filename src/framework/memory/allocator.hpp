#pragma once

// The allocator behind malloc. The agent links jemalloc (see
// cmake/Tovik.cmake); tests and sanitizer builds run on glibc's malloc.
//
//   if (auto ctl = memory::Mallctl()) ctl("stats.allocated", &v, &len, nullptr, 0);
//   auto hook = memory::OnQuiet([&] { cache.Clear(); });   // while `hook` lives
//   memory::Quiet();              // after a burst, once nothing is busy
//
// Quiet runs the registered hooks (caches of idle buffers give theirs
// back), then has the allocator return its free pages.
//
// Thread safety: all of it may be called from any thread. Hooks run on the
// thread that calls Quiet, one at a time; a hook's handle waits for a run of
// its hook to end before it lets go, so a hook may touch its owner until
// the owner drops the handle. A hook must not register or drop hooks.

#include <cstddef>
#include <functional>
#include <memory>

namespace tovik::framework::memory {

// jemalloc's control entry point, or nullptr under another allocator.
using MallctlFn = int (*)(const char*, void*, std::size_t*, void*, std::size_t);
MallctlFn Mallctl();

// Registers `fn` to run at every Quiet until the handle is dropped.
[[nodiscard]] std::shared_ptr<void> OnQuiet(std::function<void()> fn);
// Runs the hooks, then has jemalloc empty the calling thread's cache of
// freed blocks and return the unused pages of every arena to the system
// (nothing under another allocator). Costs system calls in proportion to
// the free pages: for moments when the process goes quiet, not for a busy
// path.
void Quiet();

}  // namespace tovik::framework::memory
