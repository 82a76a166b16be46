/*
 * Drives the agent's stream dispatch over a real loopback HTTP/2 connection and checks it from
 * outside: the answers, the metrics and the log text. The fixture wires real handlers to a local
 * echo server and a local HTTP service, then calls ServeHTTP from a loopback server without ever
 * starting the application. Network objects live on the loop's thread while the test bodies run on
 * their own, so work on them is handed over through the loop. Effects that follow the end of a
 * handler are polled for, since the client can see its answer earlier.
 */
#include "app/agent.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "auth/token_provider.hpp"
#include "framework/logging/logging.hpp"
#include "tunnel/agent/announcer/announcer.hpp"
#include "framework/metrics/registry.hpp"
#include "net/h2/test_support.hpp"
#include "rpc/framer.hpp"
#include "tunnel/common/h2conn/accept_conn.hpp"
#include "tests/support/http_origin.hpp"
#include "tests/support/loopback.hpp"

namespace tovik::app {
namespace {

namespace asio = boost::asio;
namespace h2 = net::h2;
namespace logging = framework::logging;
namespace agent = tunnel::agent;
using h2::testing::Eventually;
using h2::testing::LoopThread;

// Hands out "token-1" and counts the rejections reported.
class OneToken final : public auth::TokenProvider {
 public:
  asio::awaitable<Result<std::string>> GetToken(const framework::context::Context&) override { co_return "token-1"; }
  asio::awaitable<Err> HandleTokenError(const framework::context::Context&, const std::string&, const Err&) override {
    // Raised by a handler's coroutine while the test body polls it, hence the atomic.
    ++rejections;
    co_return Err{};
  }
  Err Close() override { return {}; }
  std::atomic<int> rejections{0};
};

// The application's dispatch served by the engine on loopback, before Start:
// streams reach ServeHTTP exactly as they do from an edge connection.
class AgentDispatchTest : public ::testing::Test {
 protected:
  // Builds from the inside out: the handlers are in place before the server can call them, and the
  // server listens before the client dials its port.
  AgentDispatchTest() {
    // Debug level and JSON are needed because the tests search the captured text for raw JSON
    // fragments, one of them from a debug record.
    logging::SetDefault(*logging::NewLogger({logging::WithOutput(logs_), logging::WithLevel("debug"),
                                             logging::WithFormat("json")}));
    // The only two known services; a test that names another, such as "nope", exercises the
    // refusal path.
    auto registry = agent::service::NewRegistry({{.Name = "echo", .Target = echo_.Target(), .Type = {"tcp"}},
                                                 {.Name = "web", .Target = origin_.Target(), .Type = {"http"}}});
    // Shared with the fixture, so the tests read the very counters the dispatch raises.
    app_->Metrics = metrics_;
    const agent::handler::Config cfg{.Announcer = agent::announcer::New(),
                                     .Dialer = agent::dialer::New(),
                                     .ServiceRegistry = registry,
                                     .BufferPool = tunnel::common::pool::New({}),
                                     .TunnelID = "tunnel-1",
                                     .TokenProvider = tokens_};
    app_->ControlHandler = agent::handler::NewControlHandler(cfg);
    app_->RPCHandler = agent::handler::NewRPCHandler(cfg);
    app_->TCPHandler = agent::handler::NewTCPHandler(cfg);
    app_->HTTPHandler = agent::handler::NewHTTPHandler(cfg);
    server_ = std::make_unique<h2::testing::LoopbackServer>(
        loop_, [this](h2::ResponseWriter& w, h2::Request& r) { return app_->ServeHTTP(w, r); });
    client_ = h2::testing::Dial(loop_, server_->Port());
  }
  // Teardown runs from the outside in: the client closes on the loop, then the server goes, whose
  // callback uses app_, and only then the application.
  ~AgentDispatchTest() override {
    loop_.Call([this] {
      client_.conn->Close();
      return 0;
    });
    server_.reset();
    // The local clients' pools belong to the loop: they go while it runs.
    app_.reset();
    // Replaces the process-wide logger, so that later tests do not write into this fixture's
    // buffer.
    logging::SetDefault(*logging::NewLogger({}));
  }

