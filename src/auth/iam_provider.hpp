#pragma once

// The token provider of a service account: the key read once at start, and
// the API client (sdk/conn/sdk.hpp) that exchanges a signed JWT for a bearer
// token at the identity service, caches it and refreshes it in the
// background on `ex`.
//
//   auto p = auth::NewIAMTokenProvider(ctx, cfg.IAM.Domain, sa.ServiceAccountID, sa.PublicKeyID,
//                                      sa.PrivateKeyPath, rt.NextExecutor());
//   auto token = co_await (*p)->GetToken(ctx);   // exchanged on first use, then cached
//   (*p)->Close();                               // ends the refresh and drops the channels
//
// Construction touches no network: a bad key or domain fails here, before
// any connection.
//
// Thread safety: as TokenProvider; Close from a thread that is not a worker
// of the runtime `ex` belongs to.

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

#include "auth/token_provider.hpp"
#include "sdk/conn/sdk.hpp"

namespace tovik::auth {

class IAMTokenProvider final : public TokenProvider {
 public:
  explicit IAMTokenProvider(std::shared_ptr<tovik::sdk::conn::SDK> sdk) : sdk_(std::move(sdk)) {}

  // Errors: "failed to get IAM token" around the exchange's.
  boost::asio::awaitable<Result<std::string>> GetToken(const framework::context::Context& ctx) override;
  boost::asio::awaitable<Err> HandleTokenError(const framework::context::Context& ctx, const std::string& token,
                                               const Err& err) override;
  Err Close() override;

 private:
  std::shared_ptr<tovik::sdk::conn::SDK> sdk_;
};

// Errors: "failed to read service account credentials" around the key
// file's error; "failed to create kelbin client" around the client's
// (no domain, a bad keep-alive variable). `client` adds client options
// (tests: the service's address, the call timeout).
Result<std::shared_ptr<IAMTokenProvider>> NewIAMTokenProvider(const framework::context::Context& ctx,
                                                              const std::string& domain,
                                                              const std::string& service_account_id,
                                                              const std::string& public_key_id,
                                                              const std::string& private_key_path,
                                                              boost::asio::any_io_executor ex,
                                                              sdk::conn::Options client = {});

}  // namespace tovik::auth
