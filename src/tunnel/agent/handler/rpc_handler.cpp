/*
 * Runs one control session over an accepted stream, with calls going both ways on the same peer.
 * Handle builds the router that answers the edge and the peer that carries the calls, then drives
 * a Session through Register and, only if that succeeds, Run. Run sleeps on one timer that serves
 * both as heartbeat clock and as wake-up for shutdown, peer end and context end. Whatever the
 * outcome after the peer exists, Handle closes it before returning the session's result.
 */
#include "tunnel/agent/handler/rpc_handler.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "auth/token_provider.hpp"
#include "framework/async/context_await.hpp"
#include "framework/errors/error.hpp"
#include "framework/logging/logger.hpp"
#include "rpc/error.hpp"
#include "tunnel.pb.h"
#include "tunnel/agent/supervisor/supervisor.hpp"
#include "tunnel/common/h2conn/accept_conn.hpp"
#include "tunnel/common/tunnelrpc/tunnelrpc.hpp"

namespace tovik::tunnel::agent::handler {
namespace {

namespace asio = boost::asio;
namespace async = framework::async;
namespace context = framework::context;
namespace errors = framework::errors;
namespace logging = framework::logging;
namespace tunnelrpc = common::tunnelrpc;

// GetToken answered from the token provider; Drain keeps its default.
class AgentServiceImpl final : public tunnelrpc::AgentService {
 public:
  // Keeps only a reference. The provider is held by the RPCHandler's shared pointer, so the
  // handler has to outlive every session it runs.
  explicit AgentServiceImpl(auth::TokenProvider& tokens) : tokens_(tokens) {}
  asio::awaitable<Err> GetToken(const context::Context& ctx, const GetTokenRequest&, GetTokenResponse& resp) override {
    auto token = co_await tokens_.GetToken(ctx);
    // A provider failure reaches the edge as an unavailable error carrying the provider's text.
    if (!token) co_return rpc::NewError(rpc::Code::kUnavailable, token.error().Text());
    resp.set_auth_token(std::move(*token));
    co_return Err{};
  }

 private:
  auth::TokenProvider& tokens_;
};

}  // namespace

// One control session: the steps after the stream became a connection.
class RPCHandler::Session {
 public:
  // Stores references to the handler, context and peer, so all three must outlive the session.
  // Handle ensures this for the peer by declaring it first.
  Session(const RPCHandler& h, const context::Context& ctx, rpc::Peer& peer, asio::any_io_executor ex)
      : h_(h), ctx_(ctx), peer_(peer), client_(peer), ex_(std::move(ex)) {}

  asio::awaitable<Err> Register() {
    auto token = co_await h_.tokenProvider_->GetToken(ctx_);
    if (!token) co_return errors::Wrap(token.error(), "get IAM token");
    RegisterRequest req;
    req.set_tunnel_id(h_.tunnelID_);
    // Copied rather than moved, because the same token is handed to HandleTokenError if the
    // registration fails.
    req.set_auth_token(*token);
    req.set_agent_version(std::string(kAgentVersion));
    for (const auto& entry : h_.registry_->List()) {
      auto* s = req.add_services();
      s->set_name(entry.Name);
      s->set_type(entry.Type.value);
      s->set_protocol(entry.Protocol.value);
    }
    RegisterResponse resp;
    // The timeout starts here, so it bounds the registration call but not the token fetch above.
    auto [call_ctx, release] = context::WithTimeout(ctx_, ex_, h_.settings_.call_timeout);
    Err err = co_await client_.Register(call_ctx, req, resp);
    release();
    if (err) {
      (void)co_await h_.tokenProvider_->HandleTokenError(ctx_, *token, err);
      co_return errors::Wrap(err, "register tunnel");
    }
    // Reached only after the edge has accepted; a failed registration returns earlier and never
    // marks the connection registered.
    supervisor::NotifyRegistered(ctx_);
    logging::Info(ctx_, "registration accepted by edge", logging::String("agent_id", resp.agent_id()),
                  logging::String("edge_instance", resp.edge_instance_id()),
                  logging::Int("services_count", resp.endpoints_size()));
    for (const auto& e : resp.endpoints()) {
      logging::Info(ctx_, "service endpoint", logging::String("name", e.name()), logging::String("endpoint", e.endpoint()));
    }
    co_return Err{};
  }

