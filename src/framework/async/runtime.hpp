#pragma once

// The worker runtime, structured task spawning, and the bridge from blocking
// callers to coroutines.
//
//   async::Runtime rt;                          // one io_context and thread per usable CPU
//   auto ex = rt.Executor(i);                   // worker i mod Size(): pin slot i to it
//
//   // Per-connection work, all on one executor: no lock, no atomics.
//   async::LocalTaskGroup streams(conn_ctx);    // tasks get streams.Ctx(), a child of conn_ctx
//   streams.Spawn(ex, Serve(streams.Ctx(), stream));
//   streams.Cancel();                           // ends streams.Ctx(), cancels every task
//   co_await streams.Wait();                    // until every task has returned
//
//   // Tasks on several workers, owned from anywhere: the thread-safe group.
//   async::TaskGroup slots(ctx);
//   for (i...) slots.Spawn(rt.Executor(i), RunSlot(slots.Ctx(), i));
//
//   // A blocking caller (IApp::Start/Stop, main) waits for a coroutine.
//   Err err = async::RunBlocking(ex, app.StopAsync(), deadline);
//
// Which group. LocalTaskGroup for everything that belongs to one executor:
// the streams of a connection, the two directions of a copy, the calls of an
// RPC peer. Its Spawn, Cancel, Wait and destructor must all be called on that
// executor (a Runtime worker, a test's io_context), and its tasks run there.
// A spawn costs the coroutine frame and one small node. TaskGroup only
// where tasks really cross threads (the supervisor's slots on their workers,
// owners on another thread): a lock and a map entry per spawn.
//
// Every coroutine belongs to a group that its owner cancels and waits for.
// A coroutine lambda keeps its captures in the lambda object, not in the
// coroutine frame: spawn from functions with parameters, or from a named
// lambda that outlives the task, never from a temporary `[&]() -> ... {}()`.
// An exception escaping a task is a programming error: it is printed on
// standard error and the process aborts (Go's unrecovered panic), instead of
// being dropped silently as with asio::detached.
//
// Cancelling a group emits a terminal cancellation to each task: the
// operation it waits in ends with operation_aborted, and its later co_awaits
// still run normally (they do not throw), so clean-up after a cancel works.
//
// Thread safety: Runtime, TaskGroup and RunBlocking may be used from any
// thread (RunBlocking not on a worker: see there); LocalTaskGroup belongs to
// one executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "framework/context/context.hpp"
#include "framework/errors/err.hpp"

namespace tovik::framework::async {

namespace asio = boost::asio;

// N io_contexts, one thread each. The workers run until Stop (or Close) and
// have no more work.
class Runtime {
 public:
  // `workers` 0 means one per CPU the process may run on (its affinity
  // mask).
  explicit Runtime(std::size_t workers = 0);
  ~Runtime();  // Stop() and Join()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::size_t Size() const { return workers_.size(); }
  // Worker i mod Size().
  asio::io_context& Worker(std::size_t i);
  asio::any_io_executor Executor(std::size_t i);
  // Round robin over the workers.
  asio::any_io_executor NextExecutor();
  // Lets the workers finish their queued work and return.
  void Stop();
  void Join();
  // Stop, then waits until the workers are idle or ctx ends (its deadline),
  // then stops them where they are and joins them. The error says that some
  // had to be stopped with work left. The container calls it at shutdown.
  Err Close(const context::Context& ctx);

  // Whether the calling thread is a worker of some Runtime.
  static bool OnWorker();

 private:
  struct WorkerThread;
  std::vector<std::unique_ptr<WorkerThread>> workers_;
  std::atomic<std::size_t> next_{0};
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t returned_ = 0;  // workers whose io_context::run returned; guarded by mu_
};

// Prints an exception that escaped a task ("panic: uncaught exception in
// <where>: <what>") and aborts: an escaping exception is a programming error.
[[noreturn]] void AbortOnException(std::exception_ptr e, std::string_view where = "task");

// Runs `task` on `ex` and blocks the calling thread until it has returned.
// When `deadline` passes first, the task gets a terminal cancellation and
// RunBlocking waits on until it has returned (a cancelled task returns
// promptly), then reports DeadlineExceeded() (joined with the task's own
// error, if any). An exception escaping the task aborts. Calling it on a
// Runtime worker would block that worker: a programming error that aborts.
Err RunBlocking(const asio::any_io_executor& ex, asio::awaitable<Err> task,
                context::Clock::time_point deadline = context::Clock::time_point::max());
Err RunBlocking(const asio::any_io_executor& ex, asio::awaitable<void> task,
                context::Clock::time_point deadline = context::Clock::time_point::max());

// The thread-safe group: tasks on any executors, owned from any thread.
class TaskGroup {
 public:
  explicit TaskGroup(const context::Context& parent = {});
  // Cancels the context; waiting (blocking) is not done here: the owner must
  // have waited for the tasks before destroying the group.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group's context: ends on Cancel() or when the parent ends.
  const context::Context& Ctx() const { return ctx_; }
  // Starts `task` on `ex`. After Cancel() the task still starts, with an
  // ended context and a cancelled coroutine, so it returns promptly.
  void Spawn(const asio::any_io_executor& ex, asio::awaitable<void> task);
  // Ends the group's context and cancels every running task (terminal).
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

// The executor-local group: the TaskGroup API without a lock, for tasks that
// all run on one executor, the one the group is used on.
//
//   async::LocalTaskGroup group(ctx);
//   group.Spawn(ex, ReadSide(group.Ctx(), stream));    // ex: this coroutine's executor
//   group.Spawn(ex, WriteSide(group.Ctx(), stream));
//   ...
//   group.Cancel();
//   co_await group.Wait();
//
// Destroying the group with tasks still running cancels them; they finish
// on their own (the group's bookkeeping lives until the last one has).
class LocalTaskGroup {
 public:
  explicit LocalTaskGroup(const context::Context& parent = {});
  ~LocalTaskGroup();
  LocalTaskGroup(const LocalTaskGroup&) = delete;
  LocalTaskGroup& operator=(const LocalTaskGroup&) = delete;

  const context::Context& Ctx() const { return ctx_; }
  // Starts `task` on `ex`, which must be the executor the group is used on.
  void Spawn(const asio::any_io_executor& ex, asio::awaitable<void> task);
  void Cancel();
  asio::awaitable<void> Wait();
  std::size_t Size() const;

 private:
  struct State;
  context::Context ctx_;
  context::CancelFunc cancel_;
  State* state_;  // counted by hand: one reference here, one per task and waiter
};

}  // namespace tovik::framework::async
