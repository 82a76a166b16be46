/*
 * Tests the test edge end to end against the real agent connector and TCP handler. A client socket
 * connects to an exposed port, the edge opens a stream on an agent connection, and the handler
 * relays it to a local EchoServer and back. Agent keeps its own loop for dialling and serving,
 * apart from the edge's loop and the io_context that drives the clients. In each test the agent
 * dials first; where traffic or a drop follows, Serve and WaitConnections come before it.
 */
#include "tests/support/test_edge.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <deque>
#include <future>

#include "framework/errors/error.hpp"
#include "net/h2/test_support.hpp"
#include "tests/support/coro.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/temp_dir.hpp"
#include "tunnel/agent/connector/connector.hpp"
#include "tunnel/agent/handler/tcp_handler.hpp"

namespace tovik::test {
namespace {

namespace asio = boost::asio;
namespace connector = tunnel::agent::connector;
namespace handler = tunnel::agent::handler;
namespace h2 = net::h2;
using namespace asio::experimental::awaitable_operators;
using h2::testing::LoopThread;

// The agent side: connections dialled with the real connector on a loop of
// its own, each served by the real TCP handler with a "tcp" service that
// points at a local echo service. Counts the streams each connection served.
class Agent {
 public:
  // The initializer reads echo_.Target(), which works because echo_ is declared before tcp_ and is
  // therefore already bound to its port.
  Agent()
      : tcp_(handler::NewTCPHandler({
            .Dialer = tunnel::agent::dialer::New(),
            .ServiceRegistry = tunnel::agent::service::NewRegistry(
                {{.Name = "tcp", .Target = echo_.Target(), .Type = tunnel::common::protocol::kServiceTypeTCP}}),
            .BufferPool = tunnel::common::pool::New(tunnel::common::pool::DefaultConfig()),
        })) {}
  ~Agent() {
    // Closes every connection before waiting for any, so they wind down together. The waits matter
    // because the running handlers use this object's tcp_ and stream counters.
    for (auto& c : conns_) c.conn->Close();
    for (auto& c : conns_) c.serving.wait_for(std::chrono::seconds(30));
  }

  Result<connector::ConnectionPtr> Dial(connector::Config config) {
    return loop_.Run(connector::New(std::move(config))->Connect({}, loop_.io().get_executor()));
  }
  // Serves a connection; Served(i) counts its streams.
  void Serve(connector::ConnectionPtr conn) {
    // conns_ is a deque because emplace_back leaves existing elements where they are: the streams
    // pointer captured below stays valid as more connections are added.
    auto& c = conns_.emplace_back();
    c.conn = conn;
    auto* streams = &c.streams;
    h2::Handler h = [this, streams](h2::ResponseWriter& w, h2::Request& r) {
      ++*streams;
      return tcp_->Handle(w, r);
    };
    // use_future turns the end of Serve into a future, which ServeReturned and the destructor can
    // wait on from the test thread.
    c.serving = asio::co_spawn(loop_.io(), conn->Serve({}, std::move(h)), asio::use_future);
  }
  int Served(std::size_t i) const { return conns_[i].streams.load(); }
  bool ServeReturned(std::size_t i) {
    return conns_[i].serving.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }

