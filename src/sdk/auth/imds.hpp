#pragma once

// The metadata-service client: the bearer token of the machine's service
// account, from one HTTP GET with "Metadata: true".
//
//   auto imds = NewIMDSTokenizer("http://169.254.169.254/v1/iam/sa/token", {});
//   Result<BearerToken> t = co_await (*imds)->GetBearerToken(ctx);
//
// Retries. A 429 or 5xx answer is retried, at most MaxAttempts requests in
// all, after BaseBackoff × (attempt number): 200 ms, then 400 ms. Anything
// else ends the call at once: a transport failure ("request IMDS token:
// ..."), another status ("IMDS token request failed: 404 Not Found: <body>",
// the body cut after 65,536 bytes with a note), a body that is not the
// token's JSON ("decode IMDS token response: ...").
//
// Bounds. Each request gives up after Timeout (connect, head and body
// together); an error body is read to at most 65,537 bytes and the rest
// discarded; a token answer may hold at most kMaxTokenAnswerBytes.
//
// The HTTP client is the agent's own (dialer::DialHTTP), plain HTTP only.
//
// Thread safety: GetBearerToken and HandleError may run on any number of
// tasks at once; each call makes its own requests.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "sdk/auth/bearer_token.hpp"

namespace tovik::tunnel::agent::dialer {
class Dialer;
}  // namespace tovik::tunnel::agent::dialer

namespace tovik::sdk::auth {

// Waits `d` or until ctx ends (then the context's error).
using SleepFunc = std::function<boost::asio::awaitable<Err>(const framework::context::Context&,
                                                            std::chrono::nanoseconds)>;

inline constexpr std::size_t kMaxErrorBodyBytes = 65536;
inline constexpr std::size_t kMaxTokenAnswerBytes = 1 << 20;

struct IMDSOptions {
  int MaxAttempts = 3;
  std::chrono::nanoseconds BaseBackoff = std::chrono::milliseconds(200);
  // One request, whole; zero: bounded by the caller's context only.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(10);
  SleepFunc Sleep{};  // a timer on the caller's executor when empty
  std::shared_ptr<tunnel::agent::dialer::Dialer> Dialer{};  // a dialer of its own when empty
};

class IMDSTokenizer final : public BearerTokener {
 public:
  IMDSTokenizer(std::string endpoint, IMDSOptions options);

  boost::asio::awaitable<Result<BearerToken>> GetBearerToken(const framework::context::Context& ctx) override;
  // Fetches a fresh token: the fetch's error joined with `err` when it
  // fails, `err` itself when the service hands out the same token again,
  // no error when it is a different one (which is not kept).
  boost::asio::awaitable<Err> HandleError(const framework::context::Context& ctx, const BearerToken& token,
                                          const Err& err) override;
  static constexpr const char* kType = "imds";
  // Closes the idle keep-alive connections to the service (their timers
  // would keep the workers busy).
  void CloseIdle();

 private:
  struct Attempt;
  boost::asio::awaitable<Attempt> Once(const framework::context::Context& ctx, bool last);

  std::string endpoint_;
  IMDSOptions options_;
};

// "empty IMDS endpoint" for an empty endpoint.
Result<std::shared_ptr<IMDSTokenizer>> NewIMDSTokenizer(std::string endpoint, IMDSOptions options = {});

// Decodes a token answer: the first JSON value of `body`, an object with
// "access_token" (string) and "expires_at" (RFC 3339 string); absent keys
// leave the fields empty, other keys are ignored.
Result<BearerToken> DecodeTokenAnswer(std::string_view body);

}  // namespace tovik::sdk::auth
