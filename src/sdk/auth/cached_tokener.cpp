/*
 * Caches one token and renews it before it expires. GetBearerToken answers from the cache or goes
 * to Request, where the first caller leads a Flight and runs Fetch while later ones Join it. Fetch
 * stores the token, plans the refresh and arms the ticker, which wakes Run to send a background
 * Request down the same path. Fetch fills the cache before Request clears the flight, so after a
 * successful fetch a new caller finds the one or the other. HandleError empties the cache and
 * stops the ticker when the failed token is the stored one.
 */
#include "sdk/auth/cached_tokener.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "framework/async/context_await.hpp"

namespace tovik::sdk::auth {

namespace asio = boost::asio;
namespace async = framework::async;
namespace context = framework::context;
namespace errors = framework::errors;
namespace logging = framework::logging;
using std::chrono::nanoseconds;
using Steady = std::chrono::steady_clock;

namespace {

// now + d without overflow.
Steady::time_point SteadyAfter(nanoseconds d) {
  const auto now = Steady::now();
  // Comparing with the room left avoids the overflow that adding first could cause; a saturated
  // duration from Scale becomes a deadline that is never reached in practice.
  if (d >= Steady::time_point::max() - now) return Steady::time_point::max();
  return now + std::chrono::duration_cast<Steady::duration>(d);
}

// d × f truncated to whole nanoseconds, saturating.
nanoseconds Scale(nanoseconds d, double f) {
  const double v = static_cast<double>(d.count()) * f;
  // Written as a negated "less than" so that NaN saturates as well. The limit rounds up to 2^63 as
  // a double, so a value below it fits the cast.
  if (!(v < static_cast<double>(std::numeric_limits<std::int64_t>::max()))) return nanoseconds::max();
  if (v <= 0) return nanoseconds(0);
  return nanoseconds(static_cast<std::int64_t>(v));
}

// Keeps one deadline that Reset and Stop may change while a task sleeps on it. Each change raises
// generation_ and cancels the sleeping timer; Wait compares generations to tell a real tick from a
// changed setting.
class SteadyTicker final : public Ticker {
 public:
  void Reset(nanoseconds period) override {
    std::lock_guard lock(mu_);
    period_ = period.count() > 0 ? period : nanoseconds(1);
    at_ = SteadyAfter(period_);
    ++generation_;
    WakeLocked();
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    at_.reset();
    ++generation_;
    WakeLocked();
  }
  asio::awaitable<bool> Wait(const context::Context& ctx) override {
    auto ex = co_await asio::this_coro::executor;
    // Shared, because a cancel posted by WakeLocked may run after this Wait has returned.
    auto timer = std::make_shared<asio::steady_timer>(ex);
    async::ContextBinding bind(ctx, ex);
    for (;;) {
      std::uint64_t generation;
      {
        std::lock_guard lock(mu_);
        if (bind.Done()) break;
        generation = generation_;
        // A stopped ticker sleeps towards the far end of the clock until a Reset or the context
        // wakes it. The deadline, generation and timer are taken under one lock, so a Reset comes
        // either before and is read here, or after and finds the timer to cancel.
        timer->expires_at(at_ ? *at_ : Steady::time_point::max());
        waiting_ = timer;
        waiting_ex_ = ex;
      }
      auto [ec] = co_await timer->async_wait(bind.Token());
      std::lock_guard lock(mu_);
      waiting_.reset();
      if (bind.Done()) break;
      // The timer may expire just as Reset or Stop changes the setting; the generation check drops
      // that outdated tick and the loop reads the new deadline.
      if (!ec && generation == generation_ && at_) {
        // Counted from now and not from the old deadline, so a late tick does not cause a burst of
        // catch-up ticks.
        at_ = SteadyAfter(period_);  // periodic
        co_return true;
      }
    }
    co_return false;
  }

 private:
  // Makes the waiting task read the new setting: cancels its timer on its
  // executor.
  void WakeLocked() {
    // The timer is not made for use from several threads, so the cancel is posted instead of
    // called here. With nobody waiting, the next Wait reads the new setting itself.
    if (waiting_) asio::post(waiting_ex_, [t = waiting_] { t->cancel(); });
  }

  std::mutex mu_;
  std::optional<Steady::time_point> at_;  // guarded by mu_; none: stopped
  nanoseconds period_{0};                 // guarded by mu_
  std::uint64_t generation_ = 0;          // guarded by mu_
  std::shared_ptr<asio::steady_timer> waiting_;  // guarded by mu_
  asio::any_io_executor waiting_ex_;             // guarded by mu_
};

}  // namespace

std::unique_ptr<Ticker> NewSteadyTicker() { return std::make_unique<SteadyTicker>(); }

// One fetch in progress and the callers waiting for it.
struct CachedServiceTokener::Flight {
  struct Waiter {
    asio::any_io_executor ex;
    std::shared_ptr<asio::steady_timer> timer;
  };
  std::mutex mu;
  bool done = false;                  // guarded by mu
  Result<BearerToken> result;         // guarded by mu
  std::vector<Waiter> waiters;        // guarded by mu

