/*
 * Maps typed calls onto named invocations of an RPC peer, and incoming router calls onto
 * AgentService methods. Both directions share the method-name constants, so a client and its
 * handler meet under the same string. Failures travel back as Err values.
 */
#include "tunnel/common/tunnelrpc/tunnelrpc.hpp"

#include "rpc/error.hpp"
#include "tunnel.pb.h"

namespace tovik::tunnel::common::tunnelrpc {
namespace {

// A router handler that decodes Req, runs `method` on the service and
// answers with its Resp.
template <class Req, class Resp>
rpc::Handler Serve(AgentService& service,
                   asio::awaitable<Err> (AgentService::*method)(const context::Context&, const Req&, Resp&)) {
  // The captures live in the handler, not in the coroutine's frame, so the handler must outlive
  // each call it has started.
  return [&service, method](const context::Context& ctx, const rpc::Codec& codec,
                            std::string_view body) -> asio::awaitable<Result<std::unique_ptr<rpc::Message>>> {
    Req req;
    // A body that does not decode ends the call before the service is reached.
    if (Err err = codec.Unmarshal(body, req)) co_return std::unexpected(err);
    auto resp = std::make_unique<Resp>();
    if (Err err = co_await (service.*method)(ctx, req, *resp)) co_return std::unexpected(err);
    co_return std::unique_ptr<rpc::Message>(std::move(resp));
  };
}

}  // namespace

asio::awaitable<Err> TunnelClient::Register(const context::Context& ctx, const RegisterRequest& req,
                                            RegisterResponse& resp) {
  co_return co_await peer_.Invoke(ctx, std::string(kRegisterMethod), req, &resp);
}

asio::awaitable<Err> TunnelClient::Heartbeat(const context::Context& ctx) {
  // Decoded and dropped: the caller learns only whether the call failed.
  HeartbeatResponse resp;
  co_return co_await peer_.Invoke(ctx, std::string(kHeartbeatMethod), HeartbeatRequest(), &resp);
}

asio::awaitable<Err> TunnelClient::Unregister(const context::Context& ctx) {
  UnregisterResponse resp;
  co_return co_await peer_.Invoke(ctx, std::string(kUnregisterMethod), UnregisterRequest(), &resp);
}

asio::awaitable<Err> AgentClient::GetToken(const context::Context& ctx, GetTokenResponse& resp) {
  co_return co_await peer_.Invoke(ctx, std::string(kGetTokenMethod), GetTokenRequest(), &resp);
}

asio::awaitable<Err> AgentClient::Drain(const context::Context& ctx, const DrainRequest& req) {
  DrainResponse resp;
  co_return co_await peer_.Invoke(ctx, std::string(kDrainMethod), req, &resp);
}

asio::awaitable<Err> AgentService::GetToken(const context::Context&, const GetTokenRequest&, GetTokenResponse&) {
  // An implementation that does not override this method still answers the edge with a definite
  // code.
  co_return rpc::NewError(rpc::Code::kUnimplemented, "method GetToken not implemented");
}

asio::awaitable<Err> AgentService::Drain(const context::Context&, const DrainRequest&, DrainResponse&) {
  co_return rpc::NewError(rpc::Code::kUnimplemented, "method Drain not implemented");
}

void RegisterAgentService(rpc::Router& router, AgentService& service) {
  // Calling through a pointer to a virtual member picks the override, so a derived service needs
  // no registration of its own.
  router.HandleRaw(std::string(kGetTokenMethod), Serve(service, &AgentService::GetToken));
  router.HandleRaw(std::string(kDrainMethod), Serve(service, &AgentService::Drain));
}

}  // namespace tovik::tunnel::common::tunnelrpc
