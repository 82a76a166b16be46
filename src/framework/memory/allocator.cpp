#include "framework/memory/allocator.hpp"

#include <dlfcn.h>

namespace tovik::framework::memory {

MallctlFn Mallctl() {
  static const auto fn = reinterpret_cast<MallctlFn>(dlsym(RTLD_DEFAULT, "mallctl"));
  return fn;
}

void ReturnFreeMemory() {
  const MallctlFn ctl = Mallctl();
  if (ctl == nullptr) return;
  // The thread's cached blocks go back to their arenas first, then the
  // unused pages of all arenas (4096 is jemalloc's "every arena").
  (void)ctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  (void)ctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}

}  // namespace tovik::framework::memory
