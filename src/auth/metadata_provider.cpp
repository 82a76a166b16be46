/*
 * Serves tokens from a cache in front of the metadata client and keeps that cache fresh with one
 * background task. The factory builds the client and the cache around it, and the constructor
 * starts the task. Token requests and rejections go to the cache; closing cancels the task, waits
 * for it and then releases the client's idle connections.
 */
#include "auth/metadata_provider.hpp"

#include <chrono>
#include <utility>

#include "framework/errors/error.hpp"
#include "framework/logging/logger.hpp"

namespace tovik::auth {

namespace asio = boost::asio;
namespace async = framework::async;
namespace context = framework::context;
namespace errors = framework::errors;
namespace logging = framework::logging;
namespace sdkauth = tovik::sdk::auth;

namespace {

// Takes both arguments by value so that the coroutine frame owns them; references could dangle
// once the task is suspended.
asio::awaitable<void> RunRefresh(std::shared_ptr<sdkauth::CachedServiceTokener> cached, context::Context ctx) {
  Err err = co_await cached->Run(ctx);
  // An error that arrives after cancellation is part of a normal Close and is not logged.
  if (err && !ctx.IsDone()) {
    logging::Error(ctx, "metadata token background refresh failed", logging::ErrAttr(err));
  }
}

}  // namespace

MetadataTokenProvider::MetadataTokenProvider(std::shared_ptr<sdkauth::CachedServiceTokener> cached,
                                             std::shared_ptr<sdkauth::IMDSTokenizer> client, asio::any_io_executor ex)
    : cached_(std::move(cached)), client_(std::move(client)), ex_(std::move(ex)) {
  // Started in the body, when the members it uses are all initialised.
  refresh_.Spawn(ex_, RunRefresh(cached_, refresh_.Ctx()));
}

// Blocks like Close when that has not run yet, so the last owner must not release the provider on
// a worker of the same runtime.
MetadataTokenProvider::~MetadataTokenProvider() { (void)Close(); }

asio::awaitable<Result<std::string>> MetadataTokenProvider::GetToken(const context::Context& ctx) {
  auto token = co_await cached_->GetBearerToken(ctx);
  if (!token) co_return std::unexpected(errors::Wrap(token.error(), "failed to get metadata token"));
  co_return std::move(token->Token);
}

asio::awaitable<Err> MetadataTokenProvider::HandleTokenError(const context::Context& ctx, const std::string& token,
                                                             const Err& err) {
  // A named token: g++ 12 destroys aggregate temporaries of a co_await twice.
  const sdkauth::BearerToken rejected{.Token = token};
  co_return co_await cached_->HandleError(ctx, rejected, err);
}

Err MetadataTokenProvider::Close() {
  // The exchange lets one caller do the shutdown. A concurrent second call returns success at
  // once, perhaps before the first has finished waiting.
  if (closed_.exchange(true)) return {};
  // Cancelling comes before the wait, which would otherwise last until the refresh ended by
  // itself; idle connections are closed last, when the task no longer uses the client.
  refresh_.Cancel();
  Err err = async::RunBlocking(ex_, refresh_.Wait());
  client_->CloseIdle();
  return err;
}

Result<std::shared_ptr<MetadataTokenProvider>> NewMetadataTokenProvider(const context::Context& ctx, std::string url,
                                                                        asio::any_io_executor ex,
                                                                        sdkauth::IMDSOptions imds) {
  if (url.empty()) url = kDefaultMetadataEndpoint;
  auto client = sdkauth::NewIMDSTokenizer(std::move(url), std::move(imds));
  if (!client) return std::unexpected(errors::Wrap(client.error(), "failed to create IMDS tokener"));
  auto cached = sdkauth::NewCachedServiceTokener(logging::FromContext(ctx), *client, std::chrono::seconds(1),
                                             std::chrono::seconds(60), 0.9, 1.5);
  // The provider holds the same client as the cache, so that Close can reach its connections.
  return std::make_shared<MetadataTokenProvider>(std::move(cached), *client, std::move(ex));
}

}  // namespace tovik::auth
