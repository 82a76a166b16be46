#pragma once

// Context: cancellation, deadlines and request-scoped values, as Go's
// context.Context.
//
//   auto [ctx, cancel] = context::WithTimeout(parent, 5s);
//   ...
//   if (auto err = ctx.Err()) return err;      // Canceled() or DeadlineExceeded()
//   cancel();                                  // reaches every descendant
//
//   inline const context::Key<Logger> kLoggerKey;   // one object per key
//   ctx = context::WithValue(ctx, kLoggerKey, logger);
//   const Logger* l = ctx.Value(kLoggerKey);        // found through the chain
//
// A Context is a cheap, immutable handle; copies share state. Cancelling
// reaches descendants and never ancestors. A deadline cancels the context
// with DeadlineExceeded() when it passes, even when nobody looks (a small
// timer thread fires it), so callbacks registered with OnDone run on time.
//
// Waiting inside coroutines and cancelling Asio operations when a context
// ends: see framework/async/context_await.hpp.
//
// Thread safety: every operation may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "framework/errors/err.hpp"

namespace tovik::framework::context {

using Clock = std::chrono::steady_clock;

// The error of a context ended by its cancel function: "context canceled".
const Err& Canceled();
// The error of a context whose deadline passed: "context deadline exceeded".
const Err& DeadlineExceeded();

namespace detail {
struct CancelState;
struct ValueNode;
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
// reset. A callback already running on another thread is not waited for.
class Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<detail::CancelState> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  Registration(Registration&& other) noexcept { *this = std::move(other); }
  Registration& operator=(Registration&& other) noexcept;
  ~Registration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never ends, carries no values.
  Context() = default;

  // No error while the context is live; Canceled() or DeadlineExceeded()
  // (or the cause given to the cancel function) once it ended.
  ::tovik::Err Err() const;
  bool IsDone() const { return static_cast<bool>(Err()); }
  std::optional<Clock::time_point> Deadline() const;

  // The value stored under `key` here or in an ancestor, or nullptr. The
  // pointer lives as long as this context (or a copy) does.
  template <class T>
  const T* Value(const Key<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

  // Calls `fn` once when this context ends: at once, on this thread, when it
  // already has; otherwise on the thread that ends it (a cancel call or the
  // timer thread). Keep `fn` short and non-blocking: post real work to an
  // executor. Nothing is registered on the background context.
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

}  // namespace tovik::framework::context
