#pragma once

// The middleware every call of the API client passes, outermost first:
// idempotency key, the authentication time limit, authentication (with one
// retry on Unauthenticated with fresh credentials), the per-call time limit,
// the request ID, and call logging with the services' error details. The
// innermost step is the transport: one gRPC call.
//
//   CallChain chain({NewIdempotencyKey(), NewTimeout(15min), NewAuth(tokener), NewTimeout(60s),
//                    NewRequestID(), NewLoggingDetails()});
//   CallInfo info;
//   info.Method = "/pkg.Service/Method";
//   Err err = co_await chain.Invoke(ctx, info, transport);
//
// They are written as our own middleware rather than grpc++ interceptors:
// the time limits are our contexts, and the retry makes a second call,
// which an interceptor cannot.
//
// Thread safety: a chain is immutable after construction and serves any
// number of calls at once; a CallInfo belongs to one call.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/context/context.hpp"
#include "framework/errors/err.hpp"
#include "sdk/auth/bearer_token.hpp"
#include "sdk/serviceerror/service_error.hpp"

namespace tovik::sdk::conn {

using Metadata = std::vector<std::pair<std::string, std::string>>;

struct CallInfo {
  std::string Method;
  Metadata Outgoing;             // keys lower-case; set replaces
  bool DisableAuth = false;      // the call goes out without authorization
  std::string IdempotencyKey;    // empty: a new random one
  // Filled by the transport with the response header (initial metadata,
  // then trailers) when set.
  std::shared_ptr<serviceerror::Header> ResponseHeader;

  void Set(std::string key, std::string value);
  const std::string* Get(std::string_view key) const;
};

// One call on the wire.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual boost::asio::awaitable<Err> Invoke(const framework::context::Context& ctx, const CallInfo& info) = 0;
};

class Middleware;

// The rest of the chain after one middleware.
class Next {
 public:
  Next(const std::vector<std::shared_ptr<Middleware>>* chain, std::size_t index, Transport* transport)
      : chain_(chain), index_(index), transport_(transport) {}
  boost::asio::awaitable<Err> operator()(const framework::context::Context& ctx, CallInfo& info) const;

 private:
  const std::vector<std::shared_ptr<Middleware>>* chain_;
  std::size_t index_;
  Transport* transport_;
};

class Middleware {
 public:
  virtual ~Middleware() = default;
  // `info` is the caller's, passed on by reference: no call temporaries
  // (g++ 12 may destroy an aggregate temporary of a co_await twice).
  virtual boost::asio::awaitable<Err> Call(const framework::context::Context& ctx, CallInfo& info, Next next) = 0;
};

using MiddlewarePtr = std::shared_ptr<Middleware>;

class CallChain {
 public:
  explicit CallChain(std::vector<MiddlewarePtr> middlewares) : middlewares_(std::move(middlewares)) {}
  boost::asio::awaitable<Err> Invoke(const framework::context::Context& ctx, CallInfo& info,
                                     Transport& transport) const;

 private:
  std::vector<MiddlewarePtr> middlewares_;
};

// "x-idempotency-key": the call's key, or a new random version-4 UUID when
// the metadata has none yet. Errors: "idempotency key: generate key: ...".
MiddlewarePtr NewIdempotencyKey();
// Runs the rest under a child context ending after `timeout`; a deadline
// error of that child, while the caller's context is live, becomes the
// TimeoutError of options.hpp.
MiddlewarePtr NewTimeout(std::chrono::nanoseconds timeout);
// "authorization: Bearer <token>" from `tokener` unless DisableAuth. A call
// failing with Unauthenticated hands the token and the error to the
// tokener's HandleError; when that returns nothing, the call is made once
// more with a new token (Info "retry grpc call with new credentials").
// Errors: "get auth data on the client: ...", "handle error: ...",
// "get auth data on the client (second attempt): ...".
MiddlewarePtr NewAuth(auth::BearerTokenerPtr tokener);
// "x-request-id": a new random UUID for each call (Debug "created new
// request id").
MiddlewarePtr NewRequestID();
// A Debug record per call (method, request ID, elapsed time, error) and the
// call's error with the services' details and the response's request ID.
MiddlewarePtr NewLoggingDetails();

}  // namespace tovik::sdk::conn
