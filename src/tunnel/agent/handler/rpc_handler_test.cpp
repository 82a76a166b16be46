/*
 * Runs an RPCHandler against a fake edge: a supervisor dials the test edge, the edge opens an
 * "rpc" stream back, and the handler registers, sends heartbeats and answers calls on it. Start
 * must come before OpenSession, which takes the edge's first connection. The fake service's
 * answers are set up before the stream opens, because the edge's loop reads them without a lock.
 * What Handle returned ends up in results_, and the tests judge a session by that, by the
 * service's counters and by the collected log.
 */
#include "tunnel/agent/handler/rpc_handler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "framework/logging/logging.hpp"
#include "framework/metrics/registry.hpp"
#include "net/h2/test_support.hpp"
#include "rpc/error.hpp"
#include "tests/support/test_edge.hpp"
#include "tunnel.pb.h"
#include "tunnel/agent/handler/test_tokens.hpp"
#include "tunnel/agent/supervisor/supervisor.hpp"
#include "tunnel/common/h2conn/accept_conn.hpp"
#include "tunnel/common/tunnelrpc/tunnelrpc.hpp"

namespace tovik::tunnel::agent::handler {
namespace {

namespace asio = boost::asio;
namespace h2 = net::h2;
namespace logging = framework::logging;
namespace tunnelrpc = common::tunnelrpc;
using namespace std::chrono_literals;
using h2::testing::Eventually;

using testing::CountingTokens;

// The edge's side of the session, on the test edge's loop: a TunnelService
// that answers Register with `register_error` (none: accepted), counts
// heartbeats and fails those whose number is in `failing_heartbeats`, and
// counts Unregister calls.
struct FakeTunnelService {
  // Set this and failing_heartbeats before OpenSession: the edge's loop reads both unguarded once
  // the stream is open.
  rpc::Code register_error = rpc::Code::kOK;
  std::vector<int> failing_heartbeats;
  std::atomic<int> heartbeats{0};
  std::atomic<int> unregisters{0};
  // Guards last_register, which the edge's loop writes and the test thread reads.
  std::mutex mu;
  RegisterRequest last_register;

  // The callbacks capture this, so the service must outlive the router's use of them; the fixture
  // declares service_ ahead of router_ for that order.
  void Install(rpc::Router& router) {
    router.HandleRaw(std::string(tunnelrpc::kRegisterMethod), [this](const framework::context::Context&,
                                                                      const rpc::Codec& codec, std::string_view body)
                                                                       -> asio::awaitable<Result<std::unique_ptr<rpc::Message>>> {
      RegisterRequest req;
      if (Err err = codec.Unmarshal(body, req)) co_return std::unexpected(err);
      {
        std::lock_guard lock(mu);
        // Stored ahead of the refusal check, so a refused request is recorded too.
        last_register = req;
      }
      if (register_error != rpc::Code::kOK) co_return std::unexpected(rpc::NewError(register_error, "bad token"));
      auto resp = std::make_unique<RegisterResponse>();
      resp->set_agent_id("agent-7");
      resp->set_edge_instance_id("edge-1");
      auto* e = resp->add_endpoints();
      e->set_name("web");
      e->set_endpoint("https://web.example");
      co_return std::unique_ptr<rpc::Message>(std::move(resp));
    });
    router.HandleRaw(std::string(tunnelrpc::kHeartbeatMethod), [this](const framework::context::Context&, const rpc::Codec&,
                                                                       std::string_view)
                                                                        -> asio::awaitable<Result<std::unique_ptr<rpc::Message>>> {
      // Numbers start at 1: an entry 1 in failing_heartbeats fails the very first heartbeat.
      const int n = ++heartbeats;
      if (std::find(failing_heartbeats.begin(), failing_heartbeats.end(), n) != failing_heartbeats.end()) {
        co_return std::unexpected(rpc::NewError(rpc::Code::kUnavailable, "busy"));
      }
      co_return std::make_unique<HeartbeatResponse>();
    });
    router.HandleRaw(std::string(tunnelrpc::kUnregisterMethod), [this](const framework::context::Context&, const rpc::Codec&,
                                                                        std::string_view)
                                                                         -> asio::awaitable<Result<std::unique_ptr<rpc::Message>>> {
      ++unregisters;
      co_return std::make_unique<UnregisterResponse>();
    });
  }
};

class RPCSessionTest : public ::testing::Test {
 protected:
  // Installs the collecting logger before building the handler, so the handler's records reach
  // logs_. A failed ASSERT_TRUE here leaves this helper but not the calling test.
  void Start(RPCSessionSettings settings) {
    logging::SetDefault(*logging::NewLogger({logging::WithOutput(logs_), logging::WithLevel("debug"),
                                             logging::WithFormat("json")}));
    auto registry = service::NewRegistry({{.Name = "web", .Target = "127.0.0.1:1", .Type = {"http"}, .Protocol = {"h1"}}});
    handler_ = NewRPCHandler({.ServiceRegistry = registry, .TunnelID = "applicationtunnel-e0ttest1234",
                              .TokenProvider = tokens_},
                             settings);
    sup_ = supervisor::New(
        {}, connector::New({.ServerAddr = edge_.Addr(), .InsecureSkipVerify = true}),
        [this](h2::ResponseWriter& w, h2::Request& r) -> asio::awaitable<Err> {
          // Keeps a copy of the handler's result for the test, then passes the same value on to
          // the supervisor.
          Err err = co_await handler_->Handle(w, r);
          std::lock_guard lock(mu_);
          results_.push_back(err);
          co_return err;
        },
        agentmetrics::New(std::make_shared<framework::metrics::Registry>()), 1, runtime_);
    sup_->Run();
    ASSERT_TRUE(edge_.WaitConnections(1));
    service_.Install(router_);
  }
  // Stops the agent first, then closes the edge's peer on the edge's own loop, and last replaces
  // the default logger, so later tests do not write into this test's buffer. sup_ is null when
  // Start never got that far.
  ~RPCSessionTest() override {
    if (sup_) sup_->Kill();
    CloseEdgePeer();
    logging::SetDefault(*logging::NewLogger({}));
  }

