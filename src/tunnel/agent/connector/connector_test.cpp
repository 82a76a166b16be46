/*
 * Runs the edge connector end to end against a TestEdge: dialling, protocol negotiation, failures
 * and timeouts, serving requests, both ways of ending a connection, and the keep-alive and default
 * settings. The agent side runs on a LoopThread and the edge on a loop of its own, so a test
 * spawns Serve on the first, sends requests from the second through EdgeClient, and joins through
 * futures. Values that handlers share with the test thread are atomics, polled with Eventually.
 * Handlers refer to locals of the test, so Serve has to return before those go out of scope.
 */
#include "tunnel/agent/connector/connector.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <netinet/tcp.h>

#include "framework/async/runtime.hpp"
#include "framework/errors/error.hpp"
#include "framework/logging/logging.hpp"
#include "net/h2/socket_transport.hpp"
#include "net/h2/test_support.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_edge.hpp"

namespace tovik::tunnel::agent::connector {
namespace {

namespace context = framework::context;
namespace errors = framework::errors;
namespace logging = framework::logging;
namespace h2 = net::h2;
using namespace h2::testing;
namespace ssl = boost::asio::ssl;
namespace asio = boost::asio;

using tovik::test::TestEdge;

// A context whose logger writes JSON lines at Debug level into `out`.
context::Context LoggingContext(const std::shared_ptr<logging::BufferWriter>& out) {
  auto logger = logging::NewLogger({logging::WithOutput(out), logging::WithLevel("debug"), logging::WithFormat("json")});
  return logging::ToContext(context::Background(), *logger);
}

// A connector that trusts the edge's certificate (through OpenSSL's
// default roots, which it reads when made).
ConnectorPtr Trusting(const TestEdge& edge, Config config) {
  // This has to be set before New runs, because the roots are read there and not in Connect.
  // Without it the edge's certificate would fail verification.
  tovik::test::ScopedEnv trust("SSL_CERT_FILE", edge.CertFile());
  // A case that brings its own address, such as "no-port", keeps it.
  if (config.ServerAddr.empty()) config.ServerAddr = edge.Addr();
  return New(std::move(config));
}

// The connector is a temporary, which lives until the end of the full expression, so it outlasts
// the Connect coroutine that Run waits for.
Result<ConnectionPtr> Dial(LoopThread& loop, const TestEdge& edge, Config config, const context::Context& ctx = {}) {
  return loop.Run(Trusting(edge, std::move(config))->Connect(ctx, loop.io().get_executor()));
}

// The edge's side of its first connection.
h2::ClientConn* EdgeClient(TestEdge& edge) {
  // The agent's Connect can return before the edge has registered its side, hence the wait. The
  // pointer is borrowed from the edge's connection, and null makes the caller's ASSERT_TRUE stop
  // the test.
  if (!edge.WaitConnections(1)) return nullptr;
  return &edge.Connections()[0]->Client();
}

TEST(ConnectorTest, DialsOnTheGivenExecutorWhateverTheCallers) {
  LoopThread loop;
  TestEdge edge({.alpn = {"h2"}});
  framework::async::Runtime rt(1);
  auto connector = Trusting(edge, {});
  // The awaiting coroutine and the requested executor are different on purpose: a connection that
  // simply took the awaiting coroutine's executor would fail the check below.
  auto conn = loop.Run(connector->Connect({}, rt.Executor(0)));  // called from the loop
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ((*conn)->Conn().GetExecutor(), rt.Executor(0));
  (*conn)->Close();
}

TEST(ConnectorTest, OffersTovik2ThenH2AndAcceptsEither) {
  struct Case {
    std::vector<std::string> next_protos;
    std::string select;
    std::vector<std::string> want_offer;
  };
  // An empty NextProtos takes the default pair, in order of preference, and the edge picks either
  // one. The last row shows that an explicit list replaces the defaults instead of adding to them.
  const Case cases[] = {
      {{}, "tovik2", {"tovik2", "h2"}},
      {{}, "h2", {"tovik2", "h2"}},
      {{"h2"}, "h2", {"h2"}},
  };
  for (const auto& c : cases) {
    LoopThread loop;
    TestEdge edge({.alpn = {c.select}});
    auto out = std::make_shared<logging::BufferWriter>();
    auto conn = Dial(loop, edge, {.NextProtos = c.next_protos}, LoggingContext(out));
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_EQ(edge.Offered(), c.want_offer);
    EXPECT_EQ((*conn)->Conn().NegotiatedProtocol(), c.select);
    // The needle includes the start of the next field, so "alpn" has to follow "message" directly
    // in the JSON record.
    EXPECT_NE(out->String().find(R"("message":"TLS connected","alpn":")" + c.select + "\""), std::string::npos)
        << out->String();
    (*conn)->Close();
  }
}

TEST(ConnectorTest, NoNegotiatedProtocolFails) {
  LoopThread loop;
  // With nothing to select from, the edge picks no protocol. The connector reports that with a
  // message of its own, not with the "failed to dial" of the cases in DialFailures.
  TestEdge edge({.alpn = {}});
  auto conn = Dial(loop, edge, {});
  ASSERT_FALSE(conn);
  const auto* e = errors::As<errors::Error>(conn.error());
  ASSERT_NE(e, nullptr) << conn.error().Text();
  EXPECT_EQ(e->GetMessage(), "server did not negotiate a tunnel protocol");
  EXPECT_EQ(e->Get<std::string>("negotiated"), std::string());
}

TEST(ConnectorTest, DialFailures) {
  struct Case {
    const char* name;
    TestEdge::Options edge;
    Config config;  // ServerAddr is filled in
    bool ok;
  };
  // With no ServerName the certificate is checked against the dialled address, so the default
  // certificate passes and the one for other.example fails. The last row uses that same
  // certificate and passes only because verification is switched off.
  const Case cases[] = {
      {"tls 1.2 only", {.tls12_only = true}, {}, false},
      {"certificate for the address", {}, {}, true},
      {"certificate for the server name", {}, {.ServerName = "localhost"}, true},
      {"certificate for another name", {}, {.ServerName = "wrong.example"}, false},
      {"certificate for another host", {.cert_names = "DNS:other.example"}, {}, false},
      {"another host, insecure", {.cert_names = "DNS:other.example"}, {.InsecureSkipVerify = true}, true},
  };
  for (const auto& c : cases) {
    LoopThread loop;
    TestEdge edge(c.edge);
    auto conn = Dial(loop, edge, c.config);
    EXPECT_EQ(conn.has_value(), c.ok) << c.name << ": " << (conn ? "" : conn.error().Text());
    if (conn) {
      (*conn)->Close();
      continue;
    }
    const auto* e = errors::As<errors::Error>(conn.error());
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->GetMessage(), "failed to dial") << c.name;
  }
}

