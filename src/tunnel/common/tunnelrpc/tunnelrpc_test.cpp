/*
 * Checks the wire form of the messages, then runs an agent and an edge peer against each other
 * over one loopback TCP connection. Each peer has its own router and also makes calls, so requests
 * flow both ways on the same connection. The edge's handlers are written by hand, while the
 * agent's come from the default AgentService.
 */
#include "tunnel/common/tunnelrpc/tunnelrpc.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/stream/socket_stream.hpp"
#include "rpc/error.hpp"
#include "tests/support/coro.hpp"
#include "tests/support/loopback.hpp"
#include "tunnel.pb.h"

namespace tovik::tunnel::common::tunnelrpc {
namespace {

using TcpConn = rpc::StreamConn<net::stream::TcpStream>;

TEST(TunnelMessagesTest, DefaultsStayOffTheWireAndUnknownFieldsAreSkipped) {
  RegisterRequest req;
  req.set_tunnel_id("t");
  // 0x0a is field 1 with a length-delimited value (1 * 8 + 2), followed by the length 1 and the
  // letter.
  EXPECT_EQ(req.SerializeAsString(), std::string("\x0a\x01t", 3));  // no services, no conn_index
  EXPECT_EQ(HeartbeatRequest().SerializeAsString(), "");

  // A newer edge's field 9 (a string) before the known ones.
  const std::string newer = std::string("\x4a\x02zz", 4) + std::string("\x0a\x02id", 4);
  RegisterResponse resp;
  // 0x4a is field 9, length-delimited (9 * 8 + 2). The parser uses the length 2 to step over "zz"
  // and goes on to field 1.
  ASSERT_TRUE(resp.ParseFromString(newer));
  EXPECT_EQ(resp.agent_id(), "id");
}

// The edge's side for the test: a TunnelService whose Register echoes what
// it was sent.
void ServeTunnelService(rpc::Router& router) {
  router.HandleRaw(std::string(kRegisterMethod), [](const context::Context&, const rpc::Codec& codec,
                                                    std::string_view body)
                                                     -> asio::awaitable<Result<std::unique_ptr<rpc::Message>>> {
    RegisterRequest req;
    if (Err err = codec.Unmarshal(body, req)) co_return std::unexpected(err);
    auto resp = std::make_unique<RegisterResponse>();
    // Joining both values lets the caller verify with one string that each field arrived.
    resp->set_agent_id(req.tunnel_id() + "/" + req.auth_token());
    for (const auto& s : req.services()) {
      auto* e = resp->add_endpoints();
      e->set_name(s.name());
      e->set_endpoint(s.type() + "://" + s.name());
    }
    co_return std::unique_ptr<rpc::Message>(std::move(resp));
  });
  router.HandleRaw(std::string(kHeartbeatMethod), [](const context::Context&, const rpc::Codec&, std::string_view body)
                                                      -> asio::awaitable<Result<std::unique_ptr<rpc::Message>>> {
    // A message without set fields serialises to zero bytes, so a heartbeat has an empty body.
    if (!body.empty()) co_return std::unexpected(rpc::NewError(rpc::Code::kInvalidArgument, "heartbeat body"));
    co_return std::make_unique<HeartbeatResponse>();
  });
}

TEST(TunnelRPCTest, TheAgentCallsTheEdgeAndServesItsDefaults) {
  asio::io_context io;
  auto [a, b] = test::SocketPair(io);
  // Connections and routers are declared before the peers that refer to them, and so are destroyed
  // after them.
  TcpConn agent_conn{net::stream::TcpStream(a)}, edge_conn{net::stream::TcpStream(b)};
  rpc::Router agent_router, edge_router;
  AgentService defaults;
  RegisterAgentService(agent_router, defaults);
  ServeTunnelService(edge_router);
  rpc::Peer agent(agent_conn, rpc::Proto(), &agent_router, io.get_executor());
  rpc::Peer edge(edge_conn, rpc::Proto(), &edge_router, io.get_executor());
  test::RunCoro(io, [&]() -> asio::awaitable<void> {
    TunnelClient client(agent);
    RegisterRequest req;
    req.set_tunnel_id("tun");
    req.set_auth_token("tok");
    auto* s = req.add_services();
    s->set_name("web");
    s->set_type("http");
    RegisterResponse resp;
    EXPECT_FALSE(co_await client.Register({}, req, resp));
    EXPECT_EQ(resp.agent_id(), "tun/tok");
    EXPECT_EQ(resp.endpoints(0).endpoint(), "http://web");
    EXPECT_FALSE(co_await client.Heartbeat({}));
    // The edge's router has no Unregister handler, so the code comes from the router and not from
    // a service.
    EXPECT_EQ(rpc::CodeOf(co_await client.Unregister({})), rpc::Code::kUnimplemented);

    AgentClient to_agent(edge);
    DrainRequest drain;
    drain.set_grace_seconds(5);
    // The error's text puts the code's name before the message given by the default method.
    EXPECT_EQ((co_await to_agent.Drain({}, drain)).Text(), "unimplemented: method Drain not implemented");
    GetTokenResponse token;
    EXPECT_EQ((co_await to_agent.GetToken({}, token)).Text(), "unimplemented: method GetToken not implemented");
    EXPECT_FALSE(co_await agent.Close());
    EXPECT_FALSE(co_await edge.Close());
  });
}

}  // namespace
}  // namespace tovik::tunnel::common::tunnelrpc