  void Complete(Result<BearerToken> r) {
    std::vector<Waiter> wake;
    {
      std::lock_guard lock(mu);
      // The first result wins. This makes the "abandoned" completion in Request's Release do
      // nothing after a normal finish.
      if (done) return;
      done = true;
      result = std::move(r);
      wake.swap(waiters);
    }
    for (auto& w : wake) asio::post(w.ex, [t = w.timer] { t->cancel(); });
  }

  // Waits for the result on the caller's executor, or until ctx ends.
  asio::awaitable<Result<BearerToken>> Join(const context::Context& ctx) {
    auto ex = co_await asio::this_coro::executor;
    // Serves as an event: it never expires on its own, and cancelling it is the signal.
    auto timer = std::make_shared<asio::steady_timer>(ex, Steady::time_point::max());
    {
      // Testing `done` and joining the list under one lock rules out a missed wake-up: Complete
      // either has set the result already or will find this waiter.
      std::lock_guard lock(mu);
      if (done) co_return result;
      waiters.push_back({ex, timer});
    }
    // The wake-up is posted to this executor, so it cannot run before the
    // wait below has begun.
    (void)co_await async::Await(ctx, [&](auto token) { return timer->async_wait(token); });
    std::lock_guard lock(mu);
    // A finished result is preferred even when the context ended at the same moment.
    if (done) co_return result;
    Err err = ctx.Err();
    co_return std::unexpected(err ? err : context::Canceled());
  }
};

// Fills the gaps in the options, so now_ and ticker_ can be called later without a check.
// `lifetime` is taken as it is; at zero or below, Scale yields no delay and no refresh is planned.
CachedServiceTokener::CachedServiceTokener(BearerTokenerPtr source, CacheOptions options)
    : source_(std::move(source)),
      lifetime_(options.Lifetime),
      initial_retry_(options.InitialRetry.count() > 0 ? options.InitialRetry : std::chrono::seconds(1)),
      retry_multiplier_(options.RetryMultiplier > 0 ? options.RetryMultiplier : 1.5),
      max_retry_(options.MaxRetry.count() > 0 ? options.MaxRetry : std::chrono::seconds(60)),
      now_(options.Now ? std::move(options.Now) : NowFunc([] { return WallClock::now(); })),
      ticker_(options.Ticker ? std::move(options.Ticker) : NewSteadyTicker()),
      logger_(options.Logger ? *options.Logger : logging::Default()) {}

CachedServiceTokener::~CachedServiceTokener() = default;

std::shared_ptr<CachedServiceTokener> NewCachedServiceTokener(logging::Logger logger, BearerTokenerPtr source,
                                                              nanoseconds initial_retry, nanoseconds max_retry,
                                                              double lifetime, double retry_multiplier) {
  logger.Log(context::Context(), logging::kWarn,
             "you're using a deprecated service tokener, consider switching to NewCachedTokener with options for "
             "better retry behavior and easier maintenance. See the documentation for details.");
  // The multiplier is replaced here because the constructor would turn a non-positive one into
  // 1.5. At 1.0, RetryDelay returns the initial delay each time.
  return std::make_shared<CachedServiceTokener>(
      std::move(source), CacheOptions{.Lifetime = lifetime,
                                      .InitialRetry = initial_retry,
                                      .RetryMultiplier = retry_multiplier > 0 ? retry_multiplier : 1.0,
                                      .MaxRetry = max_retry,
                                      .Logger = std::move(logger)});
}

asio::awaitable<Result<BearerToken>> CachedServiceTokener::GetBearerToken(const context::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (cache_) co_return *cache_;
  }
  co_return co_await Request(ctx, false);
}

asio::awaitable<Result<BearerToken>> CachedServiceTokener::Request(const context::Context& ctx, bool background) {
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard lock(mu_);
    if (!flight_) {
      flight_ = std::make_shared<Flight>();
      leader = true;
    }
    flight = flight_;
  }
  // `background` counts only for the leader: when Run joins a fetch begun by a caller, a failure
  // does not raise retry_count_.
  if (!leader) co_return co_await flight->Join(ctx);
  // Whatever ends this task, the flight ends and its waiters wake.
  struct Release {
    CachedServiceTokener* self;
    std::shared_ptr<Flight> flight;
    ~Release() {
      {
        std::lock_guard lock(self->mu_);
        // On the normal path the slot is already cleared and another caller may have begun a new
        // flight, which must not be removed.
        if (self->flight_ == flight) self->flight_.reset();
      }
      flight->Complete(std::unexpected(errors::Plain("token fetch abandoned")));
    }
  } release{this, flight};
  Result<BearerToken> r = co_await Fetch(ctx, background);
  {
    std::lock_guard lock(mu_);
    // Cleared before the waiters wake, so a caller that asks again after an error starts a new
    // fetch instead of joining the finished one.
    flight_.reset();
  }
  flight->Complete(r);
  co_return r;
}

