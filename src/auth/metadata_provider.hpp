#pragma once

// The token provider that takes the machine's service-account token from
// the metadata service: the metadata client (sdk/auth/imds.hpp) inside the
// token cache (sdk/auth/cached_tokener.hpp), whose background refresh runs
// in one task on `ex` from construction until Close.
//
//   auto p = auth::NewMetadataTokenProvider(ctx, cfg.IAM.Metadata.URL, rt.NextExecutor());
//   auto token = co_await (*p)->GetToken(ctx);   // fetched on first use, then cached
//   (*p)->Close();                               // ends the refresh and waits for it
//
// Thread safety: as TokenProvider; Close from a thread that is not a worker
// of the runtime `ex` belongs to (it waits for the refresh task).

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <memory>
#include <string>

#include "auth/token_provider.hpp"
#include "framework/async/runtime.hpp"
#include "sdk/auth/cached_tokener.hpp"
#include "sdk/auth/imds.hpp"

namespace tovik::auth {

// Plain HTTP to the cloud's metadata host.
inline constexpr const char* kDefaultMetadataEndpoint = "http://169.254.169.254/v1/iam/sa/token";

class MetadataTokenProvider final : public TokenProvider {
 public:
  MetadataTokenProvider(std::shared_ptr<sdk::auth::CachedServiceTokener> cached,
                        std::shared_ptr<sdk::auth::IMDSTokenizer> client, boost::asio::any_io_executor ex);
  ~MetadataTokenProvider() override;

  boost::asio::awaitable<Result<std::string>> GetToken(const framework::context::Context& ctx) override;
  boost::asio::awaitable<Err> HandleTokenError(const framework::context::Context& ctx, const std::string& token,
                                               const Err& err) override;
  // Cancels the refresh, waits for its task and closes the client's idle
  // connections; a second call does nothing.
  Err Close() override;

 private:
  std::shared_ptr<sdk::auth::CachedServiceTokener> cached_;
  std::shared_ptr<sdk::auth::IMDSTokenizer> client_;
  boost::asio::any_io_executor ex_;
  std::atomic<bool> closed_{false};
  framework::async::TaskGroup refresh_;  // last: its task uses the members above
};

// `url` empty: kDefaultMetadataEndpoint. `imds` tunes the client (tests
// shorten its waits); MaxAttempts 3 and BaseBackoff 200 ms by default.
// Errors: "failed to create IMDS tokener" around the client's.
Result<std::shared_ptr<MetadataTokenProvider>> NewMetadataTokenProvider(const framework::context::Context& ctx,
                                                                        std::string url,
                                                                        boost::asio::any_io_executor ex,
                                                                        sdk::auth::IMDSOptions imds = {});

}  // namespace tovik::auth
