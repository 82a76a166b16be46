/*
 * Obtains a bearer token by building a signed request from the service account and passing it to
 * the exchange client. GetBearerToken stops at the first step that fails and keeps no token
 * between calls. SetClient has to come first, since a fetch without a client returns an error.
 */
#include "sdk/auth/exchange.hpp"

#include <fmt/format.h>

#include "framework/errors/error.hpp"
#include "framework/text/text.hpp"

namespace tovik::sdk::auth {

namespace asio = boost::asio;
namespace errors = framework::errors;
using framework::context::Context;

ExchangeableBearerTokener::ExchangeableBearerTokener(std::shared_ptr<ServiceAccountExchangeTokenRequester> creds,
                                                     NowFunc now)
    : creds_(std::move(creds)), now_(now ? std::move(now) : NowFunc([] { return WallClock::now(); })) {}

void ExchangeableBearerTokener::SetClient(std::shared_ptr<TokenExchangeClient> client) {
  const std::lock_guard lock(mu_);
  client_ = std::move(client);
}

asio::awaitable<Result<BearerToken>> ExchangeableBearerTokener::GetBearerToken(const Context& ctx) {
  std::shared_ptr<TokenExchangeClient> client;
  {
    // Held just long enough to copy the pointer, never across a co_await; the copy keeps the
    // client alive if SetClient replaces it during the exchange.
    const std::lock_guard lock(mu_);
    client = client_;
  }
  if (client == nullptr) co_return std::unexpected(errors::Plain("tokenService client is not defined"));
  const Instant t = now_();
  auto request = creds_->GetExchangeTokenRequest();
  if (!request) co_return std::unexpected(request.error());
  auto response = co_await client->Exchange(ctx, *request);
  if (!response) co_return std::unexpected(errors::Prefix("exchange token: ", response.error()));
  // Letter case is ignored: \"bearer\" and \"BEARER\" both pass.
  if (framework::text::ToLower(response->TokenType) != "bearer") {
    co_return std::unexpected(errors::Plain(
        "unsupported token received: expected Bearer, received " + framework::text::Quote(response->TokenType)));
  }
  // With ExpiresIn 3600 and an exchange of 2 s, the token counts as expired 3598 s after it
  // arrives, erring on the early side.
  co_return BearerToken{.Token = std::move(response->AccessToken),
                        .ExpiresAt = t + std::chrono::seconds(response->ExpiresIn)};
}

asio::awaitable<Err> ExchangeableBearerTokener::HandleError(const Context&, const BearerToken&, const Err&) {
  co_return Err{};
}

}  // namespace tovik::sdk::auth
