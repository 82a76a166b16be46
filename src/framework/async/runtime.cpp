#include "framework/async/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "framework/async/context_await.hpp"

namespace tovik::framework::async {
void AbortOnException(std::exception_ptr e, std::string_view where) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "panic: uncaught exception in %.*s: %s\n", static_cast<int>(where.size()), where.data(),
                 ex.what());
  } catch (...) {
    std::fprintf(stderr, "panic: uncaught exception in %.*s\n", static_cast<int>(where.size()), where.data());
  }
  std::abort();
}

namespace {

// A cancelled task learns of it through the result of the operation it was
// waiting in and through its context; later co_awaits must not throw, or
// every clean-up step after a cancel would end the process.
asio::awaitable<void> RunWithoutThrowOnCancel(asio::awaitable<void> task) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await std::move(task);
}

}  // namespace

struct Runtime::WorkerThread {
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(*io);
  std::thread thread;
};

Runtime::Runtime(std::size_t workers) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < workers; ++i) {
    auto w = std::make_unique<WorkerThread>();
    w->thread = std::thread([io = w->io.get()] { io->run(); });
    workers_.push_back(std::move(w));
  }
}

Runtime::~Runtime() {
  Stop();
  Join();
}

asio::io_context& Runtime::Worker(std::size_t i) { return *workers_[i]->io; }

asio::any_io_executor Runtime::NextExecutor() {
  const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
  return workers_[i]->io->get_executor();
}

void Runtime::Stop() {
  for (auto& w : workers_) w->guard.reset();
}

void Runtime::Join() {
  for (auto& w : workers_) {
    if (w->thread.joinable() && w->thread.get_id() != std::this_thread::get_id()) w->thread.join();
  }
}

void SpawnDetachedChecked(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (e) AbortOnException(e);
  });
}

// Shared between the group, its running tasks and its waiters.
struct TaskGroup::Shared {
  struct Task {
    asio::any_io_executor ex;
    asio::cancellation_signal signal;
  };
  struct Waiter {
    asio::any_io_executor ex;
    std::shared_ptr<asio::steady_timer> timer;
  };

  mutable std::mutex mu;
  std::unordered_map<std::uint64_t, std::shared_ptr<Task>> tasks;
  std::vector<Waiter> waiters;
  std::uint64_t next_id = 1;
  bool cancelled = false;

  void Finish(std::uint64_t id) {
    std::vector<Waiter> wake;
    {
      std::lock_guard lock(mu);
      tasks.erase(id);
      if (tasks.empty()) wake.swap(waiters);
    }
    for (auto& w : wake) {
      asio::post(w.ex, [timer = w.timer] { timer->cancel(); });
    }
  }

  static void Emit(const std::shared_ptr<Task>& task) {
    asio::post(task->ex, [task] { task->signal.emit(asio::cancellation_type::terminal); });
  }
};

TaskGroup::TaskGroup(const context::Context& parent) : shared_(std::make_shared<Shared>()) {
  std::tie(ctx_, cancel_) = context::WithCancel(parent);
}

TaskGroup::~TaskGroup() { cancel_(); }

void TaskGroup::Spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  auto entry = std::make_shared<Shared::Task>();
  entry->ex = ex;
  std::uint64_t id;
  bool cancelled;
  {
    std::lock_guard lock(shared_->mu);
    id = shared_->next_id++;
    shared_->tasks.emplace(id, entry);
    cancelled = shared_->cancelled;
  }
  asio::co_spawn(ex, RunWithoutThrowOnCancel(std::move(task)),
                 asio::bind_cancellation_slot(entry->signal.slot(), [shared = shared_, id, entry](std::exception_ptr e) {
                   if (e) AbortOnException(e);
                   shared->Finish(id);
                 }));
  if (cancelled) Shared::Emit(entry);
}

void TaskGroup::Cancel() {
  cancel_();
  std::vector<std::shared_ptr<Shared::Task>> running;
  {
    std::lock_guard lock(shared_->mu);
    shared_->cancelled = true;
    for (auto& [id, task] : shared_->tasks) running.push_back(task);
  }
  for (auto& task : running) Shared::Emit(task);
}

asio::awaitable<void> TaskGroup::Wait() {
  auto ex = co_await asio::this_coro::executor;
  // Returning early would let the caller free what running tasks still use,
  // so the wait is not cut short by the waiter's own cancellation.
  for (;;) {
    auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->tasks.empty()) co_return;
      shared_->waiters.push_back({ex, timer});
    }
    co_await timer->async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), kUseTuple));
  }
}

std::size_t TaskGroup::Size() const {
  std::lock_guard lock(shared_->mu);
  return shared_->tasks.size();
}

}  // namespace tovik::framework::async
