#include "framework/async/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>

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

thread_local bool tl_on_worker = false;

// A cancelled task learns of it through the result of the operation it was
// waiting in and through its context; later co_awaits must not throw, or
// every clean-up step after a cancel would end the process.
asio::awaitable<void> RunWithoutThrowOnCancel(asio::awaitable<void> task) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await std::move(task);
}

asio::awaitable<Err> RunWithoutThrowOnCancel(asio::awaitable<Err> task) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await std::move(task);
}

asio::awaitable<Err> NoError(asio::awaitable<void> task) {
  co_await std::move(task);
  co_return Err{};
}

}  // namespace

// ----------------------------------------------------------------------------
// Runtime

namespace {

// The CPUs this process may run on: its affinity mask, which taskset and a
// container's cpuset narrow (the online count would start idle workers that
// only take turns on the same cores); the online count when the mask cannot
// be read.
std::size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

struct Runtime::WorkerThread {
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(*io);
  std::thread thread;
};

Runtime::Runtime(std::size_t workers) {
  if (workers == 0) workers = UsableCpus();
  for (std::size_t i = 0; i < workers; ++i) {
    auto w = std::make_unique<WorkerThread>();
    w->thread = std::thread([this, io = w->io.get(), i] {
      tl_on_worker = true;
      const std::string name = "tovik-worker-" + std::to_string(i);
      ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
      io->run();
      std::lock_guard lock(mu_);
      ++returned_;
      idle_.notify_all();
    });
    workers_.push_back(std::move(w));
  }
}

Runtime::~Runtime() {
  Stop();
  Join();
}

asio::io_context& Runtime::Worker(std::size_t i) { return *workers_[i % workers_.size()]->io; }

asio::any_io_executor Runtime::Executor(std::size_t i) { return Worker(i).get_executor(); }

asio::any_io_executor Runtime::NextExecutor() { return Executor(next_.fetch_add(1, std::memory_order_relaxed)); }

void Runtime::Stop() {
  for (auto& w : workers_) w->guard.reset();
}

void Runtime::Join() {
  for (auto& w : workers_) {
    if (w->thread.joinable() && w->thread.get_id() != std::this_thread::get_id()) w->thread.join();
  }
}

Err Runtime::Close(const context::Context& ctx) {
  Stop();
  bool idle;
  {
    // A cancel of ctx wakes the wait; its deadline bounds it.
    bool ended = false;
    context::Registration woken = ctx.OnDone([this, &ended] {
      std::lock_guard lock(mu_);
      ended = true;
      idle_.notify_all();
    });
    const auto deadline = ctx.Deadline().value_or(context::Clock::time_point::max());
    std::unique_lock lock(mu_);
    idle_.wait_until(lock, deadline, [&] { return returned_ == workers_.size() || ended; });
    idle = returned_ == workers_.size();
  }
  if (!idle) {
    for (auto& w : workers_) w->io->stop();
  }
  Join();
  if (!idle) return errors::Plain("runtime: workers were stopped with work left");
  return {};
}

bool Runtime::OnWorker() { return tl_on_worker; }

// ----------------------------------------------------------------------------
// RunBlocking

Err RunBlocking(const asio::any_io_executor& ex, asio::awaitable<Err> task, context::Clock::time_point deadline) {
  if (Runtime::OnWorker()) {
    std::fprintf(stderr, "panic: RunBlocking called on a runtime worker, which it would block\n");
    std::abort();
  }
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Err result;
    asio::cancellation_signal signal;  // used on ex only
  };
  auto shared = std::make_shared<Shared>();
  asio::co_spawn(ex, RunWithoutThrowOnCancel(std::move(task)),
                 asio::bind_cancellation_slot(shared->signal.slot(), [shared](std::exception_ptr e, Err err) {
                   if (e) AbortOnException(e, "RunBlocking");
                   std::lock_guard lock(shared->mu);
                   shared->result = std::move(err);
                   shared->done = true;
                   shared->cv.notify_all();
                 }));
  std::unique_lock lock(shared->mu);
  if (shared->cv.wait_until(lock, deadline, [&] { return shared->done; })) return std::move(shared->result);
  asio::post(ex, [shared] { shared->signal.emit(asio::cancellation_type::terminal); });
  shared->cv.wait(lock, [&] { return shared->done; });
  return errors::Join({context::DeadlineExceeded(), shared->result});
}

Err RunBlocking(const asio::any_io_executor& ex, asio::awaitable<void> task, context::Clock::time_point deadline) {
  return RunBlocking(ex, NoError(std::move(task)), deadline);
}