  // Sends heartbeats until a signal or too many failures end the session. The callbacks only set a
  // flag and cancel the timer; the decision is taken at the top of the loop. A signal that arrives
  // during a heartbeat finds no pending wait to cancel, but its flag stays set and is seen on the
  // next pass.
  asio::awaitable<Err> Run() {
    asio::steady_timer wake(ex_);
    bool graceful = false, peer_ended = false, session_ended = false;
    auto on = [&](bool& flag) {
      return [&flag, &wake] {
        flag = true;
        wake.cancel();
      };
    };
    // Declared after the timer and the flags, so the registrations are destroyed before the
    // objects their callbacks refer to.
    context::Registration on_graceful, on_peer_end, on_session_end;
    // The graceful context may be null; the flag then stays false and the session ends by the
    // other ways.
    if (const context::Context* g = supervisor::GracefulShutdown(ctx_)) on_graceful = g->OnDone(ex_, on(graceful));
    on_peer_end = peer_.Done().OnDone(ex_, on(peer_ended));
    on_session_end = ctx_.OnDone(ex_, on(session_ended));

    int failures = 0;
    // The first heartbeat is due one full interval after Run starts, not at once.
    auto next_tick = asio::steady_timer::clock_type::now() + h_.settings_.heartbeat_interval;
    for (;;) {
      // The order of these checks sets the priority. An ended context returns before Unregister,
      // whose call is derived from that context, while a graceful shutdown is still announced if
      // the peer has ended too.
      if (session_ended) co_return Err{};
      if (graceful) {
        co_await Unregister();
        co_return Err{};
      }
      if (peer_ended) {
        logging::Debug(ctx_, "rpc control stream closed");
        co_return Err{};
      }
      wake.expires_at(next_tick);
      auto [ec] = co_await wake.async_wait(async::kUseTuple);
      // Cancelling the coroutine also ends the wait with an error, so this test must precede the
      // one on ec, which would take it for a signal and loop again.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        co_return errors::FromCode(asio::error::operation_aborted);
      }
      if (ec) continue;  // one of the signals above
      // Advances from the planned time, not from now, so heartbeat duration does not stretch the
      // period. With a 30 s interval, a tick planned at 30 s and handled on time gives 60 s;
      // handled at 75 s it gives 75 s, one immediate heartbeat instead of a burst of missed ones.
      next_tick = std::max(next_tick + h_.settings_.heartbeat_interval, asio::steady_timer::clock_type::now());
      if (co_await Heartbeat()) {
        // A single success clears the count, so only consecutive failures add up. With the default
        // settings and every call timing out after 10 s, heartbeats start at 30, 60 and 90 s and
        // the session is dropped at about 100 s.
        failures = 0;
      } else if (++failures >= h_.settings_.max_failed_heartbeats) {
        co_return errors::New("control plane unresponsive, dropping connection");
      }
    }
  }

 private:
  asio::awaitable<bool> Heartbeat() {
    auto [call_ctx, release] = context::WithTimeout(ctx_, ex_, h_.settings_.call_timeout);
    Err err = co_await client_.Heartbeat(call_ctx);
    if (err) logging::Warn(call_ctx, "heartbeat failed", logging::ErrAttr(err));
    release();
    co_return !err;
  }

  // A failure is only logged, so a graceful shutdown still ends Run without error, after at most
  // about one call timeout.
  asio::awaitable<void> Unregister() {
    auto [call_ctx, release] = context::WithTimeout(ctx_, ex_, h_.settings_.call_timeout);
    if (Err err = co_await client_.Unregister(call_ctx)) {
      logging::Warn(call_ctx, "graceful unregister failed", logging::ErrAttr(err));
    }
    release();
  }

  const RPCHandler& h_;
  const context::Context& ctx_;
  rpc::Peer& peer_;
  tunnelrpc::TunnelClient client_;
  asio::any_io_executor ex_;
};

RPCHandler::RPCHandler(const Config& config, RPCSessionSettings settings, RPCMetrics metrics)
    : registry_(config.ServiceRegistry),
      tunnelID_(config.TunnelID),
      tokenProvider_(config.TokenProvider),
      settings_(settings),
      metrics_(std::move(metrics)) {}

asio::awaitable<Err> RPCHandler::Handle(net::h2::ResponseWriter& w, net::h2::Request& r) {
  const context::Context& ctx = r.Context();
  logging::Debug(ctx, "received rpc control stream from edge");
  // Owns the connection the peer works on. It is declared before the peer and is therefore
  // destroyed after it.
  auto conn = common::h2conn::Accept(w, r);
  if (!conn) co_return errors::Wrap(conn.error(), "accept rpc stream");

  // What the peer serves and calls with, kept off the coroutine frame.
  struct Served {
    rpc::Router router;
    std::unique_ptr<AgentServiceImpl> agent_service;
  };
  // The peer keeps a pointer to this router, so it too is declared before the peer and outlives
  // it.
  auto served = std::make_unique<Served>();
  served->router.Use({rpc::RequestIDServer(), rpc::LogServer(), rpc::MetricsServer(metrics_.server), rpc::DeadlineServer()});
  served->agent_service = std::make_unique<AgentServiceImpl>(*tokenProvider_);
  tunnelrpc::RegisterAgentService(served->router, *served->agent_service);

  rpc::PeerOptions options;
  options.base = ctx;
  options.write_timeout = settings_.write_timeout;
  options.max_inflight = settings_.max_inflight;
  options.middlewares = {rpc::RequestIDClient(), rpc::LogClient(), rpc::MetricsClient(metrics_.client)};
  const auto ex = co_await asio::this_coro::executor;
  auto peer = std::make_unique<rpc::Peer>(**conn, rpc::Proto(), &served->router, ex, std::move(options));

  Session session(*this, ctx, *peer, ex);
  Err err = co_await session.Register();
  // Skipped when registration failed, but the close below runs either way. The result of closing
  // is discarded so that it cannot replace the session's own error.
  if (!err) err = co_await session.Run();
  (void)co_await peer->Close();
  co_return err;
}

std::shared_ptr<RPCHandler> NewRPCHandler(const Config& config, RPCSessionSettings settings, RPCMetrics metrics) {
  return std::make_shared<RPCHandler>(config, settings, std::move(metrics));
}

}  // namespace tovik::tunnel::agent::handler
