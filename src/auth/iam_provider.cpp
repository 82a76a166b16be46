/*
 * Obtains bearer tokens for a service account by delegating to an API client, which owns the
 * caching and the refresh. The factory reads the key file, places the credentials, logger and
 * executor in the client's options and builds the client; a failure at either stage is wrapped
 * with its own message. The provider then passes token requests, rejected tokens and closing on to
 * that client.
 */
#include "auth/iam_provider.hpp"

#include "framework/errors/error.hpp"
#include "framework/logging/logger.hpp"
#include "sdk/auth/service_account.hpp"

namespace tovik::auth {

namespace asio = boost::asio;
namespace context = framework::context;
namespace errors = framework::errors;
namespace logging = framework::logging;

asio::awaitable<Result<std::string>> IAMTokenProvider::GetToken(const context::Context& ctx) {
  auto token = co_await sdk_->GetBearerToken(ctx);
  if (!token) co_return std::unexpected(errors::Wrap(token.error(), "failed to get IAM token"));
  // Logs the expiry only, which keeps the token itself out of the logs.
  logging::Debug(ctx, "IAM token acquired", logging::Time("expires_at", token->ExpiresAt));
  co_return std::move(token->Token);
}

asio::awaitable<Err> IAMTokenProvider::HandleTokenError(const context::Context& ctx, const std::string& token,
                                                        const Err& err) {
  // With no tokener there is nothing to invalidate, so the caller gets its own error back as
  // unhandled.
  if (sdk_->Tokener() == nullptr) co_return err;
  // A named token: g++ 12 destroys aggregate temporaries of a co_await twice.
  const sdk::auth::BearerToken rejected{.Token = token};
  co_return co_await sdk_->Tokener()->HandleError(ctx, rejected, err);
}

Err IAMTokenProvider::Close() { return sdk_->Close(); }

Result<std::shared_ptr<IAMTokenProvider>> NewIAMTokenProvider(const context::Context& ctx, const std::string& domain,
                                                              const std::string& service_account_id,
                                                              const std::string& public_key_id,
                                                              const std::string& private_key_path,
                                                              asio::any_io_executor ex, sdk::conn::Options client) {
  auto sa = sdk::auth::ReadServiceAccountFile(private_key_path, public_key_id, service_account_id);
  if (!sa) return std::unexpected(errors::Wrap(sa.error(), "failed to read service account credentials"));
  // Credentials, logger and executor replace whatever the caller put in these options; other
  // fields pass through untouched.
  client.Credentials = std::make_shared<sdk::auth::StaticServiceAccount>(std::move(*sa));
  client.Logger = logging::FromContext(ctx);
  // An empty domain keeps the one already in the options; if that is empty too, creating the
  // client fails.
  if (!domain.empty()) client.Domain = domain;
  client.Executor = std::move(ex);
  auto sdk = sdk::conn::SDK::New(ctx, std::move(client));
  if (!sdk) return std::unexpected(errors::Wrap(sdk.error(), "failed to create kelbin client"));
  return std::make_shared<IAMTokenProvider>(std::move(*sdk));
}

}  // namespace tovik::auth
