#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <future>
#include <thread>
#include <vector>

#include "framework/context/context.hpp"
#include "tests/support/coro.hpp"

namespace tovik::framework::context {
namespace {

using namespace std::chrono_literals;

inline const Key<std::string> kName;
inline const Key<int> kNumber;

TEST(ContextTest, CancelReachesDescendantsNotAncestors) {
  auto [root, cancel_root] = WithCancel(Background());
  auto [mid, cancel_mid] = WithCancel(root);
  auto leaf = WithValue(mid, kNumber, 1);
  // The hour cannot pass during the test, so an error on deep can only have come down from mid
  // through the value context leaf.
  auto [deep, cancel_deep] = WithTimeout(leaf, 1h);

  cancel_mid();
  EXPECT_FALSE(root.Err());
  EXPECT_TRUE(Is(mid.Err(), Canceled()));
  EXPECT_TRUE(Is(leaf.Err(), Canceled()));
  EXPECT_TRUE(Is(deep.Err(), Canceled()));
  cancel_mid();  // idempotent
  EXPECT_FALSE(Background().Err());
}

TEST(ContextTest, DeadlineFiresOnTheGivenExecutor) {
  boost::asio::io_context io;
  auto [ctx, cancel] = WithTimeout(Background(), io.get_executor(), 5ms);
  auto [child, cancel_child] = WithCancel(ctx);
  bool fired = false;
  std::thread::id fired_on;
  // A plain callback runs inline on the thread that ends the context. Here that is the thread
  // running io, since the timer of ctx ends child too.
  auto reg = child.OnDone([&] {
    fired = true;
    fired_on = std::this_thread::get_id();
  });
  test::RunUntil(io, fired, 10s);
  EXPECT_EQ(fired_on, std::this_thread::get_id());  // the thread running io
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded()));
  EXPECT_TRUE(Is(child.Err(), DeadlineExceeded()));
  EXPECT_EQ(child.Deadline(), ctx.Deadline());

  // A later deadline under an earlier one keeps the earlier; a past one ends at once.
  auto [later, c2] = WithTimeout(ctx, io.get_executor(), 1h);
  EXPECT_EQ(later.Deadline(), ctx.Deadline());
  auto [past, c3] = WithDeadline(Background(), io.get_executor(), Clock::now() - 1s);
  EXPECT_TRUE(Is(past.Err(), DeadlineExceeded()));
}

TEST(ContextTest, DeadlineWithoutExecutorIsEnforcedByErrAndByWaiters) {
  // Err() notices a passed deadline by itself.
  auto [past, c1] = WithDeadline(Background(), Clock::now() - 1ms);
  EXPECT_TRUE(Is(past.Err(), DeadlineExceeded()));

  // A waiter arms the timer on its own executor, and the whole context ends.
  boost::asio::io_context io;
  auto [ctx, cancel] = WithTimeout(Background(), 5ms);
  auto [child, cancel_child] = WithCancel(ctx);
  int plain_calls = 0;
  // A plain callback arms no timer. The waiter on ctx below arms one, which ends ctx and through
  // it child, bringing plain_calls to 1.
  auto plain = child.OnDone([&] { ++plain_calls; });
  bool woke = false;
  auto waiter = ctx.OnDone(io.get_executor(), [&] { woke = true; });
  test::RunUntil(io, woke, 10s);
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded()));
  EXPECT_EQ(plain_calls, 1);

  // With an executor, an earlier deadline of the parent that nobody enforces
  // is enforced on it.
  auto [lazy, c2] = WithTimeout(Background(), 5ms);
  // The child asks for an hour but inherits 5 ms, so its timer must be set for the inherited time
  // or ended would stay false.
  auto [enforced, c3] = WithTimeout(lazy, io.get_executor(), 1h);
  EXPECT_EQ(enforced.Deadline(), lazy.Deadline());
  bool ended = false;
  auto reg = enforced.OnDone([&] { ended = true; });
  test::RunUntil(io, ended, 10s);
  EXPECT_TRUE(Is(enforced.Err(), DeadlineExceeded()));
}

