/*
 * Checks the caching tokener with a scripted token source, a ticker that fires on demand and a
 * clock that moves only when a test sets it. Fixture wires the three into one cache; a test fills
 * the script, runs coroutines through test::RunCoro, then compares tokens, call counts and the
 * recorded ticker resets. Because time and ticks are under the test's control, refresh instants
 * and retry waits can be compared exactly. The final test uses the default options, the steady
 * ticker and a runtime with two workers instead.
 */
#include "sdk/auth/cached_tokener.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

#include "framework/async/context_await.hpp"
#include "framework/async/runtime.hpp"
#include "tests/support/coro.hpp"

namespace tovik::sdk::auth {
namespace {

namespace asio = boost::asio;
namespace async = framework::async;
namespace context = framework::context;
namespace errors = framework::errors;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Start of the fixture's clock. Since that clock stands still between assignments, expected
// instants are plain sums such as kT0 + 90s.
const Instant kT0 = std::chrono::sys_days(std::chrono::year(2030) / 1 / 1);

// Each round posts to the current executor and resumes from its queue, so work queued earlier gets
// its turn first.
asio::awaitable<void> Yield(int n = 1) {
  for (int i = 0; i < n; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Hands out the scripted results in order; yields once per call so that
// other callers can arrive meanwhile.
class ScriptedSource final : public BearerTokener {
 public:
  std::deque<Result<BearerToken>> script;
  int calls = 0;
  int handled = 0;
  int yields = 3;  // turns of the loop each call takes

  asio::awaitable<Result<BearerToken>> GetBearerToken(const context::Context&) override {
    ++calls;
    co_await Yield(yields);
    // An exhausted script gives an error, not a hang or a crash, so a fetch too many shows up in
    // the result as well as in `calls`.
    if (script.empty()) co_return std::unexpected(errors::Plain("script ended"));
    Result<BearerToken> r = script.front();
    script.pop_front();
    co_return r;
  }
  // Returns the error it was given, so a test can tell that the cache passed on the source's
  // answer.
  asio::awaitable<Err> HandleError(const context::Context&, const BearerToken&, const Err& err) override {
    ++handled;
    co_return err;
  }
};

// A ticker fired by the test; remembers every reset.
class FakeTicker final : public Ticker {
 public:
  std::vector<nanoseconds> resets;
  int stops = 0;
  int waits = 0;  // Wait calls so far

  void Reset(nanoseconds d) override { resets.push_back(d); }
  void Stop() override { ++stops; }
  asio::awaitable<bool> Wait(const context::Context& ctx) override {
    ++waits;
    // The timer never expires by itself: the wait ends only when Fire cancels it or `ctx` ends.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    timer_ = &timer;
    (void)co_await async::Await(ctx, [&](auto token) { return timer.async_wait(token); });
    // The timer lives in this coroutine's frame, so the pointer is cleared before the frame goes
    // away; Fire would otherwise cancel a dead timer.
    timer_ = nullptr;
    // Both endings look alike to the timer, so the context decides: true for a tick, false for a
    // shutdown.
    co_return !ctx.IsDone();
  }
  // Fires once and lets the loop handle it and wait again.
  asio::awaitable<void> Fire() {
    const int before = waits;
    if (timer_ != nullptr) timer_->cancel();
    // A further Wait call proves that the tick was fully handled, including any fetch with its own
    // yields. The limit of 100 turns makes a stuck refresh loop fail the test, not hang it.
    for (int i = 0; i < 100 && waits == before; ++i) co_await Yield();
    EXPECT_GT(waits, before) << "the refresh loop did not come back";
  }

 private:
  asio::steady_timer* timer_ = nullptr;
};

// The clock lambda captures `this`, so a Fixture must stay where it was built: a copy or a moved
// one would leave its cache reading the old object's `now`.
struct Fixture {
  std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
  FakeTicker* ticker = nullptr;
  Instant now = kT0;
  std::shared_ptr<CachedServiceTokener> cache;

  Fixture() {
    auto t = std::make_unique<FakeTicker>();
    // Taken before the unique_ptr is moved into the options; the fixture keeps only this
    // non-owning pointer to inspect and fire the ticker.
    ticker = t.get();
    cache = std::make_shared<CachedServiceTokener>(
        source, CacheOptions{.Now = [this] { return now; }, .Ticker = std::move(t)});
  }
};

// Without `valid` the token has no expiry. Otherwise it counts from `from`: 10s from kT0 - 60s
// gives kT0 - 50s, already past on the fixture's clock.
BearerToken Tok(std::string text, std::optional<nanoseconds> valid = std::nullopt, Instant from = kT0) {
  BearerToken t{.Token = std::move(text)};
  if (valid) t.ExpiresAt = from + std::chrono::duration_cast<Instant::duration>(*valid);
  return t;
}

// Three callers overlap during one slow fetch and must all get its outcome, whether a token or an
// error.
TEST(CachedTokenerTest, ConcurrentCallersShareOneFetch) {
  for (bool fails : {false, true}) {
    Fixture f;
    if (fails) {
      f.source->script.push_back(std::unexpected(errors::Plain("metadata down")));
    } else {
      f.source->script.push_back(Tok("A"));
    }
    test::RunCoro([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      async::LocalTaskGroup group;
      // Sized up front because the spawned calls write through references to the elements; growing
      // the vector later would invalidate them.
      std::vector<Result<BearerToken>> got(3);
      // The lambda captures nothing and takes the cache as a parameter: parameters are kept in the
      // coroutine frame, captures only in the lambda object.
      auto call = [](std::shared_ptr<CachedServiceTokener> c, Result<BearerToken>& out) -> asio::awaitable<void> {
        out = co_await c->GetBearerToken(context::Background());
      };
      for (auto& out : got) group.Spawn(ex, call(f.cache, out));
      co_await group.Wait();
      EXPECT_EQ(f.source->calls, 1);
      for (auto& r : got) {
        if (fails) {
          // A success here yields an empty text and fails the comparison, where calling error() on
          // it would be undefined.
          EXPECT_EQ(r ? "" : r.error().Text(), "metadata down");
        } else {
          EXPECT_EQ(r ? r->Token : "", "A");
        }
      }
      // A failed fetch stored nothing: the next caller asks again.
      (void)co_await f.cache->GetBearerToken(context::Background());
      // In the failing round the script is empty by now, so the second call ends in \"script
      // ended\"; only the count matters.
      EXPECT_EQ(f.source->calls, fails ? 2 : 1);
    });
  }
}

// Follows one token through an early tick, three failures, its own expiry and a replacement, with
// Run active throughout.
TEST(CachedTokenerTest, RefreshAtNinetyPercentKeepsTheTokenThroughFailures) {
  Fixture f;
  f.source->script = {Tok("A", 100s), std::unexpected(errors::Plain("e1")), std::unexpected(errors::Plain("e2")),
                      std::unexpected(errors::Plain("e3")), Tok("B", 50s, kT0 + 150s)};
  test::RunCoro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    async::LocalTaskGroup group;
    Err run_err;
    auto run = [](std::shared_ptr<CachedServiceTokener> c, context::Context ctx, Err& out) -> asio::awaitable<void> {
      out = co_await c->Run(ctx);
    };
    group.Spawn(ex, run(f.cache, group.Ctx(), run_err));
    // Gives the spawned Run a turn before the first token is fetched.
    co_await Yield();

    auto a = co_await f.cache->GetBearerToken(context::Background());
    EXPECT_EQ(a->Token, "A");
    // 90 % of A's 100 s lifetime.
    EXPECT_EQ(f.cache->RefreshAtForTest(), kT0 + 90s);
    EXPECT_EQ(f.ticker->resets, (std::vector<nanoseconds>{90s}));

    f.now = kT0 + 50s;  // an early tick only re-arms for the time left
    co_await f.ticker->Fire();
    EXPECT_EQ(f.ticker->resets.back(), 40s);
    EXPECT_EQ(f.source->calls, 1);

    f.now = kT0 + 90s;  // three failed refreshes: capped geometric waits
    // The clock stays at 90 s while each tick makes one failed fetch: calls go from 1 to 4, and
    // the waits grow by half each time, 1 s, 1.5 s, 2.25 s.
    for (int i = 0; i < 3; ++i) co_await f.ticker->Fire();
    EXPECT_EQ(f.source->calls, 4);
    EXPECT_EQ(f.ticker->resets, (std::vector<nanoseconds>{90s, 40s, 1s, 1500ms, 2250ms}));

    // A ended at kT0 + 100s. The unchanged call count shows that the caller got the stored token
    // without a fetch of its own.
    f.now = kT0 + 150s;  // expired, still handed out
    EXPECT_EQ((co_await f.cache->GetBearerToken(context::Background()))->Token, "A");
    EXPECT_EQ(f.source->calls, 4);

    co_await f.ticker->Fire();  // success: B, refresh at 90 % of its 50 s
    EXPECT_EQ((co_await f.cache->GetBearerToken(context::Background()))->Token, "B");
    EXPECT_EQ(f.ticker->resets.back(), 45s);
    // B was fetched at 150 s and lasts until 200 s, so its refresh falls at 150 + 45 = 195 s.
    EXPECT_EQ(f.cache->RefreshAtForTest(), kT0 + 195s);

    group.Cancel();
    // Run writes to `run_err` in this frame, so the group must finish before the value is read or
    // the frame ends.
    co_await group.Wait();
    EXPECT_EQ(run_err, context::Canceled());
  });
}

// The wait is 1 s × 1.5^n, capped at 60 s: n = 10 gives about 57.7 s, n = 11 would give 86.5 s.
// For n = 1000 the uncapped value is far beyond 64-bit nanoseconds, so the cap must hold there
// too.
TEST(CachedTokenerTest, RetryDelays) {
  auto cache = std::make_shared<CachedServiceTokener>(std::make_shared<ScriptedSource>(), CacheOptions{});
  EXPECT_EQ(cache->RetryDelay(0), 1s);
  EXPECT_EQ(cache->RetryDelay(1), 1500ms);
  EXPECT_EQ(cache->RetryDelay(2), 2250ms);
  EXPECT_LT(cache->RetryDelay(10), 60s);
  EXPECT_EQ(cache->RetryDelay(11), 60s);
  EXPECT_EQ(cache->RetryDelay(1000), 60s);
  auto constant = NewCachedServiceTokener(framework::logging::Default(), std::make_shared<ScriptedSource>(), 2s, 60s,
                                          0.9, 0);
  // Growth by half would give about 15.2 s here; with these arguments the wait stays at its
  // initial 2 s.
  EXPECT_EQ(constant->RetryDelay(5), 2s);
}

// A token with no expiry and one already expired both leave the ticker untouched, so neither can
// set off a run of immediate refreshes.
TEST(CachedTokenerTest, TokensWithoutAPlannedRefresh) {
  for (auto token : {Tok("no-expiry"), Tok("expired", 10s, kT0 - 60s)}) {
    Fixture f;
    f.source->script = {token};
    auto got = test::RunCoro([&]() -> asio::awaitable<Result<BearerToken>> {
      co_return co_await f.cache->GetBearerToken(context::Background());
    });
    EXPECT_EQ(got->Token, token.Token);  // handed out all the same
    EXPECT_EQ(f.cache->RefreshAtForTest(), std::nullopt);
    EXPECT_TRUE(f.ticker->resets.empty());
  }
}

TEST(CachedTokenerTest, HandleErrorDropsOnlyTheRejectedToken) {
  Fixture f;
  f.source->script = {Tok("A", 100s), Tok("B", 100s)};
  test::RunCoro([&]() -> asio::awaitable<void> {
    const context::Context ctx;
    (void)co_await f.cache->GetBearerToken(ctx);
    const Err rejected = errors::Plain("rejected");
    // `a` carries no expiry while the cached A has one, so the match expected below cannot depend
    // on equal expiries.
    const BearerToken a = Tok("A"), other = Tok("other");  // named: g++ 12 and temporaries in co_await

    EXPECT_FALSE(co_await f.cache->HandleError(ctx, a, Err{}));  // no error: nothing at all
    EXPECT_EQ(f.source->handled, 0);

    EXPECT_EQ(co_await f.cache->HandleError(ctx, other, rejected), rejected);  // the source's answer
    EXPECT_EQ(f.source->handled, 1);
    EXPECT_EQ(f.ticker->stops, 0);
    // Rejecting a token that is not the cached one leaves A in place and its refresh armed.
    EXPECT_EQ((co_await f.cache->GetBearerToken(ctx))->Token, "A");

    (void)co_await f.cache->HandleError(ctx, a, rejected);
    EXPECT_EQ(f.ticker->stops, 1);
    // Dropping A also cancels its planned refresh; the next caller then fetches B, the second call
    // to the source.
    EXPECT_EQ(f.cache->RefreshAtForTest(), std::nullopt);
    EXPECT_EQ((co_await f.cache->GetBearerToken(ctx))->Token, "B");
    EXPECT_EQ(f.source->calls, 2);
  });
}

// Cancelling one caller must end only that caller's wait, not the fetch that another one is
// sharing.
TEST(CachedTokenerTest, WaiterLeavesWhenItsContextEnds) {
  Fixture f;
  f.source->script = {Tok("A")};
  f.source->yields = 50;  // still fetching when the waiter leaves
  test::RunCoro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    async::LocalTaskGroup group;
    Result<BearerToken> leader, waiter;
    auto [wctx, cancel] = context::WithCancel(context::Background());
    auto call = [](std::shared_ptr<CachedServiceTokener> c, context::Context ctx,
                   Result<BearerToken>& out) -> asio::awaitable<void> { out = co_await c->GetBearerToken(ctx); };
    // The leader is spawned first, with a context that never ends, so the cancelled call is the
    // one that joins a fetch already under way.
    group.Spawn(ex, call(f.cache, context::Background(), leader));
    group.Spawn(ex, call(f.cache, wctx, waiter));
    co_await Yield();
    cancel();
    co_await group.Wait();
    EXPECT_EQ(leader->Token, "A");
    EXPECT_EQ(waiter ? Err{} : waiter.error(), context::Canceled());
  });
}

