#pragma once

// Context: cancellation, deadlines and request-scoped values, as Go's
// context.Context.
//
//   auto ex = co_await asio::this_coro::executor;
//   auto [ctx, cancel] = context::WithTimeout(parent, ex, 5s);   // timer on ex
//   ...
//   if (auto err = ctx.Err()) return err;      // Canceled() or DeadlineExceeded()
//   cancel();                                  // reaches every descendant
//
//   auto reg = ctx.OnDone(ex, [&] { timer.cancel(); });   // runs on ex
//
//   inline const context::Key<Logger> kLoggerKey;   // one object per key
//   ctx = context::WithValue(ctx, kLoggerKey, logger);
//   const Logger* l = ctx.Value(kLoggerKey);        // found through the chain
//
// A Context is a cheap, immutable handle; copies share state. Cancelling
// reaches descendants and never ancestors.
//
// Deadlines run on the executor that asked for them. WithDeadline and
// WithTimeout given an executor arm one timer on it: when the deadline
// passes, that executor ends the context and runs what ends with it. There
// is no timer thread and no process-wide lock. The executor is a parameter,
// not something looked up behind the caller's back: a coroutine has it at
// hand (`co_await asio::this_coro::executor`), and a test or a helper
// running on some other io_context gets the same behaviour as a worker.
//
// Without an executor (start-up code, a blocking caller) a deadline is
// enforced lazily: Err() and IsDone() compare it with the clock, and
// OnDone(ex, fn) arms a timer for it on `ex` that ends the context, so
// every coroutine waiting for the context (async::Done, Await,
// ContextBinding) still wakes on time. A plain OnDone(fn) callback of such a
// context runs only once some waiter's timer has ended it.
//
// Err() never runs callbacks: it may be called under any lock.
//
// Waiting inside coroutines and cancelling Asio operations when a context
// ends: see framework/async/context_await.hpp.
//
// Thread safety: every operation may be called from any thread. The
// executors given to WithDeadline and OnDone must outlive the context's
// pending timers (destroy contexts before the io_context that runs them, or
// let the io_context's destruction drop the timers).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "framework/errors/err.hpp"

namespace boost::asio {
class any_io_executor;  // boost/asio/any_io_executor.hpp, kept out of this widely included header
}  // namespace boost::asio

namespace tovik::framework::context {

using Clock = std::chrono::steady_clock;

// The error of a context ended by its cancel function: "context canceled".
const Err& Canceled();
// The error of a context whose deadline passed: "context deadline exceeded".
const Err& DeadlineExceeded();

namespace detail {
struct CancelState;
struct ValueNode;
struct Poster;
}  // namespace detail

// A typed key for WithValue. Keys compare by address: declare each key once,
// as an `inline const` variable or a static member.
template <class T>
class Key {
 public:
  constexpr Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

// Keeps a callback registered with OnDone; unregisters it when destroyed or
// reset. A callback already running on another thread is not waited for; a
// callback of OnDone(ex, fn) whose registration is reset on `ex` never runs
// afterwards.
class Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<detail::CancelState> state, std::uint64_t id,
               std::shared_ptr<detail::Poster> poster = nullptr)
      : state_(std::move(state)), id_(id), poster_(std::move(poster)) {}
  Registration(Registration&& other) noexcept { *this = std::move(other); }
  Registration& operator=(Registration&& other) noexcept;
  ~Registration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
  std::shared_ptr<detail::Poster> poster_;
};

class Context {
 public:
  // The background context: never ends, carries no values.
  Context() = default;

  // No error while the context is live; Canceled() or DeadlineExceeded()
  // (or the cause given to the cancel function) once it ended, which is as
  // soon as its deadline has passed, timer or not.
  ::tovik::Err Err() const;
  bool IsDone() const { return static_cast<bool>(Err()); }
  std::optional<Clock::time_point> Deadline() const;

  // The value stored under `key` here or in an ancestor, or nullptr. The
  // pointer lives as long as this context (or a copy) does.
  template <class T>
  const T* Value(const Key<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

  // Calls `fn` once when this context ends, on `ex`: posted there by
  // whichever thread ends it (posted at once when it already has). A
  // deadline that no timer enforces yet gets one on `ex` for as long as the
  // registration lives. Reset the registration on `ex` and `fn` will not run
  // afterwards. Nothing is registered on the background context.
  [[nodiscard]] Registration OnDone(const boost::asio::any_io_executor& ex, std::function<void()> fn) const;
  // Calls `fn` once when this context ends, inline on the thread that ends
  // it (a cancel call, a deadline timer's executor), or at once when it
  // already has. For short, thread-safe signals (a promise, an atomic, a
  // post) that take no lock the ending thread may hold; prefer
  // OnDone(ex, fn).
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  friend struct Builder;
  const void* FindValue(const void* key) const;

  std::shared_ptr<const detail::ValueNode> values_;
  std::shared_ptr<detail::CancelState> cancel_;
};

inline Context Background() { return Context(); }

// Ends its context (and every descendant) with Canceled(); idempotent, and
// may be called from any thread. Releases the link to the parent.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
  void operator()() const;
  // Ends the context with a cause of the caller's choice.
  void operator()(const tovik::Err& cause) const;

 private:
  std::shared_ptr<detail::CancelState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that ends at `deadline` (or the parent's, when earlier), ended by a
// timer on `ex`: callbacks of a passing deadline run there.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, const boost::asio::any_io_executor& ex,
                                            Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, const boost::asio::any_io_executor& ex,
                                           Clock::duration timeout);
// The same without a timer: the deadline is enforced lazily (see the top of
// this file). For code that has no executor.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
// A context with the parent's values that is never cancelled by the parent.
Context WithoutCancel(const Context& parent);

namespace detail {
Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);
}  // namespace detail

template <class T>
Context WithValue(const Context& parent, const Key<T>& key, T value) {
  return detail::WithValueErased(parent, &key, std::make_shared<const T>(std::move(value)));
}
// The same for a value that is shared already (made once, carried by many
// contexts): nothing is copied.
template <class T>
Context WithValue(const Context& parent, const Key<T>& key, std::shared_ptr<const T> value) {
  return detail::WithValueErased(parent, &key, std::move(value));
}

}  // namespace tovik::framework::context
