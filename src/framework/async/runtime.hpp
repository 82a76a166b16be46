#pragma once

// The worker runtime and structured task spawning.
//
//   async::Runtime rt(2);                       // two io_contexts, one thread each
//   auto ex = rt.NextExecutor();                // round robin; pin a connection to it
//
//   async::TaskGroup group(ctx);                // tasks get group.Ctx(), a child of ctx
//   group.Spawn(ex, Serve(group.Ctx(), conn));
//   group.Cancel();                             // ends group.Ctx(), cancels every task
//   co_await group.Wait();                      // until every task has returned
//
// Every coroutine belongs to a group that its owner cancels and waits for.
// A coroutine lambda keeps its captures in the lambda object, not in the
// coroutine frame: spawn from functions with parameters, or from a named
// lambda that outlives the task, never from a temporary `[&]() -> ... {}()`.
// An exception escaping a task is a programming error: it is printed on
// standard error and the process aborts (Go's unrecovered panic), instead of
// being dropped silently as with asio::detached.
//
// Thread safety: Runtime and TaskGroup may be used from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "framework/context/context.hpp"

namespace tovik::framework::async {

namespace asio = boost::asio;

class Runtime {
 public:
  // `workers` 0 means one per hardware thread.
  explicit Runtime(std::size_t workers = 0);
  ~Runtime();  // Stop() and Join()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::size_t Size() const { return workers_.size(); }
  asio::io_context& Worker(std::size_t i);
  asio::any_io_executor NextExecutor();
  // Lets the workers finish their queued work and return.
  void Stop();
  void Join();

 private:
  struct WorkerThread;
  std::vector<std::unique_ptr<WorkerThread>> workers_;
  std::atomic<std::size_t> next_{0};
};

// Prints an exception that escaped a task ("panic: uncaught exception in
// <where>: <what>") and aborts: an escaping exception is a programming error.
[[noreturn]] void AbortOnException(std::exception_ptr e, std::string_view where = "task");

// Starts `task` on `ex` and owns nothing: use only where the task is tied to
// a longer-lived group by other means. Exceptions abort the process.
void SpawnDetachedChecked(const asio::any_io_executor& ex, asio::awaitable<void> task);

class TaskGroup {
 public:
  explicit TaskGroup(const context::Context& parent = {});
  // Cancels and waits (blocking) are not done here: the owner must have
  // waited for the tasks before destroying the group.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group's context: ends on Cancel() or when the parent ends.
  const context::Context& Ctx() const { return ctx_; }
  // Starts `task` on `ex`. After Cancel() the task still starts, with an
  // ended context and a cancelled coroutine, so it returns promptly.
  void Spawn(const asio::any_io_executor& ex, asio::awaitable<void> task);
  // Ends the group's context and emits a terminal cancellation to every
  // running task: the operation it waits in ends with operation_aborted, and
  // its later co_awaits still run normally (they do not throw), so clean-up
  // after a cancel works.
  void Cancel();
  // Completes when no task is running (at once when none is), even when the
  // waiting coroutine is cancelled meanwhile. Call it from a single-threaded
  // executor (a Runtime worker or a test's io_context).
  asio::awaitable<void> Wait();
  std::size_t Size() const;

 private:
  struct Shared;
  context::Context ctx_;
  context::CancelFunc cancel_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tovik::framework::async
