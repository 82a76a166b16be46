#pragma once

// The agent application: starting it opens the edge connections (the
// supervisor), stopping it closes them gracefully; and it is the handler of
// every stream the edge opens, which it dispatches by the stream type.
//
//   auto agent = std::make_shared<app::AgentApp>();
//   auto entry = lifecycle::NewEntrypoint(ctx, {observability, agent});  // injects, then Start
//   registry->... agent->IsReady(), agent->ActiveConnections()          // /readyz and gauges
//
// Dispatch by Zq-t, compared exactly: "tcp" to the TCP handler and "http"
// to the HTTP handler (both counted in the agent metrics; an HTTP stream
// through a status recorder, by service and status); "ctrl" to the control
// handler (the JSON registration, on every connection whatever its
// protocol); "rpc" to the RPC control session; anything else, an absent
// header included, 400 "unknown stream type" with a Warn record. A handler error
// that is not an ordinary end of the connection is logged as "handler error".
//
// Thread safety: ServeHTTP runs on every stream of every connection at once
// and keeps no shared mutable state; IsReady and ActiveConnections may be
// called from any thread at any time; Start, Stop and Kill from the start-up
// thread.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/async/runtime.hpp"
#include "framework/errors/err.hpp"
#include "framework/lifecycle/lifecycle.hpp"
#include "net/h2/server.hpp"
#include "tunnel/agent/agentmetrics/agentmetrics.hpp"
#include "tunnel/agent/connector/connector.hpp"
#include "tunnel/agent/dialer/dialer.hpp"
#include "tunnel/agent/handler/control_handler.hpp"
#include "tunnel/agent/handler/http_handler.hpp"
#include "tunnel/agent/handler/rpc_handler.hpp"
#include "tunnel/agent/handler/tcp_handler.hpp"
#include "tunnel/agent/service/registry.hpp"
#include "tunnel/agent/supervisor/supervisor.hpp"

namespace tovik::app {

// The tunnel ID and the connection count are types of their own so that
// they can be injected by type, apart from any other text or integer.
struct TunnelID {
  std::string value;
  friend bool operator==(const TunnelID&, const TunnelID&) = default;
};
struct HAConnections {
  std::int64_t value = 0;
  friend bool operator==(const HAConnections&, const HAConnections&) = default;
};

// How long open streams may run on after Stop began.
inline constexpr std::chrono::seconds kShutdownGrace{10};

class AgentApp final : public framework::lifecycle::IApp {
 public:
  // Filled by the container before Start (InjectFields).
  app::TunnelID TunnelID;
  std::shared_ptr<tunnel::agent::service::Registry> ServiceRegistry;
  std::shared_ptr<tunnel::agent::dialer::Dialer> Dialer;
  std::shared_ptr<tunnel::agent::connector::Connector> Connector;
  std::shared_ptr<tunnel::agent::handler::ControlHandler> ControlHandler;
  std::shared_ptr<tunnel::agent::handler::RPCHandler> RPCHandler;
  std::shared_ptr<tunnel::agent::handler::TCPHandler> TCPHandler;
  std::shared_ptr<tunnel::agent::handler::HTTPHandler> HTTPHandler;
  std::shared_ptr<tunnel::agent::agentmetrics::Metrics> Metrics;
  app::HAConnections HAConns;
  // The workers the connections run on; set by whoever builds the
  // application (the owner of the workers), not injected.
  std::shared_ptr<framework::async::Runtime> Runtime;

  AgentApp() = default;
  ~AgentApp() override;

  void InjectFields(framework::di::Fields& fields) override;
  Err Start() override;
  Err Stop() override;
  // Drops every edge connection at once.
  Err Kill();
  bool IsReady() const;
  std::int64_t ActiveConnections() const;

  boost::asio::awaitable<Err> ServeHTTP(net::h2::ResponseWriter& w, net::h2::Request& r);

 private:
  boost::asio::awaitable<Err> ServeTCP(net::h2::ResponseWriter& w, net::h2::Request& r);
  boost::asio::awaitable<Err> ServeHTTPStream(net::h2::ResponseWriter& w, net::h2::Request& r);

  tunnel::agent::supervisor::SupervisorPtr supervisor_;
  // What IsReady and ActiveConnections read from other threads.
  std::atomic<const tunnel::agent::supervisor::Supervisor*> running_{nullptr};
};

}  // namespace tovik::app
