/*
 * Turns the end of a context into an Asio cancellation, of a timer one coroutine waits on or of a
 * signal that bound operations share.
 */
#include "framework/async/context_await.hpp"

#include <boost/asio/steady_timer.hpp>

namespace tovik::framework::async {

asio::awaitable<boost::system::error_code> Done(const context::Context& ctx) {
  if (ctx.IsDone()) co_return boost::system::error_code();
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, asio::steady_timer::time_point::max());
  // Runs on ex, and the registration is reset on ex before the timer goes.
  context::Registration reg = ctx.OnDone(ex, [&timer] { timer.cancel(); });
  // A context end and the coroutine's own cancellation both finish this wait with
  // operation_aborted, so its result is dropped and ctx decides; when both happened, ctx wins.
  co_await timer.async_wait(kUseTuple);
  if (ctx.IsDone()) co_return boost::system::error_code();
  co_return asio::error::operation_aborted;
}

// The callback captures this, so it relies on the binding never moving.
ContextBinding::ContextBinding(const context::Context& ctx, const asio::any_io_executor& ex)
    : ctx_(ctx), registration_(ctx_.OnDone(ex, [this] { signal_.emit(asio::cancellation_type::terminal); })) {}

}  // namespace tovik::framework::async
