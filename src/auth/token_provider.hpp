#pragma once

// Where registrations get their bearer token. The control handlers see only
// this interface; start-up picks the implementation (the metadata service
// or a service-account key exchange).
//
//   auto token = co_await provider->GetToken(ctx);
//   if (!token) return token.error();                       // logged by the caller
//   ... registration rejected with `err`:
//   co_await provider->HandleTokenError(ctx, *token, err);  // the next GetToken asks the source again
//
// The token text is what goes after "Bearer " or into a registration's token
// field; it is a secret: never log it or put it in an error.
//
// Thread safety: GetToken and HandleTokenError may be called from any number
// of tasks on any workers at once; Close once, at shutdown.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "framework/context/context.hpp"
#include "framework/errors/err.hpp"

namespace tovik::auth {

class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  // A bearer token to present now.
  virtual boost::asio::awaitable<Result<std::string>> GetToken(const framework::context::Context& ctx) = 0;
  // An operation done with `token` failed with `err`; the provider decides
  // whether that concerns the token (and then stops handing it out).
  virtual boost::asio::awaitable<Err> HandleTokenError(const framework::context::Context& ctx, const std::string& token,
                                                       const Err& err) = 0;
  // Stops background work.
  virtual Err Close() = 0;
};

using TokenProviderPtr = std::shared_ptr<TokenProvider>;

}  // namespace tovik::auth