asio::awaitable<Result<BearerToken>> CachedServiceTokener::Fetch(const context::Context& ctx, bool background) {
  // Read before the request, so the time spent fetching counts against the lifetime. A token
  // expiring 10 h after this instant is planned for refresh at 9 h with a lifetime of 0.9.
  const Instant fetched_at = now_();
  Result<BearerToken> r = co_await source_->GetBearerToken(ctx);
  if (!r) {
    // A failure leaves the stored token and its plan alone. Only background failures are counted,
    // so failed callers do not lengthen Run's retry delay.
    if (background) {
      std::lock_guard lock(mu_);
      ++retry_count_;
    }
    co_return r;
  }
  nanoseconds delay{0};
  if (r->HasExpiry()) {
    if (r->ExpiresAt > fetched_at) {
      delay = Scale(std::chrono::duration_cast<nanoseconds>(r->ExpiresAt - fetched_at), lifetime_);
    } else {
      Log().Log(ctx, logging::kError, "received already expired token", logging::Time("expires_at", r->ExpiresAt));
    }
  }
  {
    // Token, plan and failure count change under one lock, so Run copies a matching set. A token
    // with no delay is stored too, but without a plan, and Run then ignores ticks.
    std::lock_guard lock(mu_);
    cache_ = *r;
    refresh_at_.reset();
    if (delay.count() > 0) refresh_at_ = fetched_at + std::chrono::duration_cast<Instant::duration>(delay);
    retry_count_ = 0;
  }
  if (delay.count() > 0) ticker_->Reset(delay);
  co_return r;
}

nanoseconds CachedServiceTokener::RetryDelay(std::int64_t failures) const {
  if (failures <= 0 || std::abs(retry_multiplier_ - 1.0) <= 1e-9) return initial_retry_;
  // With 1 s, 1.5 and a 60 s cap, 2 earlier failures give 2.25 s and 11 give about 86 s, cut to 60
  // s. A power too large for a double becomes infinity, which Scale saturates before the cap
  // applies.
  const nanoseconds d = Scale(initial_retry_, std::pow(retry_multiplier_, static_cast<double>(failures)));
  return std::min(max_retry_, d);
}

std::optional<Instant> CachedServiceTokener::RefreshAtForTest() const {
  std::lock_guard lock(mu_);
  return refresh_at_;
}

asio::awaitable<Err> CachedServiceTokener::Run(const context::Context& ctx) {
  for (;;) {
    if (!co_await ticker_->Wait(ctx)) break;
    std::optional<BearerToken> token;
    std::optional<Instant> refresh_at;
    std::int64_t failures = 0;
    {
      std::lock_guard lock(mu_);
      token = cache_;
      refresh_at = refresh_at_;
      failures = retry_count_;
    }
    if (!token || !token->HasExpiry() || !refresh_at) continue;
    // The ticker follows the steady clock and the plan the wall clock, and a caller's fetch may
    // have moved the plan meanwhile. A tick that comes early is re-armed for the remainder.
    if (const Instant now = now_(); *refresh_at > now) {
      ticker_->Reset(std::chrono::duration_cast<nanoseconds>(*refresh_at - now));
      continue;
    }
    Log().Log(ctx, logging::kInfo, "token is about to expire; initiating background token refresh",
              logging::Time("expires_at", token->ExpiresAt), logging::Int("attempt", failures + 1));
    Result<BearerToken> r = co_await Request(ctx, true);
    // After a success Fetch has already armed the ticker. `failures` was read before this attempt,
    // so the first failure waits the initial delay.
    if (!r && !errors::Is(r.error(), context::Canceled()) && !ctx.IsDone()) {
      const nanoseconds next = RetryDelay(failures);
      Log().Log(ctx, logging::kError, "background token refresh failed", logging::String("error", r.error().Text()),
                logging::Int("attempt", failures + 1), logging::Duration("next_attempt", next));
      // refresh_at_ stays in the past, so the next tick leads straight to another attempt.
      ticker_->Reset(next);
    }
  }
  Log().Log(ctx, logging::kInfo, "background token refresh stopped as the context is done");
  Err err = ctx.Err();
  co_return err ? err : context::Canceled();
}

asio::awaitable<Err> CachedServiceTokener::HandleError(const context::Context& ctx, const BearerToken& token,
                                                       const Err& err) {
  if (!err) co_return Err{};
  {
    std::lock_guard lock(mu_);
    // A late report about an older token must not throw out its replacement, hence the comparison.
    if (cache_ && cache_->Token == token.Token) {
      cache_.reset();
      refresh_at_.reset();
      // Stopped while mu_ is held: a Fetch storing a new token needs mu_ first and arms the ticker
      // afterwards, so this Stop cannot undo the new plan.
      ticker_->Stop();
    }
  }
  // The source hears of the error even when the cache held another token, and its answer decides
  // whether asking again makes sense.
  co_return co_await source_->HandleError(ctx, token, err);
}

}  // namespace tovik::sdk::auth
