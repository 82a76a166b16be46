#pragma once

// The token source of a service account: each fetch signs a fresh JWT and
// exchanges it at the identity service for a bearer token. Wrapped in the
// token cache (cached_tokener.hpp) by the API client (sdk/conn/sdk.hpp),
// which also supplies the exchange client.
//
//   auto source = std::make_shared<ExchangeableBearerTokener>(requester);
//   source->SetClient(client);                       // once, before the first fetch
//   auto token = co_await source->GetBearerToken(ctx);
//
// Thread safety: safe for concurrent use; the cache runs one fetch at a time.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sdk/auth/bearer_token.hpp"
#include "sdk/auth/service_account.hpp"

namespace tovik::sdk::auth {

struct ExchangeTokenResponse {
  std::string AccessToken;  // secret
  std::string TokenType;
  std::int64_t ExpiresIn = 0;  // seconds
};

// The identity service's token exchange, called without authentication
// (the exchange is how a token is obtained).
class TokenExchangeClient {
 public:
  virtual ~TokenExchangeClient() = default;
  virtual boost::asio::awaitable<Result<ExchangeTokenResponse>> Exchange(const framework::context::Context& ctx,
                                                                         const ExchangeTokenRequest& request) = 0;
};

class ExchangeableBearerTokener final : public BearerTokener {
 public:
  explicit ExchangeableBearerTokener(std::shared_ptr<ServiceAccountExchangeTokenRequester> creds, NowFunc now = {});

  static constexpr std::string_view Type() { return "token-exchange"; }
  void SetClient(std::shared_ptr<TokenExchangeClient> client);

  // Errors: "tokenService client is not defined"; the requester's error;
  // "exchange token: <call error>"; "unsupported token received: expected
  // Bearer, received \"<type>\"". The expiry counts from the instant before
  // the JWT was made.
  boost::asio::awaitable<Result<BearerToken>> GetBearerToken(const framework::context::Context& ctx) override;
  // Nothing, whatever it is told: a new exchange always gives a new token.
  boost::asio::awaitable<Err> HandleError(const framework::context::Context& ctx, const BearerToken& token,
                                          const Err& err) override;

 private:
  std::shared_ptr<ServiceAccountExchangeTokenRequester> creds_;
  NowFunc now_;
  std::mutex mu_;
  std::shared_ptr<TokenExchangeClient> client_;  // guarded by mu_
};

}  // namespace tovik::sdk::auth
