#include <gtest/gtest.h>

#include <sched.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>

#include "framework/async/context_await.hpp"
#include "framework/async/runtime.hpp"
#include "framework/async/start_inline.hpp"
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
    LocalTaskGroup group;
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

// As many workers as CPUs the process may use, not as the machine has.
TEST(AsyncTest, RuntimeStartsOneWorkerPerCpuOfTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  std::size_t workers = 0;
  {
    Runtime rt;
    workers = rt.Size();
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
  EXPECT_EQ(workers, 1u);
  Runtime all;
  EXPECT_EQ(all.Size(), static_cast<std::size_t>(CPU_COUNT(&saved)));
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

// Both groups keep the same promises to their tasks and waiters.
template <class Group>
class GroupTest : public ::testing::Test {};
using GroupTypes = ::testing::Types<TaskGroup, LocalTaskGroup>;
TYPED_TEST_SUITE(GroupTest, GroupTypes);

TYPED_TEST(GroupTest, CancelledTaskCanStillAwaitWhileCleaningUp) {
  // After a group cancel, the task's next co_awaits (clean-up, waiting for an
  // inner group) run normally instead of throwing and ending the process.
  asio::io_context io;
  bool cleaned_up = false;
  auto task = [&](TypeParam& inner) -> asio::awaitable<void> {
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
    TypeParam group;
    TypeParam inner(group.Ctx());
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

TYPED_TEST(GroupTest, WaitOutlastsTheWaitersOwnCancellation) {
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
    TypeParam inner;
    inner.Spawn(ex, child(ex));
    co_await inner.Wait();
    inner_wait_saw_running = running != 0;
  };
  test::RunCoro(io, [&]() -> asio::awaitable<void> {
    TypeParam outer;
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

TEST(AsyncTest, LocalGroupCancelEndsTasksAndWaitReturns) {
  asio::io_context io;
  int ended = 0;
  bool late_saw_cancel = false;
  auto sleep = [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    asio::steady_timer timer(ex, 1h);
    co_await timer.async_wait(kUseTuple);
    ended++;
  };
  auto late = [&](asio::any_io_executor ex, context::Context ctx) -> asio::awaitable<void> {
    asio::steady_timer timer(ex, 1h);
    auto [ec] = co_await timer.async_wait(kUseTuple);
    late_saw_cancel = ec == asio::error::operation_aborted && ctx.IsDone();
  };
  auto [parent, cancel_parent] = context::WithCancel({});
  test::RunCoro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    LocalTaskGroup group(parent);
    for (int i = 0; i < 3; ++i) group.Spawn(ex, sleep(ex));
    EXPECT_EQ(group.Size(), 3u);
    group.Cancel();
    EXPECT_TRUE(group.Ctx().IsDone());
    EXPECT_FALSE(parent.IsDone());
    group.Spawn(ex, late(ex, group.Ctx()));  // after the cancel: cancelled at once
    co_await group.Wait();
    EXPECT_EQ(group.Size(), 0u);
    co_await group.Wait();  // nothing left: at once
  });
  EXPECT_EQ(ended, 3);
  EXPECT_TRUE(late_saw_cancel);
}

TEST(AsyncTest, LocalGroupDestroyedWithRunningTasksCancelsThem) {
  asio::io_context io;
  bool ended = false;
  auto sleep = [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    asio::steady_timer timer(ex, 1h);
    co_await timer.async_wait(kUseTuple);
    ended = true;
  };
  {
    LocalTaskGroup group;
    group.Spawn(io.get_executor(), sleep(io.get_executor()));
    io.poll();
  }
  test::RunUntil(io, ended, 10s);
}

// A loop that goes away with a task still pending destroys the task uncalled:
// the group must count it as ended (and free its state), whichever of the
// two goes first. The sanitizer build reports the state if it leaks.
TEST(AsyncTest, LocalGroupTaskEndsWhenItsLoopGoesAwayFirst) {
  auto sleep = [](asio::any_io_executor ex) -> asio::awaitable<void> {
    asio::steady_timer timer(ex, 1h);
    co_await timer.async_wait(kUseTuple);
  };
  for (bool group_first : {false, true}) {
    SCOPED_TRACE(group_first ? "group goes first" : "loop goes first");
    std::optional<LocalTaskGroup> group(std::in_place);
    {
      asio::io_context io;
      group->Spawn(io.get_executor(), sleep(io.get_executor()));
      group->Spawn(io.get_executor(), sleep(io.get_executor()));
      io.poll();
      ASSERT_EQ(group->Size(), 2u);
      if (group_first) group.reset();
    }
    if (group) {
      EXPECT_EQ(group->Size(), 0u);
    }
  }
}

TEST(AsyncDeathTest, ExceptionEscapingALocalTaskAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto boom = []() -> asio::awaitable<void> {
    co_await asio::this_coro::executor;
    throw std::runtime_error("task broke");
  };
  EXPECT_DEATH(
      {
        asio::io_context io;
        LocalTaskGroup group;
        group.Spawn(io.get_executor(), boom());
        io.run();
      },
      "panic: uncaught exception in task: task broke");
}

// A task started in place runs at once, up to its first suspension, and a
// task that never suspends has ended when StartInline returns, with nothing
// queued on the executor for it (co_spawn would post once more).
TEST(AsyncTest, StartInlineRunsTheTaskInPlaceAndQueuesNothing) {
  asio::io_context io;
  int step = 0;
  auto run = [&](bool suspend) -> InlineTask {
    try {
      ++step;
      if (suspend) {
        asio::steady_timer timer(io, 0s);
        co_await timer.async_wait(kUseTuple);
      }
      ++step;
    } catch (...) {
      AbortOnException(std::current_exception());
    }
  };
  asio::post(io, [&] {
    StartInline(io.get_executor(), run(false));
    EXPECT_EQ(step, 2);
  });
  EXPECT_EQ(io.run(), 1u);  // the posted call alone

  step = 0;
  io.restart();
  asio::post(io, [&] {
    StartInline(io.get_executor(), run(true));
    EXPECT_EQ(step, 1);
  });
  io.run();
  EXPECT_EQ(step, 2);
}

std::size_t ThreadsInProcess() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(AsyncTest, DeadlineFiresOnTheCallersWorkerWithNoOtherThread) {
  // Counted from before the runtime, after one thread has come and gone:
  // ThreadSanitizer starts a helper thread of its own at the first creation.
  std::thread([] {}).join();
  const std::size_t before = ThreadsInProcess();
  Runtime rt(2);
  EXPECT_EQ(ThreadsInProcess(), before + 2);  // the two workers
  struct Seen {
    std::thread::id worker, fired_on;
    bool aborted = false;
  };
  std::promise<Seen> seen;
  auto task = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Seen s;
    s.worker = std::this_thread::get_id();
    // Long enough that the wait below surely starts before the deadline, even
    // under sanitizers on a loaded machine: a deadline already past when Await
    // starts is reported at once, before the timer's handler ends the context.
    auto [ctx, cancel] = context::WithTimeout({}, ex, 200ms);
    auto reg = ctx.OnDone([&] { s.fired_on = std::this_thread::get_id(); });
    asio::steady_timer timer(ex, 1h);
    auto [ec] = co_await Await(ctx, [&](auto token) { return timer.async_wait(token); });
    s.aborted = ec == asio::error::operation_aborted && Is(ctx.Err(), context::DeadlineExceeded());
    seen.set_value(s);
  };
  TaskGroup group;
  group.Spawn(rt.Executor(1), task());
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  const Seen s = future.get();
  EXPECT_TRUE(s.aborted);
  EXPECT_EQ(s.fired_on, s.worker);
  EXPECT_EQ(ThreadsInProcess(), before + 2);
}

TEST(AsyncTest, RunBlockingWaitsForTheTaskOrCancelsItAtTheDeadline) {
  Runtime rt(1);
  auto fails = []() -> asio::awaitable<Err> { co_return errors::Plain("stop failed"); };
  EXPECT_EQ(RunBlocking(rt.Executor(0), fails()).Text(), "stop failed");
  bool ran_on_worker = false;
  auto plain = [&]() -> asio::awaitable<void> {
    ran_on_worker = Runtime::OnWorker();
    co_return;
  };
  EXPECT_FALSE(RunBlocking(rt.Executor(0), plain()));
  EXPECT_TRUE(ran_on_worker);

  bool cleaned_up = false;
  auto stuck = [&]() -> asio::awaitable<Err> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    auto [ec] = co_await timer.async_wait(kUseTuple);
    cleaned_up = ec == asio::error::operation_aborted;
    co_return errors::Plain("interrupted");
  };
  Err err = RunBlocking(rt.Executor(0), stuck(), context::Clock::now() + 20ms);
  EXPECT_TRUE(Is(err, context::DeadlineExceeded()));
  EXPECT_NE(err.Text().find("interrupted"), std::string::npos) << err.Text();
  EXPECT_TRUE(cleaned_up);  // returned only once the task had
}

TEST(AsyncDeathTest, RunBlockingOnAWorkerAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime rt(1);
        auto inner = []() -> asio::awaitable<void> { co_return; };
        auto outer = [&]() -> asio::awaitable<void> {
          RunBlocking(rt.Executor(0), inner());
          co_return;
        };
        RunBlocking(rt.Executor(0), outer());
      },
      "RunBlocking called on a runtime worker");
}

TEST(AsyncTest, RuntimeCloseWaitsForIdleWorkersThenStopsTheRest) {
  {
    Runtime rt(2);
    EXPECT_EQ(rt.Executor(3), rt.Executor(1));  // slot i on worker i mod N
    auto [ctx, cancel] = context::WithTimeout({}, 10s);
    EXPECT_FALSE(rt.Close(ctx));
  }
  Runtime rt(2);
  asio::steady_timer forgotten(rt.Worker(0), 1h);
  forgotten.async_wait([](boost::system::error_code) {});
  auto [ctx, cancel] = context::WithTimeout({}, 20ms);
  EXPECT_EQ(rt.Close(ctx).Text(), "runtime: workers were stopped with work left");
}

}  // namespace
}  // namespace tovik::framework::async