  // An empty type or service leaves its header out altogether, which is how the tests send a
  // stream without one. Paths are numbered from 1 in each test, so the first head gets "/tcp/s1".
  h2::RequestHead Head(std::string type, std::string service = "echo") {
    h2::RequestHead head = h2::testing::Post("/tcp/s" + std::to_string(++streams_));
    if (!type.empty()) head.header.Set("Zq-t", type);
    if (!service.empty()) head.header.Set("Zq-s", service);
    return head;
  }
  // Blocks the test thread until the exchange has finished on the loop.
  h2::testing::Response Fetch(h2::RequestHead head, std::string body = {}) {
    return loop_.Run(h2::testing::Fetch(*client_.conn, std::move(head), std::move(body)));
  }
  std::string Logs() const { return logs_->String(); }
  // Asking the family for labels it has not seen creates a counter at 0, so a service that was
  // never counted reads as 0.
  double Sessions(const std::string& service) { return metrics_->TCPSessions.Add({{"service", service}}).Value(); }
  double Requests(const std::string& service, const std::string& code) {
    return metrics_->Requests.Add({{"service", service}, {"code", code}}).Value();
  }
  double RequestErrors(const std::string& service) {
    return metrics_->RequestErrors.Add({{"service", service}}).Value();
  }
  // The local HTTP service: the status is the path's first segment, and a
  // path holding "zq" gets a Zq-e header of the service's own.
  asio::awaitable<bool> Reply(const test::OriginRequest& req, test::OriginConn& c) {
    // Keeps the request unanswered until the test opens the gate, which makes the time in between
    // observable.
    if (req.target == "/held") co_await held_.Wait();
    const std::string extra = req.target.find("zq") != std::string::npos ? "Zq-e: own\r\n" : "";
    // Takes the three characters after the slash: "/201zq" gives "201" and so 201. "/held" has no
    // number there and std::stoi would throw, so it is singled out first.
    const int status = req.target == "/held" ? 200 : std::stoi(req.target.substr(1, 3));
    const std::string answer = test::Answer(status, extra, "body");
    co_return co_await c.Write(answer);
  }