// ----------------------------------------------------------------------------
// TaskGroup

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
    // The timer belongs to the waiter's io_context: its last reference must
    // drop there, never here, where that context may already be gone.
    for (auto& w : wake) {
      asio::post(w.ex, [timer = std::move(w.timer)] { timer->cancel(); });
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

// ----------------------------------------------------------------------------
// LocalTaskGroup

// Everything here is touched on the group's executor only.
struct LocalTaskGroup::State {
  // One running task, in an intrusive list. A task may start, and even end,
  // inside co_spawn (when spawned on its own executor), and cancellation
  // handlers run inline: a node is pinned while Spawn or Cancel holds it.
  struct Node {
    asio::cancellation_signal signal;
    Node* prev = nullptr;
    Node* next = nullptr;
    bool finished = false;
    int pins = 0;
  };

  int refs = 1;  // the group's own
  std::optional<asio::any_io_executor> ex;  // of the first Spawn
  Node* head = nullptr;
  std::size_t running = 0;
  bool cancelled = false;
  std::optional<asio::steady_timer> wake;  // waiters wait on it; cancelled when the last task ends

  struct Ref {
    explicit Ref(State* s) : s(s) { ++s->refs; }
    Ref(Ref&& other) noexcept : s(std::exchange(other.s, nullptr)) {}
    Ref& operator=(Ref&&) = delete;
    ~Ref() {
      if (s != nullptr) Unref(s);
    }
    State* s;
  };

  static void Unref(State* s) {
    if (--s->refs == 0) delete s;
  }

  static void Unpin(Node* n) {
    if (--n->pins == 0 && n->finished) delete n;
  }

  Node* Add() {
    auto* node = new Node;
    node->next = head;
    if (head != nullptr) head->prev = node;
    head = node;
    ++running;
    return node;
  }

  void Finish(Node* node) {
    if (node->prev != nullptr) node->prev->next = node->next;
    if (node->next != nullptr) node->next->prev = node->prev;
    if (head == node) head = node->next;
    node->finished = true;
    if (node->pins == 0) delete node;
    if (--running == 0 && wake) wake->cancel();
  }

  // A task's completion. It ends the task's entry once: when called, or when
  // destroyed uncalled because the io_context went away with the task still
  // pending; otherwise such a task would keep the state alive for ever.
  class Done {
   public:
    Done(State* s, Node* node) : s_(s), node_(node) { ++s->refs; }
    Done(Done&& other) noexcept : s_(other.s_), node_(std::exchange(other.node_, nullptr)) {}
    Done& operator=(Done&&) = delete;
    ~Done() {
      if (node_ != nullptr) End();
    }
    void operator()(std::exception_ptr e) {
      if (e) AbortOnException(e);
      End();
    }

   private:
    void End() {
      s_->Finish(std::exchange(node_, nullptr));
      Unref(s_);
    }
    State* s_;
    Node* node_;
  };

  void Emit(Node* node) {
    if (!node->finished) node->signal.emit(asio::cancellation_type::terminal);
  }

  void EmitAll() {
    std::vector<Node*> nodes;
    nodes.reserve(running);
    for (Node* n = head; n != nullptr; n = n->next) {
      ++n->pins;
      nodes.push_back(n);
    }
    for (Node* n : nodes) {
      Emit(n);
      Unpin(n);
    }
  }
};

LocalTaskGroup::LocalTaskGroup(const context::Context& parent) : state_(new State) {
  std::tie(ctx_, cancel_) = context::WithCancel(parent);
}

LocalTaskGroup::~LocalTaskGroup() {
  cancel_();
  // Posted, not emitted here: the group may be going away with the
  // io_context that runs its tasks, whose frames are being destroyed.
  if (state_->running > 0 && state_->ex) {
    state_->cancelled = true;
    asio::post(*state_->ex, [keep = State::Ref(state_)] { keep.s->EmitAll(); });
  }
  State::Unref(state_);
}

void LocalTaskGroup::Spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  State* s = state_;
  State::Ref keep(s);
  if (!s->ex) s->ex = ex;
  State::Node* node = s->Add();
  node->pins = 1;
  asio::co_spawn(ex, RunWithoutThrowOnCancel(std::move(task)),
                 asio::bind_cancellation_slot(node->signal.slot(), State::Done(s, node)));
  if (s->cancelled) s->Emit(node);
  State::Unpin(node);
}

void LocalTaskGroup::Cancel() {
  cancel_();
  state_->cancelled = true;
  State::Ref keep(state_);
  state_->EmitAll();
}

asio::awaitable<void> LocalTaskGroup::Wait() {
  State::Ref keep(state_);
  State* s = state_;
  if (s->running == 0) co_return;
  if (!s->wake) s->wake.emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  // Not cut short by the waiter's own cancellation (see TaskGroup::Wait).
  while (s->running > 0) {
    co_await s->wake->async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), kUseTuple));
  }
}

std::size_t LocalTaskGroup::Size() const { return state_->running; }

}  // namespace tovik::framework::async
