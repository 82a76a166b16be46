#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <future>

#include "framework/async/context_await.hpp"
#include "framework/async/runtime.hpp"
#include "tests/support/coro.hpp"

namespace tovik::framework::async {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

TEST(AsyncTest, PendingTimerAndSocketReadEndWithContext) {
  asio::io_context io;
  auto [ctx, cancel] = context::WithCancel({});
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(io), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);

  boost::system::error_code timer_ec, read_ec;
  bool done_returned = false;
  // Coroutine lambdas keep their captures in the lambda object: keep the
  // objects alive until the tasks end.
  auto wait_timer = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(io, 1h);
    std::tie(timer_ec) = co_await Await(ctx, [&](auto token) { return timer.async_wait(token); });
  };
  auto read_socket = [&]() -> asio::awaitable<void> {
    char buf[16];
    auto [ec, n] = co_await Await(ctx, [&](auto token) { return server.async_read_some(asio::buffer(buf), token); });
    read_ec = ec;
  };
  auto wait_done = [&]() -> asio::awaitable<void> { done_returned = !co_await Done(ctx); };
  auto cancel_all = [&]() -> asio::awaitable<void> {
    cancel();  // from inside a task, after the others are waiting
    co_return;
  };
  test::RunCoro(io, [&]() -> asio::awaitable<void> {
    TaskGroup group;
    auto ex = co_await asio::this_coro::executor;
    group.Spawn(ex, wait_timer());
    group.Spawn(ex, read_socket());
    group.Spawn(ex, wait_done());
    group.Spawn(ex, cancel_all());
    co_await group.Wait();
  });
  EXPECT_EQ(timer_ec, asio::error::operation_aborted);
  EXPECT_EQ(read_ec, asio::error::operation_aborted);
  EXPECT_TRUE(done_returned);

  // Already ended: the operation does not start.
  auto [ec2] = test::RunCoro(io, [&]() -> asio::awaitable<std::tuple<boost::system::error_code>> {
    asio::steady_timer timer(io, 1h);
    co_return co_await Await(ctx, [&](auto token) { return timer.async_wait(token); });
  });
  EXPECT_EQ(ec2, asio::error::operation_aborted);
}

TEST(AsyncTest, DeadlineCancelsOperationOnWorker) {
  Runtime rt(2);
  std::promise<boost::system::error_code> result;
  TaskGroup group;
  auto [ctx, cancel] = context::WithTimeout({}, 10ms);
  auto ex = rt.NextExecutor();
  auto task = [&, ex]() -> asio::awaitable<void> {
    asio::steady_timer timer(ex, 1h);
    auto [ec] = co_await Await(ctx, [&](auto token) { return timer.async_wait(token); });
    result.set_value(ec);
  };
  group.Spawn(ex, task());
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), asio::error::operation_aborted);
  EXPECT_TRUE(Is(ctx.Err(), context::DeadlineExceeded()));
}

TEST(AsyncTest, GroupCancelReachesTasksOnOtherWorkersAndWaitReturns) {
  Runtime rt(2);
  auto [parent, cancel_parent] = context::WithCancel({});
  TaskGroup group(parent);
  std::atomic<int> ended{0};
  auto sleep = [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    asio::steady_timer timer(ex, 1h);
    co_await timer.async_wait(kUseTuple);  // plain coroutine cancellation
    ended++;
  };
  for (int i = 0; i < 4; ++i) {
    auto ex = rt.NextExecutor();
    group.Spawn(ex, sleep(ex));
  }
  EXPECT_EQ(group.Size(), 4u);
  EXPECT_FALSE(group.Ctx().Err());
  group.Cancel();
  EXPECT_TRUE(group.Ctx().Err());
  EXPECT_FALSE(parent.Err());
  test::RunCoro([&]() -> asio::awaitable<void> { co_await group.Wait(); });
  EXPECT_EQ(ended.load(), 4);
  EXPECT_EQ(group.Size(), 0u);
}

TEST(AsyncTest, CancelledTaskCanStillAwaitWhileCleaningUp) {
  // After a group cancel, the task's next co_awaits (clean-up, waiting for an
  // inner group) run normally instead of throwing and ending the process.
  asio::io_context io;
  bool cleaned_up = false;
  auto task = [&](TaskGroup& inner) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer long_wait(ex, 1h);
    co_await long_wait.async_wait(kUseTuple);  // ends with operation_aborted
    asio::steady_timer short_wait(ex, 1ms);
    auto [ec] = co_await short_wait.async_wait(kUseTuple);
    co_await Done(inner.Ctx());
    inner.Cancel();
    co_await inner.Wait();
    cleaned_up = !ec;
  };
  auto sleeper = [](asio::any_io_executor ex) -> asio::awaitable<void> {
    asio::steady_timer t(ex, 1h);
    co_await t.async_wait(kUseTuple);
  };
  test::RunCoro(io, [&]() -> asio::awaitable<void> {
    TaskGroup group;
    TaskGroup inner(group.Ctx());
    auto ex = co_await asio::this_coro::executor;
    inner.Spawn(ex, sleeper(ex));
    group.Spawn(ex, task(inner));
    asio::steady_timer tick(ex, 1ms);
    co_await tick.async_wait(kUseTuple);
    group.Cancel();
    co_await group.Wait();
  });
  EXPECT_TRUE(cleaned_up);
}

TEST(AsyncTest, WaitOutlastsTheWaitersOwnCancellation) {
  // A waiter that is itself cancelled still returns only once its tasks ended.
  asio::io_context io;
  int running = 0;
  bool inner_wait_saw_running = false;
  auto child = [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ++running;
    asio::steady_timer t(ex, 20ms);  // ignores cancellation: plain completion
    co_await t.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), kUseTuple));
    --running;
  };
  auto owner = [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    TaskGroup inner;
    inner.Spawn(ex, child(ex));
    co_await inner.Wait();
    inner_wait_saw_running = running != 0;
  };
  test::RunCoro(io, [&]() -> asio::awaitable<void> {
    TaskGroup outer;
    auto ex = co_await asio::this_coro::executor;
    outer.Spawn(ex, owner(ex));
    asio::steady_timer tick(ex, 1ms);
    co_await tick.async_wait(kUseTuple);
    outer.Cancel();
    co_await outer.Wait();
  });
  EXPECT_FALSE(inner_wait_saw_running);
  EXPECT_EQ(running, 0);
}

}  // namespace
}  // namespace tovik::framework::async
