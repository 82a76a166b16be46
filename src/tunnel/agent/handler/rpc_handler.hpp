#pragma once

// The RPC control session of one edge connection, on its "rpc" stream: the
// stream becomes a framed-RPC connection; the agent registers its tunnel
// (TunnelService/Register), marks the connection registered, heartbeats,
// serves the edge's AgentService calls (GetToken from the token provider;
// Drain unimplemented) and unregisters once on a graceful shutdown.
//
//   auto h = handler::NewRPCHandler(cfg, {}, metrics);
//   co_await h->Handle(w, r);   // returns when the session ends
//
// The session ends without error when the stream ends, the connection's
// context ends, or after a graceful shutdown's Unregister; with "control
// plane unresponsive, dropping connection" after three heartbeats in a row
// failed.
//
// Thread safety: one RPCHandler serves every rpc stream; Handle runs on the
// stream's executor.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "framework/errors/err.hpp"
#include "net/h2/server.hpp"
#include "rpc/middleware.hpp"
#include "tunnel/agent/handler/config.hpp"

namespace tovik::tunnel::agent::handler {

struct RPCSessionSettings {
  std::chrono::nanoseconds heartbeat_interval = std::chrono::seconds(30);
  std::chrono::nanoseconds call_timeout = std::chrono::seconds(10);  // each call to the edge
  int max_failed_heartbeats = 3;                                     // in a row
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(10);  // per frame
  int max_inflight = 16;                                             // edge calls served at once
};

inline constexpr std::string_view kAgentVersion = "1.0.0";

// The process's call instruments; either may be null (not counted).
struct RPCMetrics {
  std::shared_ptr<const rpc::CallMetrics> server;
  std::shared_ptr<const rpc::CallMetrics> client;
};

class RPCHandler {
 public:
  RPCHandler(const Config& config, RPCSessionSettings settings, RPCMetrics metrics);
  boost::asio::awaitable<Err> Handle(net::h2::ResponseWriter& w, net::h2::Request& r);

 private:
  class Session;
  service::RegistryPtr registry_;
  std::string tunnelID_;
  std::shared_ptr<auth::TokenProvider> tokenProvider_;
  RPCSessionSettings settings_;
  RPCMetrics metrics_;
};

std::shared_ptr<RPCHandler> NewRPCHandler(const Config& config, RPCSessionSettings settings = {},
                                          RPCMetrics metrics = {});

}  // namespace tovik::tunnel::agent::handler
