#pragma once

// One object per worker (io_context) for the local clients' pools, found
// without a lock on the hot path: a one-entry thread-local cache per pool
// type remembers the last (owner, worker) pair, and the owner's list is
// locked only on a miss (a worker's first request, or a thread alternating
// between owners).
//
//   detail::PerWorker<WorkerPool> pools;
//   auto p = pools.For(ex, [&] { return std::make_shared<WorkerPool>(ex, shared); });
//   pools.ForEach([](const std::shared_ptr<WorkerPool>& p) { ... });   // under the lock
//
// Thread safety: For and ForEach from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tovik::tunnel::agent::dialer::detail {

inline std::atomic<std::uint64_t> next_per_worker_id{1};

// Whether the loop behind `ex` has stopped (ran out of work or was
// stopped): work posted there would never run.
inline bool LoopStopped(const boost::asio::any_io_executor& ex) {
  const auto* io = ex.target<boost::asio::io_context::executor_type>();
  return io != nullptr && io->context().stopped();
}

template <class Pool>
class PerWorker {
 public:
  // The calling worker's object, made by `make` on the worker's first use.
  template <class Make>
  std::shared_ptr<Pool> For(const boost::asio::any_io_executor& ex, Make&& make) {
    boost::asio::execution_context* ctx = &boost::asio::query(ex, boost::asio::execution::context);
    struct Cache {
      std::uint64_t owner = 0;
      boost::asio::execution_context* ctx = nullptr;
      std::weak_ptr<Pool> pool;
    };
    thread_local Cache cache;
    if (cache.owner == id_ && cache.ctx == ctx) {
      if (auto p = cache.pool.lock()) return p;
    }
    std::shared_ptr<Pool> found;
    {
      std::lock_guard lock(mu_);
      for (auto& p : pools_) {
        if (&boost::asio::query(p->Executor(), boost::asio::execution::context) == ctx) found = p;
      }
      if (!found) {
        found = make();
        pools_.push_back(found);
      }
    }
    cache = Cache{id_, ctx, found};
    return found;
  }

  // Empties the list, handing its objects to the caller.
  std::vector<std::shared_ptr<Pool>> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(pools_, {});
  }

  template <class F>
  void ForEach(F&& f) {
    std::lock_guard lock(mu_);
    for (auto& p : pools_) f(p);
  }

 private:
  const std::uint64_t id_ = next_per_worker_id.fetch_add(1);
  std::mutex mu_;
  std::vector<std::shared_ptr<Pool>> pools_;  // guarded by mu_
};

}  // namespace tovik::tunnel::agent::dialer::detail
