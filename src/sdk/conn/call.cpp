#include "sdk/conn/call.hpp"

#include <boost/asio/this_coro.hpp>

#include "framework/errors/error.hpp"
#include "framework/logging/logger.hpp"
#include "nid/nid.hpp"
#include "sdk/conn/options.hpp"

namespace tovik::sdk::conn {

namespace asio = boost::asio;
namespace context = framework::context;
namespace errors = framework::errors;
namespace logging = framework::logging;
using context::Context;

void CallInfo::Set(std::string key, std::string value) {
  for (auto& [k, v] : Outgoing) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  Outgoing.emplace_back(std::move(key), std::move(value));
}

const std::string* CallInfo::Get(std::string_view key) const {
  for (const auto& [k, v] : Outgoing) {
    if (k == key) return &v;
  }
  return nullptr;
}

asio::awaitable<Err> Next::operator()(const Context& ctx, CallInfo& info) const {
  if (index_ >= chain_->size()) co_return co_await transport_->Invoke(ctx, info);
  const Next rest(chain_, index_ + 1, transport_);
  co_return co_await (*chain_)[index_]->Call(ctx, info, rest);
}

asio::awaitable<Err> CallChain::Invoke(const Context& ctx, CallInfo& info, Transport& transport) const {
  const Next first(&middlewares_, 0, &transport);
  co_return co_await first(ctx, info);
}

namespace {

constexpr std::string_view kIdempotencyKey = "x-idempotency-key";
constexpr std::string_view kRequestID = "x-request-id";
constexpr std::string_view kAuthorization = "authorization";

class IdempotencyKey final : public Middleware {
 public:
  asio::awaitable<Err> Call(const Context& ctx, CallInfo& info, Next next) override {
    if (!info.IdempotencyKey.empty()) {
      info.Set(std::string(kIdempotencyKey), info.IdempotencyKey);
    } else if (info.Get(kIdempotencyKey) == nullptr) {
      auto key = nid::NewRandomUUID();
      if (!key) co_return errors::Prefix("idempotency key: ", errors::Prefix("generate key: ", key.error()));
      info.Set(std::string(kIdempotencyKey), std::move(*key));
    }
    co_return co_await next(ctx, info);
  }
};

class Timeout final : public Middleware {
 public:
  explicit Timeout(std::chrono::nanoseconds timeout) : timeout_(timeout) {}
  asio::awaitable<Err> Call(const Context& ctx, CallInfo& info, Next next) override {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto timed = context::WithTimeout(ctx, ex, std::chrono::duration_cast<context::Clock::duration>(timeout_));
    const Context child = timed.first;
    const context::CancelFunc cancel = timed.second;
    Err err = co_await next(child, info);
    const bool deadline = errors::Is(err, context::DeadlineExceeded()) ||
                          serviceerror::CodeOf(err) == serviceerror::GRPCCode::kDeadlineExceeded;
    const bool own = errors::Is(child.Err(), context::DeadlineExceeded()) && !ctx.IsDone();
    cancel();
    if (err && deadline && own) co_return NewTimeoutError(std::move(err));
    co_return err;
  }

 private:
  std::chrono::nanoseconds timeout_;
};

class Auth final : public Middleware {
 public:
  explicit Auth(auth::BearerTokenerPtr tokener) : tokener_(std::move(tokener)) {}

  asio::awaitable<Err> Call(const Context& ctx, CallInfo& info, Next next) override {
    if (info.DisableAuth) {
      logging::Debug(ctx, "authenticator disabled", logging::String("method", info.Method));
      co_return co_await next(ctx, info);
    }
    auto token = co_await tokener_->GetBearerToken(ctx);
    if (!token) co_return errors::Prefix("get auth data on the client: ", token.error());
    CallInfo first = info;
    first.Set(std::string(kAuthorization), "Bearer " + token->Token);
    Err err = co_await next(ctx, first);
    if (serviceerror::CodeOf(err) != serviceerror::GRPCCode::kUnauthenticated) co_return err;

    Err handled = co_await tokener_->HandleError(ctx, *token, err);
    if (handled == err) co_return err;
    if (handled) co_return errors::Prefix("handle error: ", handled);
    auto again = co_await tokener_->GetBearerToken(ctx);
    if (!again) co_return errors::Prefix("get auth data on the client (second attempt): ", again.error());
    logging::Info(ctx, "retry grpc call with new credentials", logging::String("previous_error", err.Text()),
                  logging::String("method", info.Method));
    info.Set(std::string(kAuthorization), "Bearer " + again->Token);
    co_return co_await next(ctx, info);
  }

 private:
  auth::BearerTokenerPtr tokener_;
};

class RequestID final : public Middleware {
 public:
  asio::awaitable<Err> Call(const Context& ctx, CallInfo& info, Next next) override {
    auto id = nid::NewRandomUUID();
    if (!id) co_return errors::Prefix("request id: ", id.error());
    logging::Debug(ctx, "created new request id", logging::RequestIDAttr(*id),
                   logging::String("method", info.Method));
    info.Set(std::string(kRequestID), *id);
    const Context with_id = logging::WithAttrs(ctx, logging::RequestIDAttr(std::move(*id)));
    co_return co_await next(with_id, info);
  }
};

class LoggingDetails final : public Middleware {
 public:
  asio::awaitable<Err> Call(const Context& ctx, CallInfo& info, Next next) override {
    const auto start = std::chrono::steady_clock::now();
    auto header = std::make_shared<serviceerror::Header>();
    info.ResponseHeader = header;
    const std::string method = info.Method;
    Err err = co_await next(ctx, info);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (err) {
      err = serviceerror::FromRPCError(err, *header);
      logging::Debug(ctx, "grpc call failed", logging::String("method", method),
                     logging::Duration("elapsed", elapsed), logging::ErrAttr(err));
    } else {
      logging::Debug(ctx, "grpc call finished", logging::String("method", method),
                     logging::Duration("elapsed", elapsed));
    }
    co_return err;
  }
};

}  // namespace

MiddlewarePtr NewIdempotencyKey() { return std::make_shared<IdempotencyKey>(); }
MiddlewarePtr NewTimeout(std::chrono::nanoseconds timeout) { return std::make_shared<Timeout>(timeout); }
MiddlewarePtr NewAuth(auth::BearerTokenerPtr tokener) { return std::make_shared<Auth>(std::move(tokener)); }
MiddlewarePtr NewRequestID() { return std::make_shared<RequestID>(); }
MiddlewarePtr NewLoggingDetails() { return std::make_shared<LoggingDetails>(); }

}  // namespace tovik::sdk::conn
