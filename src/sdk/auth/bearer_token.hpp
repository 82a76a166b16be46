#pragma once

// The vocabulary every token source shares: a bearer token with its expiry,
// its masked text form, and the interface of a token source.
//
//   BearerToken t{.Token = "v1.abc.secret", .ExpiresAt = expiry};
//   logging::Info(ctx, "token", logging::String("token", t.String()));  // never the secret
//   if (t.IsExpired(now)) ...
//
// Thread safety: BearerToken is a plain value; Sanitize and the parsers are
// pure functions; a BearerTokener is safe for concurrent use.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/context/context.hpp"
#include "framework/errors/err.hpp"

namespace tovik::sdk::auth {

using WallClock = std::chrono::system_clock;
using Instant = WallClock::time_point;
// A function returning the current instant; replaced in tests.
using NowFunc = std::function<Instant()>;

// The instant that stands for "no expiry".
inline constexpr Instant kNoExpiry = Instant::min();

struct BearerToken {
  std::string Token;            // empty: no token
  Instant ExpiresAt = kNoExpiry;

  bool Empty() const { return Token.empty(); }
  bool NotEmpty() const { return !Token.empty(); }
  bool HasExpiry() const { return ExpiresAt != kNoExpiry; }
  // An expiry that lies before `now`; a token without expiry never expires.
  bool IsExpired(Instant now) const { return HasExpiry() && ExpiresAt < now; }
  bool Equal(const BearerToken& o) const { return Token == o.Token && ExpiresAt == o.ExpiresAt; }
  // "Token(<masked>)" or "Token(<masked>, expires at <instant>, in <duration>)"
  // with the time left from `now` in whole seconds; "Token(<empty>)".
  std::string String(Instant now) const;
  std::string String() const { return String(WallClock::now()); }
};

// The token with its secret part replaced by "**" (see the prefix table in
// the .cpp); the empty text stays empty.
std::string Sanitize(std::string_view token);

// An RFC 3339 timestamp ("2030-01-02T03:04:05.5+01:00"). Instants beyond
// what the clock can hold are clamped to its ends.
Result<Instant> ParseRFC3339(std::string_view text);

// A source of bearer tokens.
//
// Thread safety: both operations may run on any number of tasks at once.
class BearerTokener {
 public:
  virtual ~BearerTokener() = default;
  // A usable token or the reason why none could be had.
  virtual boost::asio::awaitable<Result<BearerToken>> GetBearerToken(const framework::context::Context& ctx) = 0;
  // An operation made with `token` failed with `err`. No error back: asking
  // again may bring a token that works; an error: retrying is pointless.
  virtual boost::asio::awaitable<Err> HandleError(const framework::context::Context& ctx, const BearerToken& token,
                                                  const Err& err) = 0;
};

using BearerTokenerPtr = std::shared_ptr<BearerTokener>;

}  // namespace tovik::sdk::auth