  std::shared_ptr<logging::BufferWriter> logs_ = std::make_shared<logging::BufferWriter>();
  std::shared_ptr<agent::agentmetrics::Metrics> metrics_ =
      agent::agentmetrics::New(std::make_shared<framework::metrics::Registry>());
  std::shared_ptr<OneToken> tokens_ = std::make_shared<OneToken>();
  std::shared_ptr<AgentApp> app_ = std::make_shared<AgentApp>();
  // Declared before the servers and the gate, which are built on its io context. Members are
  // destroyed in reverse order, so those go before the loop does.
  LoopThread loop_;
  test::EchoServer echo_{loop_.io()};
  h2::testing::Gate held_{loop_.io()};
  // The callback reaches held_ through Reply, so the gate is declared ahead of this service.
  test::HTTPOrigin origin_{loop_.io(), [this](const test::OriginRequest& req, test::OriginConn& c) {
                             return Reply(req, c);
                           }};
  std::unique_ptr<h2::testing::LoopbackServer> server_;
  h2::testing::TestClient client_;
  int streams_ = 0;
};

TEST_F(AgentDispatchTest, StreamTypesOtherThanTheKnownOnesAreRefused) {
  struct Case {
    const char* type;
    int status;
    const char* body;
    const char* record;
  };
  // "TCP" shows that the match is case-sensitive, the empty type stands for an absent header, and
  // "udp" is simply unknown.
  const Case cases[] = {
      {"TCP", 400, "unknown stream type\n", R"("level":"WARN","message":"unknown stream type","stream_type":"TCP")"},
      {"", 400, "unknown stream type\n", R"("level":"WARN","message":"unknown stream type","stream_type":"")"},
      {"udp", 400, "unknown stream type\n", R"("message":"unknown stream type","stream_type":"udp")"},
  };
  for (const auto& c : cases) {
    auto r = Fetch(Head(c.type));
    ASSERT_FALSE(r.err) << c.type << ": " << r.err.Text();
    EXPECT_EQ(r.status, c.status) << c.type;
    EXPECT_EQ(r.body, c.body) << c.type;
    EXPECT_TRUE(r.header.Get("Zq-e").empty()) << c.type;
    // No polling is needed: the dispatch writes this record before it sends the 400.
    EXPECT_NE(Logs().find(c.record), std::string::npos) << c.record << "\n" << Logs();
  }
  // The heads name "echo", yet its count stays 0, because an unknown type never reaches the TCP
  // branch that counts.
  EXPECT_EQ(Sessions("echo"), 0);
  EXPECT_EQ(Logs().find("handler error"), std::string::npos);
  EXPECT_NE(Logs().find(R"("level":"DEBUG","message":"received HTTP/2 request from server","path":"/tcp/s1","method":"POST")"),
            std::string::npos)
      << Logs();
}

TEST_F(AgentDispatchTest, ControlStreamsRegisterThroughTheControlHandler) {
  auto opened = loop_.Call([&] { return client_.conn->OpenStream(Head("ctrl", ""), false); });
  ASSERT_TRUE(opened);
  h2::ClientStream s = std::move(*opened);
  std::string announcement;
  // Plays the edge: it reads the announcement up to its newline, then answers with a denial. The
  // stream's sending side must still be open for that answer.
  loop_.Run([&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await s.ReadResponse());
    EXPECT_EQ(s.Status(), 200);
    char c = 0;
    // Reads one byte at a time so that nothing past the newline is consumed. A failed read ends
    // the loop, and the checks below then report the partial text.
    while (announcement.empty() || announcement.back() != '\n') {
      auto n = co_await s.Read(asio::buffer(&c, 1));
      if (!n) break;
      announcement += c;
    }
    const std::string verdict = R"({"status":"denied","error":"bad token"})";
    co_await s.Write(asio::buffer(verdict));
  }());
  EXPECT_TRUE(announcement.starts_with(R"({"tunnel_id":"tunnel-1","agent_id":"agent-)")) << announcement;
  EXPECT_NE(announcement.find(R"("auth_token":"token-1")"), std::string::npos) << announcement;
  // The handler acts on the denial after it has been written here, so both the rejection count and
  // the log record are waited for.
  EXPECT_TRUE(Eventually([&] { return tokens_->rejections.load() == 1; }));
  EXPECT_TRUE(Eventually([&] {
    return Logs().find(R"("message":"handler error","stream_type":"ctrl","err":"registration rejected: bad token")") !=
           std::string::npos;
  })) << Logs();
  h2::testing::DropOnLoop(loop_, s);  // the stream belongs to the loop's thread
}

TEST_F(AgentDispatchTest, RPCStreamsRegisterThroughTheRPCHandler) {
  auto opened = loop_.Call([&] { return client_.conn->OpenStream(Head("rpc", ""), false); });
  ASSERT_TRUE(opened);
  // Made and dropped on the loop, which owns the stream.
  std::optional<tunnel::common::h2conn::OpenedConn> conn;
  loop_.Call([&] {
    conn.emplace(std::move(*opened));
    return 0;
  });
  // Plays the edge's side of the RPC session: it takes the agent's first call and refuses it with
  // an error in place of a result.
  loop_.Run([&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await conn->Stream().ReadResponse());
    EXPECT_EQ(conn->Stream().Status(), 200);
    rpc::Framer framer(*conn);
    auto request = co_await framer.Read();
    EXPECT_TRUE(request);
    // The checks below dereference the request, so a failed read has to leave here.
    if (!request) co_return;
    EXPECT_EQ(request->id, 1u);
    EXPECT_EQ(rpc::DecodeRequest(request->payload)->method, std::string_view("/TunnelService/Register"));
    const rpc::Error refused(rpc::Code::kUnauthenticated, "bad token");
    EXPECT_FALSE(co_await framer.WriteResponse(request->id, {}, &refused));
  }());
  EXPECT_TRUE(Eventually([&] { return tokens_->rejections.load() == 1; }));
  EXPECT_TRUE(Eventually([&] {
    // In this raw string the \n is a backslash and an n, which is how JSON writes the line break
    // between the two joined error texts.
    return Logs().find(R"("message":"handler error","stream_type":"rpc","err":"register tunnel\nunauthenticated: bad token")") !=
           std::string::npos;
  })) << Logs();
  loop_.Call([&] {
    (void)conn->Close();
    conn.reset();
    return 0;
  });
}

TEST_F(AgentDispatchTest, TCPSessionsAreCountedWhileOpenAlsoWhenRefused) {
  auto opened = loop_.Call([&] { return client_.conn->OpenStream(Head("tcp"), false); });
  ASSERT_TRUE(opened);
  h2::ClientStream s = std::move(*opened);
  loop_.Run([&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await s.ReadResponse());
    EXPECT_EQ(s.Status(), 200);
  }());
  // Safe to check at once: the dispatch raises the counter and the gauge before it calls the
  // handler that sends the 200.
  EXPECT_EQ(metrics_->ActiveTCPSessions.Value(), 1);
  EXPECT_EQ(Sessions("echo"), 1);
  // The edge resets the stream: an ordinary end, not a handler error.
  h2::testing::DropOnLoop(loop_, s);
  // The gauge falls only when the handler notices the reset and returns, some time after the drop.
  ASSERT_TRUE(h2::testing::Eventually([&] { return metrics_->ActiveTCPSessions.Value() == 0; }));

