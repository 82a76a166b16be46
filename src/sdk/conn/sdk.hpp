#pragma once

// The cloud's API client, as far as the agent uses it: service-account
// credentials turned into bearer tokens by token exchange at the identity
// service, cached and refreshed in the background, over gRPC with TLS.
//
//   auto sdk = SDK::New(ctx, {.Credentials = std::make_shared<auth::StaticServiceAccount>(sa),
//                             .Domain = "iam.tovik.example", .Executor = ex});
//   auto token = co_await (*sdk)->GetBearerToken(ctx);   // exchanged on first use, then cached
//   (*sdk)->Close();                                      // ends the refresh, drops the channels
//
// New resolves nothing and dials nothing; the first token fetch does. The
// token-exchange service lives at "tokens.iam.<domain>" (":443" added when
// the domain has no port); TLS trusts the system roots, or the PEM file
// named by SSL_CERT_FILE. Keep-alive comes from the VANTOR_GRPC_ variables
// (options.hpp). Calls never block the caller's thread: grpc++ completes
// them on its own threads and the result is posted back to the caller's
// executor.
//
// Thread safety: every operation from any thread; Close from a thread that
// is not a worker of the runtime `Executor` belongs to (it waits for the
// refresh task).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/async/runtime.hpp"
#include "framework/context/context.hpp"
#include "framework/errors/err.hpp"
#include "framework/logging/logger.hpp"
#include "sdk/auth/cached_tokener.hpp"
#include "sdk/auth/exchange.hpp"
#include "sdk/auth/service_account.hpp"
#include "sdk/conn/call.hpp"
#include "sdk/conn/options.hpp"

namespace grpc {
class Channel;
}  // namespace grpc

namespace tovik::sdk::conn {

struct Options {
  // Service-account credentials; none: calls go out without authorization
  // and there is no token.
  std::shared_ptr<auth::ServiceAccountReader> Credentials;
  // Records of the client; none: the caller's context's logger.
  std::optional<framework::logging::Logger> Logger;
  // The identity domain; set but empty is "empty domain provided".
  std::optional<std::string> Domain;
  std::chrono::nanoseconds Timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds AuthTimeout = std::chrono::minutes(15);
  std::string UserAgentPrefix;
  // Service ID → address, asked before the conventional resolution (for
  // development and tests).
  std::map<std::string, std::string, std::less<>> Addresses;
  // The environment the keep-alive variables are read from; the process's
  // when empty.
  GetenvFunc Getenv;
  // Where the token refresh runs; required with Credentials.
  boost::asio::any_io_executor Executor;
  // The token cache's settings (its logger is the client's).
  auth::CacheOptions Cache;
};

struct CallOptions {
  bool DisableAuth = false;
  std::string IdempotencyKey;
};

class TokenExchange;

class SDK : public std::enable_shared_from_this<SDK> {
 public:
  // Errors: "empty domain provided", "missing mandatory kelbin.WithDomain
  // option or kelbin.WithConfigReader option", a keep-alive variable's
  // error, "zero timeout provided" and the like.
  static Result<std::shared_ptr<SDK>> New(const framework::context::Context& ctx, Options options);
  ~SDK();

  // The cached token; "tokener not initialized" without credentials.
  boost::asio::awaitable<Result<auth::BearerToken>> GetBearerToken(const framework::context::Context& ctx);
  // The token cache (HandleError drops a rejected token), or null.
  const std::shared_ptr<auth::CachedServiceTokener>& Tokener() const { return tokener_; }

  Result<std::string> Resolve(std::string_view service_id) const;
  // One channel per address, made on first use; "dialer is closed" after Close.
  Result<std::shared_ptr<grpc::Channel>> Dial(const std::string& address);

  // The identity service's token exchange through the call chain. Pass
  // named options: g++ 12 may destroy an aggregate temporary of a co_await
  // twice.
  boost::asio::awaitable<Result<auth::ExchangeTokenResponse>> Exchange(const framework::context::Context& ctx,
                                                                       const auth::ExchangeTokenRequest& request,
                                                                       const CallOptions& call);
  const KeepAlive& GetKeepAlive() const { return keep_alive_; }

  // Stops the refresh (waiting for it) and drops the channels; only the
  // first call acts.
  Err Close();

 private:
  SDK() = default;
  framework::context::Context Decorate(const framework::context::Context& ctx) const;

  Options options_;
  std::string domain_;
  KeepAlive keep_alive_;
  std::string user_agent_;
  std::string root_certs_;
  std::unique_ptr<CallChain> chain_;
  std::shared_ptr<auth::CachedServiceTokener> tokener_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  bool dialer_closed_ = false;                                   // guarded by mu_
  std::map<std::string, std::shared_ptr<grpc::Channel>> conns_;  // guarded by mu_
  framework::async::TaskGroup refresh_;
};

// The exchange client bound to an SDK: every exchange is made with
// authentication disabled.
class TokenExchange final : public auth::TokenExchangeClient {
 public:
  explicit TokenExchange(std::weak_ptr<SDK> sdk) : sdk_(std::move(sdk)) {}
  boost::asio::awaitable<Result<auth::ExchangeTokenResponse>> Exchange(
      const framework::context::Context& ctx, const auth::ExchangeTokenRequest& request) override;

 private:
  std::weak_ptr<SDK> sdk_;
};

}  // namespace tovik::sdk::conn
