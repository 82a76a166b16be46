#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "framework/context/context.hpp"

namespace tovik::framework::context {
namespace {

using namespace std::chrono_literals;

inline const Key<std::string> kName;
inline const Key<int> kNumber;

TEST(ContextTest, CancelReachesDescendantsNotAncestors) {
  auto [root, cancel_root] = WithCancel(Background());
  auto [mid, cancel_mid] = WithCancel(root);
  auto leaf = WithValue(mid, kNumber, 1);
  auto [deep, cancel_deep] = WithTimeout(leaf, 1h);

  cancel_mid();
  EXPECT_FALSE(root.Err());
  EXPECT_TRUE(Is(mid.Err(), Canceled()));
  EXPECT_TRUE(Is(leaf.Err(), Canceled()));
  EXPECT_TRUE(Is(deep.Err(), Canceled()));
  cancel_mid();  // idempotent
  EXPECT_FALSE(Background().Err());
}

TEST(ContextTest, DeadlinePassesWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Background(), 5ms);
  auto [child, cancel_child] = WithCancel(ctx);
  std::promise<void> fired;
  auto reg = child.OnDone([&] { fired.set_value(); });
  ASSERT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded()));
  EXPECT_TRUE(Is(child.Err(), DeadlineExceeded()));
  EXPECT_EQ(child.Deadline(), ctx.Deadline());

  // A later deadline under an earlier one keeps the earlier; a past one ends at once.
  auto [later, c2] = WithTimeout(ctx, 1h);
  EXPECT_EQ(later.Deadline(), ctx.Deadline());
  auto [past, c3] = WithDeadline(Background(), Clock::now() - 1s);
  EXPECT_TRUE(Is(past.Err(), DeadlineExceeded()));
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

TEST(ContextTest, CancelFromManyThreads) {
  auto [root, cancel_root] = WithCancel(Background());
  std::vector<std::pair<Context, CancelFunc>> children;
  for (int i = 0; i < 200; ++i) children.push_back(WithCancel(root));
  std::atomic<int> fired{0};
  std::vector<Registration> regs;
  for (auto& [c, f] : children) regs.push_back(c.OnDone([&] { fired++; }));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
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
