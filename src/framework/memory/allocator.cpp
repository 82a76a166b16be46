#include "framework/memory/allocator.hpp"

#include <dlfcn.h>

#include <list>
#include <mutex>
#include <utility>

namespace tovik::framework::memory {

MallctlFn Mallctl() {
  static const auto fn = reinterpret_cast<MallctlFn>(dlsym(RTLD_DEFAULT, "mallctl"));
  return fn;
}

namespace {

void ReturnFreeMemory() {
  const MallctlFn ctl = Mallctl();
  if (ctl == nullptr) return;
  // The thread's cached blocks go back to their arenas first, then the
  // unused pages of all arenas (4096 is jemalloc's "every arena").
  (void)ctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  (void)ctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}

// The hooks, in one list behind one lock that a run holds throughout, so
// that dropping a handle waits for a run in progress.
struct Hooks {
  std::mutex mu;
  std::list<std::function<void()>> fns;  // guarded by mu
};

Hooks& TheHooks() {
  static Hooks* hooks = new Hooks;  // never destroyed: handles may outlive static destruction order
  return *hooks;
}

}  // namespace

std::shared_ptr<void> OnQuiet(std::function<void()> fn) {
  Hooks& hooks = TheHooks();
  std::lock_guard lock(hooks.mu);
  auto it = hooks.fns.insert(hooks.fns.end(), std::move(fn));
  return std::shared_ptr<void>(nullptr, [it](void*) {
    Hooks& h = TheHooks();
    std::lock_guard lock(h.mu);
    h.fns.erase(it);
  });
}

void Quiet() {
  {
    Hooks& hooks = TheHooks();
    std::lock_guard lock(hooks.mu);
    for (const auto& fn : hooks.fns) fn();
  }
  ReturnFreeMemory();
}

}  // namespace tovik::framework::memory