  // Opens the "rpc" stream and starts the edge's peer on it.
  void OpenSession() {
    // at(0) throws on an empty list, so Start must already have seen the connection.
    auto conn = edge_.Connections().at(0);
    edge_.Run([&]() -> asio::awaitable<void> {
      h2::RequestHead head = h2::testing::Post("/rpc");
      head.header.Set("Zq-t", "rpc");
      auto opened = conn->OpenStream(head, false);
      EXPECT_TRUE(opened);
      if (!opened) co_return;
      EXPECT_FALSE(co_await opened->ReadResponse());
      EXPECT_EQ(opened->Status(), 200);
      // The peer is built on *edge_conn_, so the stream is moved to its final place first;
      // CloseEdgePeer drops the two in the reverse order.
      edge_conn_ = std::make_unique<common::h2conn::OpenedConn>(std::move(*opened));
      peer_ = std::make_unique<rpc::Peer>(*edge_conn_, rpc::Proto(), &router_, co_await asio::this_coro::executor);
    }());
  }
  // Does nothing when OpenSession never created a peer, or when the peer is already closed.
  void CloseEdgePeer() {
    if (!peer_) return;
    edge_.Run([&]() -> asio::awaitable<void> {
      (void)co_await peer_->Close();
      peer_.reset();
      edge_conn_.reset();
    }());
  }
  // Calls a method on the agent from the edge's end of the session, using the peer from
  // OpenSession. resp may be null when just the error matters, as in the Drain call.
  Err CallAgent(std::string_view method, const rpc::Message& req, rpc::Message* resp) {
    return edge_.Run([&]() -> asio::awaitable<Err> { co_return co_await peer_->Invoke({}, std::string(method), req, resp); }());
  }
  std::string Logs() const { return logs_->String(); }
  std::vector<Err> Results() {
    std::lock_guard lock(mu_);
    return results_;
  }