TEST(ConnectorTest, DialTimeoutBoundsTheHandshake) {
  LoopThread loop;
  // The edge does not accept, so no one answers the TLS handshake. The 200 ms limit must therefore
  // cover the handshake as well as the TCP connect, or the dial would hang.
  TestEdge edge({.accept = false});
  auto conn = Dial(loop, edge, {.DialTimeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Text().starts_with("failed to dial")) << conn.error().Text();
  // The deadline must stay findable in the error chain under the "failed to dial" wrapper, so that
  // callers can tell a timeout from other failures.
  EXPECT_TRUE(errors::Is(conn.error(), context::DeadlineExceeded())) << conn.error().Text();

  // This fails while the address is split into host and port, so neither the edge nor the default
  // 30 second timeout plays a part.
  auto bad = Dial(loop, edge, {.ServerAddr = "no-port"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "failed to dial\naddress no-port: missing port in address");
}

TEST(ConnectorTest, ServesTheEdgeAndPingsWhenIdle) {
  LoopThread loop;
  TestEdge edge;
  auto out = std::make_shared<logging::BufferWriter>();
  const auto ctx = LoggingContext(out);
  // The default idle time is 15 seconds; 100 ms makes a ping due soon after traffic stops.
  auto conn = Dial(loop, edge, {.ReadIdleTimeout = std::chrono::milliseconds(100)}, ctx);
  ASSERT_TRUE(conn) << conn.error().Text();
  auto handler = [](h2::ResponseWriter& w, h2::Request& r) -> asio::awaitable<Err> {
    if (r.Path() == "/echo") {
      auto body = co_await ReadAll(r);
      if (!body) co_return body.error();
      co_return co_await w.Write(asio::buffer(*body));
    }
    co_return co_await w.Write(asio::buffer("hi " + r.Path()));
  };
  // Roles are reversed here: the agent opened the TCP connection but acts as the HTTP/2 server,
  // and the edge that accepted it sends the requests.
  auto serving = asio::co_spawn(loop.io(), (*conn)->Serve(ctx, handler), boost::asio::use_future);
  auto* client = EdgeClient(edge);
  ASSERT_TRUE(client);
  EXPECT_EQ(edge.Run(Fetch(*client, Get("/one"))).body, "hi /one");
  // Bodies larger than every window and buffer, both ways, over TLS.
  std::string big(6 * 1024 * 1024 + 3, '\0');
  // The pattern repeats every 253 bytes, which no power of two is a multiple of, so a lost or
  // repeated 16384-byte chunk shifts the rest by 192 positions and the comparison fails. The 3
  // extra bytes leave a short last piece.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 253);
  Response echoed = edge.Run(Fetch(*client, Post("/echo"), big));
  ASSERT_FALSE(echoed.err) << echoed.err.Text();
  // Comparing inside EXPECT_TRUE keeps a failure from printing two 6 MiB strings.
  EXPECT_TRUE(echoed.body == big);
  // With no traffic the agent pings; the edge answers and the connection stays.
  ASSERT_TRUE(Eventually([&] { return (*conn)->Stats().pings_sent >= 1; }));
  EXPECT_EQ(edge.Run(Fetch(*client, Get("/two"))).body, "hi /two");
  EXPECT_NE(out->String().find("serving HTTP/2, waiting for requests from server"), std::string::npos);

  (*conn)->Close();
  // The bounded wait turns a Serve that never returns into a failure instead of a hang in get().
  ASSERT_EQ(serving.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // A connection closed from the agent's own side is a normal end for Serve, not an error.
  EXPECT_FALSE(serving.get());
}

TEST(ConnectorTest, ShutdownLetsTwoStreamsFinishThenServeReturns) {
  LoopThread loop;
  TestEdge edge;
  auto conn = Dial(loop, edge, {});
  ASSERT_TRUE(conn) << conn.error().Text();
  Gate gate(loop.io());
  std::atomic<int> started{0};
  auto handler = [&](h2::ResponseWriter& w, h2::Request&) -> asio::awaitable<Err> {
    ++started;
    co_await gate.Wait();
    co_return co_await w.Write(asio::buffer(std::string_view("done")));
  };
  auto serving = asio::co_spawn(loop.io(), (*conn)->Serve({}, handler), boost::asio::use_future);
  auto* client = EdgeClient(edge);
  ASSERT_TRUE(client);
  auto a = asio::co_spawn(edge.io(), Fetch(*client, Get("/a")), boost::asio::use_future);
  auto b = asio::co_spawn(edge.io(), Fetch(*client, Get("/b")), boost::asio::use_future);
  // Both handlers must be waiting at the gate before Shutdown is called; a request arriving after
  // it could be refused, and the test would no longer show that running streams finish.
  ASSERT_TRUE(Eventually([&] { return started == 2; }));

  EXPECT_FALSE((*conn)->Shutdown({}));  // returns at once
  // The client belongs to the edge's loop, so its state is read there. Waiting for it to refuse
  // new requests proves that the shutdown has reached the edge, which gives the next check its
  // meaning: Serve is still running because of the two open streams.
  ASSERT_TRUE(Eventually([&] { return !edge.Loop().Call([&] { return client->CanTakeNewRequest(); }); }));
  EXPECT_EQ(serving.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  gate.Open();
  EXPECT_EQ(a.get().body, "done");
  EXPECT_EQ(b.get().body, "done");
  ASSERT_EQ(serving.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(serving.get());
}

TEST(ConnectorTest, CloseEndsServePromptly) {
  LoopThread loop;
  TestEdge edge;
  auto conn = Dial(loop, edge, {});
  ASSERT_TRUE(conn) << conn.error().Text();
  std::atomic<bool> ctx_done{false};
  std::atomic<int> started{0};
  auto handler = [&](h2::ResponseWriter&, h2::Request& r) -> asio::awaitable<Err> {
    ++started;
    // Close has to wake this read; the line after it then records whether the request's context
    // had ended too.
    auto body = co_await ReadAll(r);  // never ends: the edge keeps its body open
    ctx_done = r.Context().IsDone();
    co_return body ? Err{} : body.error();
  };
  auto serving = asio::co_spawn(loop.io(), (*conn)->Serve({}, handler), boost::asio::use_future);
  auto* client = EdgeClient(edge);
  ASSERT_TRUE(client);
  // Passing false leaves the request body open, so the handler cannot finish by itself.
  auto opened = edge.Loop().Call([&] { return client->OpenStream(Post("/up"), false); });
  ASSERT_TRUE(opened);
  ASSERT_TRUE(Eventually([&] { return started == 1; }));

  EXPECT_FALSE((*conn)->Close());
  ASSERT_EQ(serving.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The flag is set inside the handler, so this also checks that Serve does not return before its
  // handlers have ended.
  EXPECT_TRUE(ctx_done);
  // The stream was opened on the edge's loop and is released there as well.
  DropOnLoop(edge.Loop(), *opened);
}

TEST(ConnectorTest, KeepAliveApply) {
  struct Case {
    KeepAlive ka;
    int idle, interval, count;
  };
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Zero fields take their defaults one by one: an idle time of 5 seconds alone still gives 10 and
  // 3. Fractions round up, so 1500 ms reads back as 2.
  const Case cases[] = {
      {{}, 30, 10, 3},
      {{seconds(5), {}, 0}, 5, 10, 3},
      {{milliseconds(1500), seconds(2), 7}, 2, 2, 7},
  };
  boost::asio::io_context io;
  for (const auto& c : cases) {
    h2::testing::tcp::socket s(io);
    s.open(h2::testing::tcp::v4());
    ASSERT_FALSE(Apply(s, c.ka));
    const auto get = [&](int level, int name) {
      // If getsockopt fails, v stays 0, which matches none of the expected values.
      int v = 0;
      socklen_t len = sizeof(v);
      getsockopt(s.native_handle(), level, name, &v, &len);
      return v;
    };
    EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), c.count);
  }
  // A TLS stream hands out the socket it wraps; a closed socket fails.
  ssl::context tls(ssl::context::tls_client);
  // No handshake is needed, since the template overload goes straight to the wrapped socket
  // through next_layer().
  ssl::stream<h2::testing::tcp::socket> stream(io, tls);
  stream.next_layer().open(h2::testing::tcp::v4());
  EXPECT_FALSE(Apply(stream, {}));
  stream.next_layer().close();
  EXPECT_TRUE(Apply(stream, {}));
}

TEST(ConnectorTest, Defaults) {
  const Config d = WithDefaults({.ServerAddr = "edge:443", .KeepAlive = {{}, std::chrono::seconds(5), 9}});
  EXPECT_EQ(d.DialTimeout, std::chrono::seconds(30));
  EXPECT_EQ(d.MaxReadFrameSize, 1u << 20);
  EXPECT_EQ(d.MaxConcurrentStreams, 250u);
  EXPECT_EQ(d.ReadIdleTimeout, std::chrono::seconds(15));
  EXPECT_EQ(d.PingTimeout, std::chrono::seconds(5));
  // Zero is kept here; this timeout has no default of its own.
  EXPECT_EQ(d.IdleTimeout.count(), 0);
  // Idle was zero, so the whole group is replaced and the given 5 seconds and 9 probes are
  // dropped.
  EXPECT_EQ(d.KeepAlive, (KeepAlive{std::chrono::seconds(30), std::chrono::seconds(10), 3}));
  EXPECT_EQ(d.NextProtos, (std::vector<std::string>{"tovik2", "h2"}));
  const Config kept = WithDefaults({.KeepAlive = {std::chrono::seconds(7), {}, 0}, .NextProtos = {"h2"}});
  // A nonzero Idle keeps the group as it is, zeros included; Apply later turns those into 10
  // seconds and 3.
  EXPECT_EQ(kept.KeepAlive, (KeepAlive{std::chrono::seconds(7), {}, 0}));
  EXPECT_EQ(kept.NextProtos, (std::vector<std::string>{"h2"}));
}

}  // namespace
}  // namespace tovik::tunnel::agent::connector
