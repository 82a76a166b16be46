#include "framework/async/context_await.hpp"

#include <boost/asio/steady_timer.hpp>

namespace tovik::framework::async {

asio::awaitable<boost::system::error_code> Done(const context::Context& ctx) {
  if (ctx.IsDone()) co_return boost::system::error_code();
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  context::Registration reg = ctx.OnDone([ex, weak = std::weak_ptr<asio::steady_timer>(timer)] {
    asio::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  co_await timer->async_wait(kUseTuple);
  if (ctx.IsDone()) co_return boost::system::error_code();
  co_return asio::error::operation_aborted;
}

ContextBinding::ContextBinding(const context::Context& ctx, asio::any_io_executor ex)
    : ctx_(ctx), state_(std::make_shared<State>()) {
  state_->ex = std::move(ex);
  registration_ = ctx_.OnDone([state = state_] {
    asio::post(state->ex, [state] {
      if (state->live.load(std::memory_order_relaxed)) state->signal.emit(asio::cancellation_type::terminal);
    });
  });
}

ContextBinding::~ContextBinding() {
  state_->live.store(false, std::memory_order_relaxed);
  registration_.Reset();
}

}  // namespace tovik::framework::async
