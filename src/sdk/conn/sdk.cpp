/*
 * Builds the client, dials its channels and carries token exchanges over gRPC. SDK::New validates
 * the options, assembles the middleware chain and starts the background refresh last. When the
 * token cache needs a token, its source goes through TokenExchange back into SDK::Exchange, which
 * resolves the address, gets a channel from Dial and runs the chain down to ExchangeTransport.
 * That transport bridges grpc++'s callback to the awaiting coroutine. Close cancels and awaits the
 * refresh before it drops the channels, which are shared under mu_.
 */
#include "sdk/conn/sdk.hpp"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <openssl/x509.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "framework/async/context_await.hpp"
#include "framework/errors/error.hpp"
#include "sdk/auth/identity_service.hpp"
#include "vantor/iam/v1/token_exchange.grpc.pb.h"

namespace tovik::sdk::conn {

namespace asio = boost::asio;
namespace async = framework::async;
namespace context = framework::context;
namespace errors = framework::errors;
namespace logging = framework::logging;
namespace pb = vantor::iam::v1;
using context::Context;

namespace {

// The PEM roots TLS trusts: the file SSL_CERT_FILE names, else OpenSSL's
// default file; empty (grpc++'s own defaults) when that one is absent.
Result<std::string> TrustedRoots(const GetenvFunc& getenv) {
  const char* env = getenv ? getenv("SSL_CERT_FILE") : std::getenv("SSL_CERT_FILE");
  // A variable that is set but empty counts as unset. Only an explicitly named file that cannot be
  // opened is an error; a missing default file is tolerated.
  const bool named = env != nullptr && *env != '\0';
  const std::string path = named ? env : X509_get_default_cert_file();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (!named) return std::string();
    return std::unexpected(errors::Plain(fmt::format("read SSL_CERT_FILE {}: cannot open the file", path)));
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// How long after our context's deadline grpc ends a call by itself.
constexpr std::chrono::seconds kDeadlineBackstop{1};

// Channel arguments are ints, so anything above INT_MAX milliseconds, about 24.8 days, is capped
// instead of wrapping. Fractions are dropped: 1.5ms becomes 1.
int Millis(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// One unary Exchange call on a channel, completed by grpc++ on its own
// thread and resumed on the caller's executor.
class ExchangeTransport final : public Transport {
 public:
  // Keeps references to both messages, so the caller must hold them until Invoke has finished;
  // SDK::Exchange has them as locals of its coroutine.
  ExchangeTransport(std::shared_ptr<grpc::Channel> channel, const pb::ExchangeTokenRequest& request,
                    pb::CreateTokenResponse& response)
      : channel_(std::move(channel)), request_(request), response_(response) {}

  asio::awaitable<Err> Invoke(const Context& ctx, const CallInfo& info) override {
    // A context that has already ended costs no network call.
    if (Err err = ctx.Err()) co_return err;
    // Everything grpc++ reads or writes during the call lives here, and the callbacks share
    // ownership, so it outlasts the coroutine frame if need be. Each Invoke makes a new one
    // because a ClientContext serves a single call.
    struct State {
      grpc::ClientContext cc;
      std::unique_ptr<pb::TokenExchangeService::Stub> stub;
      pb::ExchangeTokenRequest request;
      pb::CreateTokenResponse response;
    };
    auto state = std::make_shared<State>();
    state->stub = pb::TokenExchangeService::NewStub(channel_);
    state->request = request_;
    for (const auto& [k, v] : info.Outgoing) state->cc.AddMetadata(k, v);
    // The context's clock and the system clock need not agree, so the remaining time is carried
    // over instead of the time point. With 5s left, grpc's deadline is 6s from now, backstop
    // included.
    if (auto deadline = ctx.Deadline()) {
      // Our context's own timer ends the call (TryCancel below), so the error
      // tells whose deadline passed; grpc's, a little later, is the backstop.
      state->cc.set_deadline(std::chrono::system_clock::now() + (*deadline - context::Clock::now()) +
                             kDeadlineBackstop);
    }
    // Held in a local so that the registration spans the await below; the lambda owns the state it
    // cancels.
    const context::Registration done = ctx.OnDone([state] { state->cc.TryCancel(); });
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    // The initiation is named: g++ 12 destroys a temporary of a co_await
    // expression twice, and this one holds a reference to the call's state.
    auto initiate = [state, ex](auto handler) {
      // Cancelling the awaiting coroutine also becomes TryCancel. The handler isn't completed
      // here: grpc++ still reports the cancelled call through the callback, so it runs only once.
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.assign([state](asio::cancellation_type) { state->cc.TryCancel(); });
      // The callback is stored in a std::function, which needs a copyable target, while the
      // handler can only be moved. The shared pointer makes the lambda copyable, and the optional
      // lets the handler be moved out and its slot emptied.
      auto held = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
      state->stub->async()->Exchange(&state->cc, &state->request, &state->response,
                                     [held, ex](grpc::Status status) {
                                       // This runs on a grpc++ thread; posting brings the
                                       // coroutine back to the executor it was started on.
                                       asio::post(ex, [held, status = std::move(status)]() mutable {
                                         // The handler is moved out and its old storage emptied
                                         // before it is called, since the call resumes the
                                         // coroutine, which may finish and free what it owns.
                                         // Clearing the slot drops the cancellation lambda and its
                                         // hold on the state.
                                         auto h = std::move(**held);
                                         held->reset();
                                         asio::get_associated_cancellation_slot(h).clear();
                                         std::move(h)(std::move(status));
                                       });
                                     });
    };
    auto result = co_await asio::async_initiate<const async::TupleToken&, void(grpc::Status)>(std::move(initiate),
                                                                                         async::kUseTuple);
    const grpc::Status status = std::get<0>(std::move(result));
    // Copied for failed calls too, so error reports can use the response's header. The strings are
    // built anew because grpc's views point into the ClientContext, and repeated keys stay as
    // separate entries.
    if (info.ResponseHeader != nullptr) {
      for (const auto* md : {&state->cc.GetServerInitialMetadata(), &state->cc.GetServerTrailingMetadata()}) {
        for (const auto& [k, v] : *md) info.ResponseHeader->emplace_back(std::string(k.data(), k.size()),
                                                                         std::string(v.data(), v.size()));
      }
    }
    // Only a failed call is rewritten: a response that arrived just as the context ended is still
    // delivered.
    if (!status.ok() && ctx.IsDone()) {
      // Our context ended the call: say so as the call's status.
      const Err why = ctx.Err();
      const auto code = errors::Is(why, context::DeadlineExceeded()) ? serviceerror::GRPCCode::kDeadlineExceeded
                                                                      : serviceerror::GRPCCode::kCanceled;
      co_return serviceerror::StatusError::New(code, why.Text());
    }
    if (!status.ok()) {
      // The cast relies on GRPCCode using the same numbers as grpc::StatusCode.
      co_return serviceerror::StatusError::New(static_cast<serviceerror::GRPCCode>(status.error_code()),
                                               status.error_message(), status.error_details());
    }
    // The caller's message is touched only on success.
    response_ = std::move(state->response);
    co_return Err{};
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  const pb::ExchangeTokenRequest& request_;
  pb::CreateTokenResponse& response_;
};

// Parameters are taken by value so that the coroutine frame owns the cache and the context for as
// long as the task runs. An error after the context has ended is the expected result of Close and
// isn't logged.
asio::awaitable<void> RunRefresh(std::shared_ptr<auth::CachedServiceTokener> cache, Context ctx) {
  Err err = co_await cache->Run(ctx);
  if (err && !ctx.IsDone()) logging::Error(ctx, "background token refresh failed", logging::ErrAttr(err));
}

}  // namespace

// The checks run in a fixed order and the first failure is returned, so a zero timeout is reported
// ahead of a missing domain. No SDK object exists until all of them have passed.
Result<std::shared_ptr<SDK>> SDK::New(const Context& ctx, Options options) {
  if (options.Domain && options.Domain->empty()) return std::unexpected(errors::Plain("empty domain provided"));
  if (options.Timeout == std::chrono::nanoseconds::zero()) return std::unexpected(errors::Plain("zero timeout provided"));
  if (options.Timeout < std::chrono::nanoseconds::zero()) {
    return std::unexpected(errors::Plain("negative timeout provided"));
  }
  if (options.AuthTimeout == std::chrono::nanoseconds::zero()) {
    return std::unexpected(errors::Plain("zero auth timeout provided"));
  }
  if (options.AuthTimeout < std::chrono::nanoseconds::zero()) {
    return std::unexpected(errors::Plain("negative auth timeout provided"));
  }
  auto keep_alive = KeepAliveFromEnv(options.Getenv);
  if (!keep_alive) return std::unexpected(keep_alive.error());
  if (!options.Domain) {
    return std::unexpected(
        errors::Plain("missing mandatory kelbin.WithDomain option or kelbin.WithConfigReader option"));
  }
  if (options.Credentials != nullptr && !options.Executor) {
    return std::unexpected(errors::Plain("no executor for the background token refresh"));
  }
  auto roots = TrustedRoots(options.Getenv);
  if (!roots) return std::unexpected(roots.error());

  // The constructor is private, which rules out std::make_shared. Ownership by shared_ptr is
  // needed at once, for the weak pointer handed to TokenExchange below.
  std::shared_ptr<SDK> sdk(new SDK());
  sdk->domain_ = *options.Domain;
  sdk->keep_alive_ = *keep_alive;
  sdk->user_agent_ = UserAgent(options.UserAgentPrefix);
  sdk->root_certs_ = std::move(*roots);

  // Order matters: this outer limit spans fetching the token and both attempts of the
  // authentication step, while options.Timeout, added after that step, starts afresh for each
  // attempt. With the defaults, one attempt gets 60s within 15 minutes overall.
  std::vector<MiddlewarePtr> chain{NewIdempotencyKey(), NewTimeout(options.AuthTimeout)};
  if (options.Credentials != nullptr) {
    auto requester = std::make_shared<auth::ServiceAccountExchangeTokenRequester>(options.Credentials);
    auto source = std::make_shared<auth::ExchangeableBearerTokener>(std::move(requester));
    // TokenExchange keeps only a weak pointer. The SDK owns the tokener built on this source, so a
    // strong one would form a cycle and the destructor would never run.
    source->SetClient(std::make_shared<TokenExchange>(sdk));
    auth::CacheOptions cache = std::move(options.Cache);
    cache.Logger = options.Logger ? *options.Logger : logging::FromContext(ctx);
    sdk->tokener_ = std::make_shared<auth::CachedServiceTokener>(std::move(source), std::move(cache));
    chain.push_back(NewAuth(sdk->tokener_));
  }
  chain.push_back(NewTimeout(options.Timeout));
  chain.push_back(NewRequestID());
  chain.push_back(NewLoggingDetails());
  sdk->chain_ = std::make_unique<CallChain>(std::move(chain));
  // The move comes after the last use of the local options; from here on, Decorate and Spawn read
  // the stored copy.
  sdk->options_ = std::move(options);
  // Started last, because the task may run on another thread at once and reach chain_, options_
  // and the other fields through Exchange.
  if (sdk->tokener_ != nullptr) {
    const Context refresh_ctx = sdk->Decorate(sdk->refresh_.Ctx());
    sdk->refresh_.Spawn(sdk->options_.Executor, RunRefresh(sdk->tokener_, refresh_ctx));
  }
  return sdk;
}

// Does nothing more if Close was already called; there is nobody left to take the error.
SDK::~SDK() { (void)Close(); }

Context SDK::Decorate(const Context& ctx) const {
  return options_.Logger ? logging::ToContext(ctx, *options_.Logger) : ctx;
}

asio::awaitable<Result<auth::BearerToken>> SDK::GetBearerToken(const Context& ctx) {
  if (tokener_ == nullptr) co_return std::unexpected(errors::Plain("tokener not initialized"));
  co_return co_await tokener_->GetBearerToken(ctx);
}

// An override is returned exactly as configured, with no port added; only the conventional route
// goes through DomainWithPort.
Result<std::string> SDK::Resolve(std::string_view service_id) const {
  if (auto it = options_.Addresses.find(service_id); it != options_.Addresses.end()) return it->second;
  return ResolveServiceAddress(service_id, domain_);
}

Result<std::shared_ptr<grpc::Channel>> SDK::Dial(const std::string& address) {
  // Lookup and insertion share one lock, so two simultaneous first calls for an address get the
  // same channel. Testing dialer_closed_ under it keeps a late Dial from adding a channel after
  // Close has cleared the map.
  const std::lock_guard lock(mu_);
  if (dialer_closed_) return std::unexpected(errors::Plain("dialer is closed"));
  if (auto it = conns_.find(address); it != conns_.end()) return it->second;
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = root_certs_;
  grpc::ChannelArguments args;
  args.SetUserAgentPrefix(user_agent_);
  // When keep-alive is off, grpc's own settings stay untouched.
  if (keep_alive_.Enabled) {
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, Millis(keep_alive_.Time));
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, Millis(keep_alive_.Timeout));
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, keep_alive_.PermitWithoutStream ? 1 : 0);
  }
  // The channel connects lazily: a missing server shows at the first call.
  auto channel = grpc::CreateCustomChannel(address, grpc::SslCredentials(tls), args);
  conns_.emplace(address, channel);
  return channel;
}

asio::awaitable<Result<auth::ExchangeTokenResponse>> SDK::Exchange(const Context& ctx,
                                                                  const auth::ExchangeTokenRequest& request,
                                                                  const CallOptions& call) {
  auto address = Resolve(auth::kTokenExchangeServiceID);
  if (!address) co_return std::unexpected(address.error());
  auto channel = Dial(*address);
  if (!channel) co_return std::unexpected(channel.error());
  pb::ExchangeTokenRequest req;
  req.set_grant_type(request.GrantType);
  req.set_requested_token_type(request.RequestedTokenType);
  req.set_subject_token(request.SubjectToken);
  req.set_subject_token_type(request.SubjectTokenType);
  pb::CreateTokenResponse resp;
  // The transport refers to req and resp, which live in this coroutine's frame and so last across
  // the await.
  ExchangeTransport transport(std::move(*channel), req, resp);
  CallInfo info;
  info.Method = std::string(auth::kTokenExchangeMethod);
  info.DisableAuth = call.DisableAuth;
  info.IdempotencyKey = call.IdempotencyKey;
  // A named local, since the chain takes the context by reference and uses it across suspensions.
  const Context call_ctx = Decorate(ctx);
  Err err = co_await chain_->Invoke(call_ctx, info, transport);
  if (err) co_return std::unexpected(std::move(err));
  co_return auth::ExchangeTokenResponse{.AccessToken = std::move(*resp.mutable_access_token()),
                                        .TokenType = resp.token_type(),
                                        .ExpiresIn = resp.expires_in()};
}

Err SDK::Close() {
  // The exchange lets one caller through; a second one returns at once without waiting for the
  // first to finish.
  if (closed_.exchange(true)) return {};
  refresh_.Cancel();
  Err err;
  // Without an executor no refresh was started, because New demands one whenever there are
  // credentials.
  if (options_.Executor) err = async::RunBlocking(options_.Executor, refresh_.Wait());
  // Locked only after the wait: a refresh still running may need mu_ in Dial, and holding it here
  // could deadlock. A call in progress keeps its own reference to its channel, so clearing the map
  // doesn't destroy that channel.
  const std::lock_guard lock(mu_);
  dialer_closed_ = true;
  conns_.clear();
  return err;
}

asio::awaitable<Result<auth::ExchangeTokenResponse>> TokenExchange::Exchange(const Context& ctx,
                                                                            const auth::ExchangeTokenRequest& request) {
  // The locked pointer keeps the SDK alive until the exchange ends; once the SDK is gone, the
  // result is the same error Dial gives after Close.
  auto sdk = sdk_.lock();
  if (sdk == nullptr) co_return std::unexpected(errors::Plain("dialer is closed"));
  CallOptions call;
  // With authentication on, the chain would ask the tokener for a token in the middle of obtaining
  // that very token.
  call.DisableAuth = true;
  co_return co_await sdk->Exchange(ctx, request, call);
}

}  // namespace tovik::sdk::conn