  // Members are destroyed from the bottom up: the supervisor and handler go before the runtime,
  // edge and router they work with.
  std::shared_ptr<logging::BufferWriter> logs_ = std::make_shared<logging::BufferWriter>();
  std::shared_ptr<CountingTokens> tokens_ = std::make_shared<CountingTokens>();
  framework::async::Runtime runtime_{2};
  test::TestEdge edge_;
  FakeTunnelService service_;
  rpc::Router router_;
  std::unique_ptr<common::h2conn::OpenedConn> edge_conn_;
  std::unique_ptr<rpc::Peer> peer_;
  std::shared_ptr<RPCHandler> handler_;
  supervisor::SupervisorPtr sup_;
  // Guards results_, filled by the supervisor's stream callback and read by the test thread.
  std::mutex mu_;
  std::vector<Err> results_;
};

TEST_F(RPCSessionTest, RegistersServesTheEdgeAndUnregistersOnceOnGracefulShutdown) {
  Start({});
  OpenSession();
  // The count reaches 1 after the edge accepted the registration, so last_register is filled by
  // now. A refused session leaves it at 0.
  ASSERT_TRUE(Eventually([&] { return sup_->ActiveConnections() == 1; }));
  {
    std::lock_guard lock(service_.mu);
    EXPECT_EQ(service_.last_register.tunnel_id(), "applicationtunnel-e0ttest1234");
    EXPECT_EQ(service_.last_register.auth_token(), "token-1");
    EXPECT_EQ(service_.last_register.agent_version(), "1.0.0");
    EXPECT_EQ(service_.last_register.conn_index(), 0u);
    ASSERT_EQ(service_.last_register.services_size(), 1);
    EXPECT_EQ(service_.last_register.services(0).name(), "web");
    EXPECT_EQ(service_.last_register.services(0).type(), "http");
    EXPECT_EQ(service_.last_register.services(0).protocol(), "h1");
  }
  // The records follow the registration callback: wait for the last one.
  EXPECT_TRUE(Eventually([&] {
    return Logs().find(R"("message":"service endpoint","name":"web","endpoint":"https://web.example")") !=
           std::string::npos;
  })) << Logs();
  EXPECT_NE(Logs().find(R"("message":"registration accepted by edge","agent_id":"agent-7","edge_instance":"edge-1","services_count":1)"),
            std::string::npos)
      << Logs();

  GetTokenResponse token;
  EXPECT_FALSE(CallAgent(tunnelrpc::kGetTokenMethod, GetTokenRequest(), &token));
  EXPECT_EQ(token.auth_token(), "token-1");
  // The provider now fails, and its error text must reach the edge as an "unavailable" status.
  // Before this the token was still "token-1", since no error had been reported to advance it.
  tokens_->Fail(true);
  EXPECT_EQ(CallAgent(tunnelrpc::kGetTokenMethod, GetTokenRequest(), &token).Text(),
            "unavailable: metadata service unreachable");
  EXPECT_EQ(CallAgent(tunnelrpc::kDrainMethod, DrainRequest(), nullptr).Text(),
            "unimplemented: method Drain not implemented");

  // The result is read right after this call without waiting, so the test relies on Shutdown
  // returning once Handle has ended.
  sup_->Shutdown({}, 10s);
  ASSERT_EQ(Results().size(), 1u);
  EXPECT_FALSE(Results()[0]) << Results()[0].Text();
  EXPECT_EQ(service_.unregisters.load(), 1);
  // Searches the whole log, so it covers both the registration and the GetToken call that carried
  // the token.
  EXPECT_EQ(Logs().find("token-1"), std::string::npos) << "the token is not logged";
}

TEST_F(RPCSessionTest, ARefusedRegistrationReachesTheTokenProvider) {
  Start({});
  // Setting this after Start is early enough: no Register call can arrive until OpenSession opens
  // the stream.
  service_.register_error = rpc::Code::kUnauthenticated;
  OpenSession();
  ASSERT_TRUE(Eventually([&] { return Results().size() == 1; }));
  EXPECT_EQ(Results()[0].Text(), "register tunnel\nunauthenticated: bad token");
  // The provider gets the token that was used and the edge's bare error, without the "register
  // tunnel" prefix that Handle's result carries.
  EXPECT_EQ(tokens_->Reported(), std::vector<std::string>{"token-1 | unauthenticated: bad token"});
  EXPECT_EQ(sup_->ActiveConnections(), 0);
}

TEST_F(RPCSessionTest, OnlyThreeFailedHeartbeatsInARowDropTheSession) {
  service_.failing_heartbeats = {1, 2, 4, 5, 6};  // the third one succeeds and resets the count
  Start({.heartbeat_interval = 20ms});
  OpenSession();
  ASSERT_TRUE(Eventually([&] { return Results().size() == 1; }));
  EXPECT_EQ(Results()[0].Text(), "control plane unresponsive, dropping connection");
  // Heartbeats 1 and 2 fail, 3 succeeds, then 4, 5 and 6 fail and end the session. Counting
  // failures without the reset would end it at heartbeat 4, the third failure overall.
  EXPECT_EQ(service_.heartbeats.load(), 6);
  EXPECT_NE(Logs().find(R"("level":"WARN","message":"heartbeat failed")"), std::string::npos);
}

TEST_F(RPCSessionTest, TheEdgeClosingTheStreamEndsTheSessionQuietly) {
  Start({});
  OpenSession();
  // Waits for the registration, so the close below hits an established session and not one still
  // registering.
  ASSERT_TRUE(Eventually([&] { return sup_->ActiveConnections() == 1; }));
  // The edge ends its side of the stream (its request body).
  edge_.Run([&]() -> asio::awaitable<void> {
    EXPECT_FALSE(edge_conn_->Stream().CloseSend());
    co_return;
  }());
  ASSERT_TRUE(Eventually([&] { return Results().size() == 1; }));
  // The edge ending the stream is a normal finish: Handle returns no error.
  EXPECT_FALSE(Results()[0]) << Results()[0].Text();
  EXPECT_NE(Logs().find(R"("message":"rpc control stream closed")"), std::string::npos);
}

}  // namespace
}  // namespace tovik::tunnel::agent::handler