TEST(CachedTokenerTest, SteadyTickerFiresAndShutdownEndsAWaitingRefresh) {
  async::Runtime rt(2);
  auto source = std::make_shared<ScriptedSource>();
  // The default options do not use the fixture's clock, so the lifetime starts at the real present
  // time.
  source->script = {Tok("A", 1h, WallClock::now())};
  auto cache = std::make_shared<CachedServiceTokener>(source, CacheOptions{});
  async::TaskGroup refresh;
  Err run_err;
  bool returned = false;
  auto run = [](std::shared_ptr<CachedServiceTokener> c, context::Context ctx, Err& out,
                bool& done) -> asio::awaitable<void> {
    out = co_await c->Run(ctx);
    done = true;
  };
  // Run sits on worker 0 while the token is fetched on worker 1, so the refresh has to be armed
  // across threads.
  refresh.Spawn(rt.Executor(0), run(cache, refresh.Ctx(), run_err, returned));
  // The token is fetched from another worker; the refresh waits 54 minutes.
  EXPECT_FALSE(async::RunBlocking(rt.Executor(1), [](auto c) -> asio::awaitable<Err> {
    auto t = co_await c->GetBearerToken(context::Background());
    co_return t ? Err{} : t.error();
  }(cache)));
  refresh.Cancel();
  // Without a working cancel this would last for the 54 minutes; the 10 s deadline turns that into
  // a failure.
  EXPECT_FALSE(async::RunBlocking(rt.Executor(0), refresh.Wait(), std::chrono::steady_clock::now() + 10s));
  EXPECT_TRUE(returned);
  EXPECT_EQ(run_err, context::Canceled());

  // The steady ticker on its own: a 1 ms reset must make Wait return true under a context that
  // never ends.
  auto ticker = NewSteadyTicker();
  ticker->Reset(1ms);
  bool fired = false;
  EXPECT_FALSE(async::RunBlocking(rt.Executor(0), [](Ticker& t, bool& out) -> asio::awaitable<void> {
    out = co_await t.Wait(context::Background());
  }(*ticker, fired), std::chrono::steady_clock::now() + 10s));
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace tovik::sdk::auth
