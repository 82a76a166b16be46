#pragma once

// The control session's two services over a framed-RPC peer: the edge's
// TunnelService and the agent's AgentService, each with its client.
//
//   tunnelrpc::TunnelClient edge(peer);
//   RegisterResponse resp;                       // messages: "tunnel.pb.h"
//   Err err = co_await edge.Register(ctx, req, resp);
//
//   tunnelrpc::RegisterAgentService(router, agent_service);
//   tunnelrpc::AgentClient agent(peer);          // the edge's end
//   err = co_await agent.GetToken(ctx, token_resp);
//
// Thread safety: a client belongs to its peer's executor; an AgentService
// implementation is called there too.

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "framework/context/context.hpp"
#include "framework/errors/err.hpp"
#include "rpc/peer.hpp"

class RegisterRequest;
class RegisterResponse;
class GetTokenRequest;
class GetTokenResponse;
class DrainRequest;
class DrainResponse;

namespace tovik::tunnel::common::tunnelrpc {

namespace asio = boost::asio;
namespace context = framework::context;

inline constexpr std::string_view kRegisterMethod = "/TunnelService/Register";
inline constexpr std::string_view kHeartbeatMethod = "/TunnelService/Heartbeat";
inline constexpr std::string_view kUnregisterMethod = "/TunnelService/Unregister";
inline constexpr std::string_view kGetTokenMethod = "/AgentService/GetToken";
inline constexpr std::string_view kDrainMethod = "/AgentService/Drain";

// The agent's end of the edge's TunnelService.
class TunnelClient {
 public:
  explicit TunnelClient(rpc::Peer& peer) : peer_(peer) {}
  asio::awaitable<Err> Register(const context::Context& ctx, const RegisterRequest& req, RegisterResponse& resp);
  asio::awaitable<Err> Heartbeat(const context::Context& ctx);
  asio::awaitable<Err> Unregister(const context::Context& ctx);

 private:
  rpc::Peer& peer_;
};

// The edge's end of the agent's AgentService.
class AgentClient {
 public:
  explicit AgentClient(rpc::Peer& peer) : peer_(peer) {}
  asio::awaitable<Err> GetToken(const context::Context& ctx, GetTokenResponse& resp);
  asio::awaitable<Err> Drain(const context::Context& ctx, const DrainRequest& req);

 private:
  rpc::Peer& peer_;
};

// What the agent serves to the edge. The defaults answer unimplemented
// ("method GetToken not implemented", "method Drain not implemented").
class AgentService {
 public:
  virtual ~AgentService() = default;
  virtual asio::awaitable<Err> GetToken(const context::Context& ctx, const GetTokenRequest& req,
                                        GetTokenResponse& resp);
  virtual asio::awaitable<Err> Drain(const context::Context& ctx, const DrainRequest& req, DrainResponse& resp);
};

// One router handler per AgentService method; `service` outlives the router.
void RegisterAgentService(rpc::Router& router, AgentService& service);

}  // namespace tovik::tunnel::common::tunnelrpc
