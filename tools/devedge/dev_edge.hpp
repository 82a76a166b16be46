#pragma once

// The dev edge: the edge core (edge.hpp) with a control plane, public fronts
// per service, an optional metadata token endpoint and a state file.
//
//   auto edge = devedge::DevEdge::New(io.get_executor(), cfg);    // binds the ports
//   (*edge)->Start();  ...  co_await (*edge)->Stop();
//
// On every agent connection that agreed on "h2" it opens a "ctrl" stream,
// reads the agent's announcement (one JSON line: tunnel ID, agent ID, bearer
// token, services, version) within Config::registration_timeout, checks the
// token (against Config::token, or any when there is none), publishes each
// announced service on a public port (HTTP front or raw TCP, the port named
// on the command line or a free one) and answers the verdict with each
// service's public endpoint; the connection then carries public traffic
// until the control stream or the connection ends. An agent that answers
// the "ctrl" stream with 501 has no control plane yet: its connection is
// ready at once and the services of the command line are published for it.
// On "tovik2" connections the control stream is "rpc": the dev edge serves
// TunnelService on it (Register with the same token check and endpoints,
// Heartbeat, Unregister), and may call the agent's AgentService over the
// same peer (CallAgents, behind the admin endpoint of admin.hpp). A bad
// announcement, a wrong token or a silent agent ends that agent's connection
// with a record; the other connections keep working.
//
// Thread safety: on the executor given to New.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/errors/err.hpp"
#include "net/h2/client.hpp"
#include "tools/devedge/edge.hpp"
#include "tunnel/common/protocol/protocol.hpp"

namespace tovik::devedge {

// A service named on the command line: NAME=TYPE[:PORT].
struct ServiceSpec {
  std::string name;
  std::string type;  // "http" or "tcp"
  std::uint16_t port = 0;
  friend bool operator==(const ServiceSpec&, const ServiceSpec&) = default;
};
Result<ServiceSpec> ParseServiceSpec(std::string_view text);

// What an agent sends on the control stream.
struct Announcement {
  std::string tunnel_id;
  std::string agent_id;
  std::string auth_token;
  std::vector<tunnel::common::protocol::Service> services;
  std::string agent_version;
};
// One JSON object; a missing tunnel or agent ID, or a service without a
// name or with an unknown type, is an error.
Result<Announcement> ParseAnnouncement(std::string_view json);
// The verdict line: {"status":"ok","services":[...]} or
// {"status":"rejected","error":...}, with a trailing newline.
std::string Verdict(std::string_view error, const std::vector<tunnel::common::protocol::ServiceEndpoint>& endpoints);

class DevEdge {
 public:
  struct Config {
    Edge::Options edge;
    std::vector<ServiceSpec> services;
    // The bearer token agents must present; none: any is accepted.
    std::optional<std::string> token;
    // Where the certificate made at start is written (PEM), for the agent's
    // SSL_CERT_FILE, with its key beside it (<cert_out>.key, owner only);
    // empty: not written. When both files exist already they are used
    // instead of a new certificate, so that an agent keeps trusting a
    // restarted dev edge.
    std::string cert_out;
    // JSON state, rewritten on every change: listen address, certificate
    // file, metadata URL, registered agents and public endpoints.
    std::string state_file;
    // A fake metadata token endpoint on this port of 127.0.0.1, handing out
    // `token` (made at random when there is none); none: not served.
    std::optional<std::uint16_t> metadata_port;
    // The admin endpoint (admin.hpp) on this port of 127.0.0.1; none: not
    // served.
    std::optional<std::uint16_t> admin_port;
    // Each call the admin endpoint makes to an agent.
    std::chrono::milliseconds agent_call_timeout{5000};
    std::chrono::milliseconds registration_timeout{10000};
  };

  static Result<std::unique_ptr<DevEdge>> New(asio::any_io_executor ex, Config config);
  ~DevEdge();

  void Start();
  asio::awaitable<void> Stop();
  Edge& Core() { return *edge_; }
  std::vector<tunnel::common::protocol::ServiceEndpoint> Endpoints() const;
  std::uint16_t MetadataPort() const { return metadata_port_; }
  std::uint16_t AdminPort() const { return admin_port_; }
  // Calls `method` ("/AgentService/GetToken" or "/AgentService/Drain") on
  // every registered "tovik2" connection at once, each within
  // Config::agent_call_timeout, and logs each call. The outcomes as JSON:
  // {"calls":[{"connection","agent_id","code" (0: ok),"message"}, ...]},
  // GetToken's with "token_matches" (null when any token is accepted) and
  // "token_sha256_prefix" (12 hex digits), never the token itself.
  asio::awaitable<std::string> CallAgents(std::string_view method);

 private:
  // The RPC control session of a "tovik2" connection, shared with the calls
  // made on its peer so that the peer outlives them.
  struct RPCSession;
  struct Front {
    std::string type;
    std::uint16_t port = 0;
  };
  DevEdge(Config config, std::unique_ptr<Edge> edge);
  asio::awaitable<void> OnConnect(EdgeConnPtr conn);
  void OnClose(const EdgeConnPtr& conn);
  // The public endpoint of `service`, opening its front on first use.
  Result<std::string> Publish(const std::string& name, const std::string& type);
  Result<std::vector<tunnel::common::protocol::ServiceEndpoint>> PublishCommandLine();
  // Checks the token and publishes `services`; the refusal text, or empty
  // with `endpoints` filled.
  std::string Admit(const std::string& token, const std::vector<tunnel::common::protocol::Service>& services,
                    std::vector<tunnel::common::protocol::ServiceEndpoint>& endpoints);
  void MarkRegistered(const EdgeConnPtr& conn, const Announcement& a,
                      const std::vector<tunnel::common::protocol::ServiceEndpoint>& endpoints);
  asio::awaitable<void> ServeRPC(EdgeConnPtr conn, net::h2::ClientStream stream);
  asio::awaitable<void> CallAgent(std::string method, std::uint64_t conn, std::shared_ptr<RPCSession> session,
                                  nlohmann::json& out);
  void WriteState();

  Config config_;
  std::unique_ptr<Edge> edge_;
  std::map<std::string, Front> fronts_;
  std::vector<std::string> front_order_;
  std::map<std::uint64_t, std::string> registered_;  // connection -> agent ID
  std::map<std::uint64_t, std::shared_ptr<RPCSession>> rpc_sessions_;  // registered "tovik2" connections
  std::uint16_t metadata_port_ = 0;
  std::uint16_t admin_port_ = 0;
  std::string cert_file_;
};

}  // namespace tovik::devedge