  // An unregistered service is answered 404 but still counts as a session under the name it asked
  // for.
  auto refused = Fetch(Head("tcp", "nope"));
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(Sessions("nope"), 1);
  EXPECT_EQ(metrics_->ActiveTCPSessions.Value(), 0);
  EXPECT_EQ(Logs().find("handler error"), std::string::npos) << Logs();
}

TEST_F(AgentDispatchTest, HTTPRequestsAreCountedByServiceAndStatus) {
  struct Case {
    const char* service;
    const char* path;
    int status;
    bool originError;
  };
  // The last column follows the origin error header, not the status. The service's own 500 is no
  // origin error, its 201 with a Zq-e header is one, an unknown service is one, and a missing
  // service name is not.
  const Case cases[] = {
      {"web", "/200", 200, false}, {"web", "/500", 500, false},  {"web", "/201zq", 201, true},
      {"nope", "/200", 404, true}, {"", "/200", 400, false},
  };
  for (const Case& c : cases) {
    auto head = Head("http", c.service);
    head.path = c.path;
    // The three "web" cases share one error counter, so each compares the change. The request
    // counters need no such care, because no service and status pair occurs twice.
    const double before = RequestErrors(c.service);
    auto r = Fetch(head);
    ASSERT_FALSE(r.err) << c.path << ": " << r.err.Text();
    EXPECT_EQ(r.status, c.status) << c.service << c.path;
    // The case without a service header is counted under an empty service label.
    EXPECT_EQ(Requests(c.service, std::to_string(c.status)), 1) << c.service << c.path;
    EXPECT_EQ(RequestErrors(c.service) - before, c.originError ? 1 : 0) << c.service << c.path;
  }
  EXPECT_EQ(metrics_->ActiveRequests.Value(), 0);
  EXPECT_EQ(Sessions("web"), 0);
  EXPECT_EQ(Logs().find("handler error"), std::string::npos) << Logs();
}

TEST_F(AgentDispatchTest, AnHTTPRequestIsActiveWhileTheLocalServiceAnswers) {
  auto head = Head("http", "web");
  head.path = "/held";
  auto opened = loop_.Call([&] { return client_.conn->OpenStream(head, true); });
  ASSERT_TRUE(opened);
  h2::ClientStream s = std::move(*opened);
  // The gauge can reach 1 only while the handler runs, and the closed gate holds it there.
  ASSERT_TRUE(h2::testing::Eventually([&] { return metrics_->ActiveRequests.Value() == 1; }));
  held_.Open();
  loop_.Run([&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await s.ReadResponse());
    EXPECT_EQ(s.Status(), 200);
  }());
  h2::testing::DropOnLoop(loop_, s);
  // The gauge drops as the HTTP branch leaves, after it has counted the request, so once it reads
  // 0 the counter below is final.
  ASSERT_TRUE(h2::testing::Eventually([&] { return metrics_->ActiveRequests.Value() == 0; }));
  EXPECT_EQ(Requests("web", "200"), 1);
}

// Uses a bare application without injection: both readers must cope with the null supervisor
// pointer.
TEST(AgentAppTest, NotReadyAndNoConnectionsBeforeStart) {
  AgentApp app;
  EXPECT_FALSE(app.IsReady());
  EXPECT_EQ(app.ActiveConnections(), 0);
}

}  // namespace
}  // namespace tovik::app
