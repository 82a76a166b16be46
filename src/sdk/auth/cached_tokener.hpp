#pragma once

// A token cache around any token source, with background refresh.
//
//   auto cache = std::make_shared<CachedServiceTokener>(source, CacheOptions{});
//   tasks.Spawn(ex, [](auto c, auto ctx) -> asio::awaitable<void> { co_await c->Run(ctx); }(cache, ctx));
//   Result<BearerToken> t = co_await cache->GetBearerToken(ctx);   // stored, or fetched now
//   co_await cache->HandleError(ctx, rejected, err);                // drops it when it is the stored one
//
// Callers get the stored token without asking the source; its expiry is not
// looked at (keeping it fresh is Run's job, dropping a bad one
// HandleError's). With no token stored, one fetch runs at a time and every
// caller that arrives meanwhile waits for it and gets its result, token or
// error; a waiter whose own context ends stops waiting with that error, and
// a fetch that is abandoned (its task destroyed) still releases its waiters.
//
// Refresh. A stored token with an expiry plans a refresh at Lifetime (0.9)
// of its remaining lifetime; Run wakes then and fetches in the background.
// A failed background fetch keeps the old token (handed out even past its
// expiry) and is retried after InitialRetry × RetryMultiplier^(failures-1),
// capped at MaxRetry. A token without expiry, or already expired (an Error
// record), is never refreshed.
//
// Time: the wall clock (`Now`) reads expiries, the Ticker wakes Run; tests
// replace both.
//
// Thread safety: GetBearerToken and HandleError may run on any worker at
// once. One short mutex guards the stored token, the planned refresh, the
// failure count and the fetch in flight; it is never held across a wait.
// Waiters are woken by a post to their own executor. Run runs once, on one
// executor, until its context ends.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "framework/logging/logger.hpp"
#include "sdk/auth/bearer_token.hpp"

namespace tovik::sdk::auth {

// A resettable periodic wake-up, Go's time.Ticker: after Reset(d) it fires
// every d until Stop or the next Reset.
//
// Thread safety: Reset and Stop from any thread; Wait from one task at a time.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual void Reset(std::chrono::nanoseconds period) = 0;
  virtual void Stop() = 0;
  // True on a tick; false once ctx has ended.
  virtual boost::asio::awaitable<bool> Wait(const framework::context::Context& ctx) = 0;
};

// A stopped ticker on the steady clock; its waits run on the waiter's executor.
std::unique_ptr<Ticker> NewSteadyTicker();

struct CacheOptions {
  double Lifetime = 0.9;  // not validated
  std::chrono::nanoseconds InitialRetry{0};  // 1 s when not positive
  double RetryMultiplier = 0;                // 1.5 when not positive
  std::chrono::nanoseconds MaxRetry{0};      // 60 s when not positive
  NowFunc Now{};                             // the wall clock when empty
  std::unique_ptr<auth::Ticker> Ticker{};    // a steady ticker when empty
  std::optional<framework::logging::Logger> Logger{};  // the process default when empty
};

class CachedServiceTokener final : public BearerTokener {
 public:
  CachedServiceTokener(BearerTokenerPtr source, CacheOptions options);
  ~CachedServiceTokener() override;

  boost::asio::awaitable<Result<BearerToken>> GetBearerToken(const framework::context::Context& ctx) override;
  boost::asio::awaitable<Err> HandleError(const framework::context::Context& ctx, const BearerToken& token,
                                          const Err& err) override;
  // The background refresh; returns the context's error once it ends.
  boost::asio::awaitable<Err> Run(const framework::context::Context& ctx);

  const BearerTokenerPtr& Unwrap() const { return source_; }
  // The wait after a failed background fetch that followed `failures` failed
  // ones: InitialRetry, then × RetryMultiplier each time, capped at MaxRetry.
  std::chrono::nanoseconds RetryDelay(std::int64_t failures) const;
  // The planned refresh, or nullopt.
  std::optional<Instant> RefreshAtForTest() const;

  struct Flight;

 private:
  boost::asio::awaitable<Result<BearerToken>> Request(const framework::context::Context& ctx, bool background);
  boost::asio::awaitable<Result<BearerToken>> Fetch(const framework::context::Context& ctx, bool background);
  const framework::logging::Logger& Log() const { return logger_; }

  BearerTokenerPtr source_;
  double lifetime_;
  std::chrono::nanoseconds initial_retry_;
  double retry_multiplier_;
  std::chrono::nanoseconds max_retry_;
  NowFunc now_;
  std::unique_ptr<Ticker> ticker_;
  framework::logging::Logger logger_;

  mutable std::mutex mu_;
  std::optional<BearerToken> cache_;   // guarded by mu_
  std::optional<Instant> refresh_at_;  // guarded by mu_
  std::int64_t retry_count_ = 0;       // guarded by mu_
  std::shared_ptr<Flight> flight_;     // guarded by mu_: the fetch in progress
};

// The older positional form: writes its deprecation Warn record through
// `logger`; a multiplier not above zero becomes 1.0 (a constant delay).
std::shared_ptr<CachedServiceTokener> NewCachedServiceTokener(framework::logging::Logger logger,
                                                              BearerTokenerPtr source,
                                                              std::chrono::nanoseconds initial_retry,
                                                              std::chrono::nanoseconds max_retry, double lifetime,
                                                              double retry_multiplier);

}  // namespace tovik::sdk::auth
