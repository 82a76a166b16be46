#pragma once

// Coroutines meet contexts here.
//
//   co_await async::Done(ctx);               // until ctx ends (or we are cancelled)
//
//   // Any Asio operation, cancelled (terminal) when ctx ends. Results come
//   // as a tuple whose first element is the error code.
//   auto [ec, n] = co_await async::Await(ctx, [&](auto token) {
//     return socket.async_read_some(buffer, token);
//   });
//
//   // A loop of operations under one context: one registration for all.
//   async::ContextBinding bind(ctx, co_await asio::this_coro::executor);
//   while (!bind.Done()) {
//     auto [ec, n] = co_await socket.async_read_some(buf, bind.Token());
//   }
//
// Thread safety: each object belongs to the coroutine that made it; the
// context may be cancelled from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <tuple>
#include <type_traits>

#include "framework/context/context.hpp"

namespace tovik::framework::async {

namespace asio = boost::asio;

// The completion token of awaited Asio operations: results as a tuple,
// errors as codes, never as exceptions. It combines with
// bind_cancellation_slot; the data path's unbound waits, reads and writes
// use net::kTuple, the same results without a coroutine frame per operation.
inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
using TupleToken = std::decay_t<decltype(kUseTuple)>;

// Waits until `ctx` ends. Returns no error then; returns operation_aborted
// when the awaiting coroutine itself is cancelled first. A context that
// never ends (background) waits for cancellation only.
asio::awaitable<boost::system::error_code> Done(const context::Context& ctx);

// Emits a terminal cancellation on one executor when a context ends (its
// deadline included, whether or not a timer enforces it yet). Make and
// destroy it on that executor, as the coroutine using it does.
class ContextBinding {
 public:
  ContextBinding(const context::Context& ctx, const asio::any_io_executor& ex);
  ContextBinding(const ContextBinding&) = delete;
  ContextBinding& operator=(const ContextBinding&) = delete;

  bool Done() const { return ctx_.IsDone(); }
  const context::Context& Ctx() const { return ctx_; }
  asio::cancellation_slot Slot() { return signal_.slot(); }
  // The tuple token bound to this binding's cancellation slot.
  auto Token() { return asio::bind_cancellation_slot(Slot(), kUseTuple); }

 private:
  context::Context ctx_;
  asio::cancellation_signal signal_;
  context::Registration registration_;  // last: reset first, on the executor
};

// Runs one operation under `ctx`: `start(token)` must start it with the given
// token and return its awaitable. When ctx has already ended, the operation
// is not started and the result carries operation_aborted.
template <class Start>
auto Await(const context::Context& ctx, Start start)
    -> asio::awaitable<typename std::invoke_result_t<Start, decltype(std::declval<ContextBinding&>().Token())>::value_type> {
  using Result = typename std::invoke_result_t<Start, decltype(std::declval<ContextBinding&>().Token())>::value_type;
  if (ctx.IsDone()) {
    Result aborted{};
    std::get<0>(aborted) = asio::error::operation_aborted;
    co_return aborted;
  }
  ContextBinding binding(ctx, co_await asio::this_coro::executor);
  co_return co_await start(binding.Token());
}

}  // namespace tovik::framework::async