TEST(ContextTest, EndedOrDroppedContextsLeaveNoTimerBehind) {
  // A pending timer would keep run() busy for an hour.
  boost::asio::io_context io;
  auto [cancelled, cancel] = WithTimeout(Background(), io.get_executor(), 1h);
  cancel();
  { auto dropped = WithTimeout(Background(), io.get_executor(), 1h); }
  auto [lazy, cancel_lazy] = WithTimeout(Background(), 1h);
  { auto reset = lazy.OnDone(io.get_executor(), [] {}); }
  const auto start = Clock::now();
  // run_for returns once io has no work left. One leftover hour-long timer would hold it for the
  // full 20 s and break the 10 s bound below.
  io.run_for(20s);
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(ContextTest, OnDoneWithExecutorRunsThereAndNotAfterReset) {
  boost::asio::io_context io;
  auto [ctx, cancel] = WithCancel(Background());
  std::thread::id ran_on;
  bool ran = false, withdrawn_ran = false;
  auto reg = ctx.OnDone(io.get_executor(), [&] {
    ran = true;
    ran_on = std::this_thread::get_id();
  });
  auto withdrawn = ctx.OnDone(io.get_executor(), [&] { withdrawn_ran = true; });
  // After the join the context has ended and both callbacks are posted, but io has not run, so ran
  // must still be false.
  std::thread([&, cancel = cancel] { cancel(); }).join();  // posted, not run by the cancelling thread
  EXPECT_FALSE(ran);
  withdrawn.Reset();  // on io's thread, before io runs the post
  test::RunUntil(io, ran, 10s);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(withdrawn_ran);

  bool late = false;  // already ended: posted all the same
  auto after = ctx.OnDone(io.get_executor(), [&] { late = true; });
  EXPECT_FALSE(late);
  test::RunUntil(io, late, 10s);
}

TEST(ContextTest, ValuesFoundThroughChain) {
  auto ctx = WithValue(Background(), kName, std::string("outer"));
  auto [child, cancel] = WithCancel(ctx);
  auto inner = WithValue(child, kNumber, 7);
  auto shadow = WithValue(inner, kName, std::string("inner"));
  ASSERT_NE(inner.Value(kName), nullptr);
  EXPECT_EQ(*inner.Value(kName), "outer");
  EXPECT_EQ(*inner.Value(kNumber), 7);
  EXPECT_EQ(*shadow.Value(kName), "inner");
  EXPECT_EQ(ctx.Value(kNumber), nullptr);
  EXPECT_EQ(*WithoutCancel(inner).Value(kNumber), 7);
  cancel();
  // cancel ended child and with it inner, yet a context detached from inner afterwards reports no
  // error.
  EXPECT_FALSE(WithoutCancel(inner).Err());
}

TEST(ContextTest, OnDoneRunsOnceAndUnregisters) {
  auto [ctx, cancel] = WithCancel(Background());
  int calls = 0, removed_calls = 0;
  auto reg = ctx.OnDone([&] { ++calls; });
  {
    auto gone = ctx.OnDone([&] { ++removed_calls; });
  }
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(removed_calls, 0);
  auto late = ctx.OnDone([&] { ++calls; });  // already ended: runs at once
  EXPECT_EQ(calls, 2);
}

// A connection's context holds a callback per live stream, and streams end
// in any order: withdrawn callbacks and ended children must never run, or
// take another's place, however registrations come and go.
TEST(ContextTest, RegistrationsComeAndGoInAnyOrder) {
  boost::asio::io_context io;
  auto [parent, cancel_parent] = WithCancel(Background());
  std::vector<int> calls(300, 0);
  std::vector<Registration> regs(calls.size());
  std::vector<bool> withdrawn(calls.size(), false);
  auto withdraw = [&](std::size_t i) {
    regs[i].Reset();
    withdrawn[i] = true;
  };
  std::vector<std::pair<Context, CancelFunc>> children;
  auto on = [&](std::size_t i) { return [&calls, i] { ++calls[i]; }; };
  for (std::size_t i = 0; i < 100; ++i) {
    regs[i] = i % 2 ? parent.OnDone(on(i)) : parent.OnDone(io.get_executor(), on(i));
    children.push_back(WithCancel(parent));
  }
  // Withdraw every third, newest and oldest first in turns, and end every
  // fourth child; then register more, reusing the freed places.
  for (std::size_t k = 0; k < 100; k += 3) withdraw(k % 2 ? 99 - k : k);
  for (std::size_t k = 0; k < children.size(); k += 4) children[k].second();
  for (std::size_t i = 100; i < calls.size(); ++i) {
    regs[i] = i % 2 ? parent.OnDone(on(i)) : parent.OnDone(io.get_executor(), on(i));
    if (i % 5 == 0) withdraw(i - 50);
  }
  cancel_parent();
  io.run();
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i], withdrawn[i] ? 0 : 1) << i;
  for (auto& [child, cancel] : children) EXPECT_TRUE(Is(child.Err(), Canceled()));
}

TEST(ContextTest, CancelFromManyThreads) {
  auto [root, cancel_root] = WithCancel(Background());
  std::vector<std::pair<Context, CancelFunc>> children;
  for (int i = 0; i < 200; ++i) children.push_back(WithCancel(root));
  std::atomic<int> fired{0};
  std::vector<Registration> regs;
  // Moved into regs to outlive the loop body; a dropped registration would withdraw its callback
  // and leave fired below 200.
  for (auto& [c, f] : children) regs.push_back(c.OnDone([&] { fired++; }));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Thread 1 ends children 1, 5, 9 up to 197, and each thread has 50. The first to finish
      // cancels root while others may still be ending children, so a child can be reached both
      // ways and its callback must still run once.
      for (std::size_t i = t; i < children.size(); i += 4) children[i].second();
      cancel_root();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fired.load(), 200);
  for (auto& [c, f] : children) EXPECT_TRUE(c.Err());
}

}  // namespace
}  // namespace tovik::framework::context