 private:
  struct Conn {
    connector::ConnectionPtr conn;
    std::atomic<int> streams{0};
    std::future<Err> serving;
  };
  // Declared first so that it is destroyed last: the echo server's destructor posts its close to
  // this loop.
  LoopThread loop_;
  EchoServer echo_{loop_.io()};
  std::shared_ptr<handler::TCPHandler> tcp_;
  std::deque<Conn> conns_;
};

TEST(TestEdgeTest, ExposedPortEchoesThroughTheAgentOnEachConnectionInTurn) {
  TestEdge edge;
  Agent agent;
  {
    // The agent verifies the edge's own certificate.
    ScopedEnv trust("SSL_CERT_FILE", edge.CertFile());
    // Both dials stay within the scope of trust, since the variable is unset when the block ends.
    for (int i = 0; i < 2; ++i) {
      auto conn = agent.Dial({.ServerAddr = edge.Addr()});
      ASSERT_TRUE(conn) << conn.error().Text();
      agent.Serve(*conn);
    }
  }
  ASSERT_TRUE(edge.WaitConnections(2));
  const std::uint16_t port = edge.ExposeTCP("tcp");

  // 8 << 20 is 8,388,608 bytes.
  const std::string data = Payload(8 << 20, 3);
  const auto client = [&]() -> asio::awaitable<std::string> {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    // Sending and reading run at the same time. Writing all 8 MiB first could stall, because the
    // echo comes back meanwhile and fills the buffers along the path when nobody reads it.
    // ReadToEnd finishes once the client's half-close has travelled to the echo server and its own
    // half-close has come back.
    co_return co_await (SendAndShutdown(s, data) && ReadToEnd(s));
  };
  asio::io_context io;
  std::string got[2];
  RunCoro(io, [&]() -> asio::awaitable<void> {
    // Both clients are open together, each on its own stream.
    auto [a, b] = co_await (client() && client());
    got[0] = std::move(a);
    got[1] = std::move(b);
  }, std::chrono::seconds(120));
  for (const std::string& g : got) {
    EXPECT_EQ(g.size(), data.size());
    EXPECT_EQ(Checksum(g), Checksum(data));
  }
  // Two clients over two connections taken in turn make one stream each.
  EXPECT_EQ(agent.Served(0), 1);
  EXPECT_EQ(agent.Served(1), 1);
}

// The edge is held by pointer so that the test can destroy it midway, while the agent and client b
// are still there.
TEST(TestEdgeTest, RefusalReachesTheClientAndTheEdgeGoesWithStreamsOpen) {
  auto edge = std::make_unique<TestEdge>();
  Agent agent;
  auto conn = agent.Dial({.ServerAddr = edge->Addr(), .InsecureSkipVerify = true});
  ASSERT_TRUE(conn) << conn.error().Text();
  agent.Serve(*conn);
  ASSERT_TRUE(edge->WaitConnections(1));
  const std::uint16_t refused = edge->ExposeTCP("nope");
  const std::uint16_t open = edge->ExposeTCP("tcp");

  asio::io_context io;
  const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  tcp::socket a(io), b(io);
  // The connect to the refused port succeeds, since the edge itself accepts it; the refusal
  // arrives afterwards as data.
  a.connect({loopback.address(), refused});
  b.connect({loopback.address(), open});
  // The agent's refusal, then the end.
  EXPECT_EQ(RunCoro(io, [&] { return ReadToEnd(a); }), "service not found\n");
  // An open session: the echo answers, then the edge goes away under it.
  asio::write(b, asio::buffer("ping", 4));
  char echoed[4];
  asio::read(b, asio::buffer(echoed));
  EXPECT_EQ(std::string_view(echoed, 4), "ping");
  // Returns after the edge has stopped, with b's stream still open; the agent's Serve has to end
  // as a result.
  edge.reset();
  EXPECT_TRUE(agent.ServeReturned(0));
  boost::system::error_code ec;
  // Blocks until the edge's side of b is gone. The echo was read in full above, so no bytes are
  // left to hide the error.
  b.read_some(asio::buffer(echoed), ec);
  EXPECT_TRUE(ec) << "the client's connection ends with the edge";
}

// The edge speaks only http/1.1, which the agent does not offer. The TCP connection still counts
// as accepted, but it never becomes an open agent connection.
TEST(TestEdgeTest, NoCommonProtocolFailsTheConnect) {
  TestEdge edge({.alpn = {"http/1.1"}});
  Agent agent;
  auto conn = agent.Dial({.ServerAddr = edge.Addr(), .InsecureSkipVerify = true});
  ASSERT_FALSE(conn);
  const auto* e = framework::errors::As<framework::errors::Error>(conn.error());
  ASSERT_NE(e, nullptr) << conn.error().Text();
  EXPECT_EQ(e->GetMessage(), "server did not negotiate a tunnel protocol");
  EXPECT_EQ(edge.Accepted(), 1u);
  EXPECT_EQ(edge.OpenConnections(), 0u);
}

TEST(TestEdgeTest, DropAllEndsTheAgentsServe) {
  TestEdge edge;
  Agent agent;
  auto conn = agent.Dial({.ServerAddr = edge.Addr(), .InsecureSkipVerify = true});
  ASSERT_TRUE(conn) << conn.error().Text();
  agent.Serve(*conn);
  ASSERT_TRUE(edge.WaitConnections(1));
  // DropAll returns only after the connections have closed, so the count can be checked at once
  // without polling.
  edge.DropAll();
  EXPECT_EQ(edge.OpenConnections(), 0u);
  EXPECT_TRUE(agent.ServeReturned(0));
}

}  // namespace
}  // namespace tovik::test
