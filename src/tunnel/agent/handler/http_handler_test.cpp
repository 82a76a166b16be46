#include "tunnel/agent/handler/http_handler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <vector>
#include <string>

#include "framework/async/context_await.hpp"
#include "framework/logging/logging.hpp"
#include "net/h2/test_support.hpp"
#include "tests/support/http_origin.hpp"
#include "tunnel/agent/handler/http_headers.hpp"

namespace tovik::tunnel::agent::handler {
namespace {

namespace asio = boost::asio;
namespace async = framework::async;
namespace h2 = net::h2;
namespace errors = framework::errors;
namespace logging = framework::logging;
using common::protocol::ServiceType;
using h2::testing::LoopThread;
using net::http::Headers;

// Uses Add rather than Set, so a name given twice keeps both values in order, which the X-Multi
// cases depend on.
Headers Make(std::initializer_list<std::pair<const char*, const char*>> fields) {
  Headers h;
  for (const auto& [n, v] : fields) h.Add(n, v);
  return h;
}

// Copied, or moved (into a map with headers already, and into an empty one,
// where the two maps trade storage instead): the same headers pass.
TEST(HTTPHeadersTest, CopyHeadersLeavesOutHopByHopListedAndOnRequestInternalNames) {
  const Headers src = Make({{"Connection", "close, X-Foo , keep-alive"},
                            {"X-Foo", "1"},
                            {"Keep-Alive", "timeout=5"},
                            {"Transfer-Encoding", "chunked"},
                            {"Proxy-Authorization", "secret"},
                            {"Proxy-Connection", "keep-alive"},
                            {"Zq-Trace", "t"},
                            {"zq-e", "boom"},
                            {"X-Multi", "a"},
                            {"X-Multi", "b"},
                            {"Te", "gzip, trailers;q=0.5"}});
  for (const bool move : {false, true}) {
    SCOPED_TRACE(move ? "moved" : "copied");
    Headers toService = Make({{"X-Multi", "first"}});
    Headers toEdge = Make({{"X-Spare", "gone"}});
    toEdge.Clear();  // empty, with spare storage
    Headers a = src, b = src;
    if (move) {
      CopyHeaders(toService, std::move(a), WithFilterInternalHeaders());
      CopyHeaders(toEdge, std::move(b));
      for (Headers* left : {&a, &b}) {
        EXPECT_TRUE(left->Empty());
        EXPECT_FALSE(left->Has("X-Multi"));
        left->Add("X-New", "1");  // usable
        EXPECT_EQ(left->Size(), 1u);
      }
    } else {
      CopyHeaders(toService, src, WithFilterInternalHeaders());
      CopyHeaders(toEdge, src);
    }
    for (const Headers* h : {&toService, &toEdge}) {
      for (const char* gone : {"Connection", "X-Foo", "Keep-Alive", "Transfer-Encoding", "Proxy-Authorization",
                               "X-Spare"}) {
        EXPECT_FALSE(h->Has(gone)) << gone;
      }
      EXPECT_EQ(h->Get("Proxy-Connection"), "keep-alive");
      EXPECT_EQ(h->Get("Te"), "trailers");
      EXPECT_EQ(h->Values("Te").size(), 1u);
    }
    EXPECT_FALSE(toService.Has("Zq-Trace"));
    EXPECT_FALSE(toService.Has("Zq-E"));
    EXPECT_EQ(toEdge.Get("Zq-E"), "boom");  // a service's own Zq- names reach the edge
    ASSERT_EQ(toService.Values("X-Multi").size(), 3u);
    EXPECT_EQ(toService.Values("X-Multi")[0], "first");
    EXPECT_EQ(toService.Values("X-Multi")[2], "b");
    ASSERT_EQ(toEdge.Values("X-Multi").size(), 2u);
    EXPECT_EQ(toEdge.Values("X-Multi")[1], "b");
    std::vector<std::string> order;
    for (const auto& e : toEdge) order.push_back(e.name);
    EXPECT_EQ(order, (std::vector<std::string>{"Proxy-Connection", "Zq-Trace", "Zq-E", "X-Multi", "Te"}));
  }
}

TEST(HTTPHeadersTest, TrailersTEAndForwardedHost) {
  struct Case {
    const char* te;
    bool trailers;
  };
  // Items are split at commas, trimmed, stripped of parameters and compared without case. "
  // TRAILERS " therefore matches and the empty item in "deflate,,trailers" is skipped, while
  // "trailer" is a different token.
  for (const Case& c : {Case{"gzip, trailers;q=0.5", true}, Case{"trailer", false}, Case{" TRAILERS ", true},
                        Case{"", false}, Case{"deflate,,trailers", true}}) {
    EXPECT_EQ(HasTrailersTE(Make({{"TE", c.te}})), c.trailers) << c.te;
  }
  Headers w;
  CopyTrailers(w, Make({{"Grpc-Status", "0"}, {"X-T", "a"}, {"X-T", "b"}}));
  // Both X-T values survive under the prefixed name, so repeated trailers are not folded into one.
  EXPECT_EQ(w.Values("Trailer:X-T").size(), 2u);
  EXPECT_EQ(w.Get("Trailer:Grpc-Status"), "0");
  Headers x = Make({{"X-Forwarded-Host", "kept"}});
  SetXForwardedHost(x, "new");
  // A host recorded by an earlier proxy wins over the new one.
  EXPECT_EQ(x.Get("X-Forwarded-Host"), "kept");
  Headers y;
  SetXForwardedHost(y, "");
  // An empty host must not produce an empty field.
  EXPECT_FALSE(y.Has("X-Forwarded-Host"));
}

// An engine server on loopback whose streams all go to one HTTPHandler, in
// front of a scripted local HTTP/1.1 service. The reply is chosen by the
// request path.
class HTTPHandlerTest : public ::testing::Test {
 protected:
  // Builds the chain from the far end: the origins exist already as members, then come the
  // registry that names them, the handler, the server in front of it and finally the client that
  // connects to that server.
  HTTPHandlerTest() {
    // Tests search this output as text. Debug level is needed because "WebSocket streaming
    // complete" is a debug record, and JSON gives the fixed form of fields such as
    // "to_origin":200008.
    logging::SetDefault(*logging::NewLogger({logging::WithOutput(logs_), logging::WithLevel("debug"),
                                             logging::WithFormat("json")}));
    // Binding to port 0 lets the system pick a free port; once the probe is closed nothing listens
    // there, so dialing "down" is refused at once.
    asio::ip::tcp::acceptor probe(loop_.io(), {asio::ip::make_address("127.0.0.1"), 0});
    const std::string refused = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
    probe.close();
    // "web" and "rw" share one origin and differ in the host rewrite. "db" points at it too but
    // fails on its type before any dial, and "down" has the right type but no listener.
    auto registry = service::NewRegistry({
        {.Name = "web", .Target = origin_.Target(), .Type = ServiceType{"http"}},
        {.Name = "rw", .Target = origin_.Target(), .Type = ServiceType{"http"}, .RewriteHostHeader = true},
        {.Name = "db", .Target = origin_.Target(), .Type = ServiceType{"tcp"}},
        {.Name = "down", .Target = refused, .Type = ServiceType{"http"}},
        {.Name = "h2", .Target = "127.0.0.1:" + std::to_string(h2_origin_->Port()), .Type = ServiceType{"http"}},
    });
    handler_ = NewHTTPHandler({.Dialer = dialer_, .ServiceRegistry = registry, .BufferPool = pool_});
    // Goes through Serve, which reads handler_ at the time of the call; a test can therefore
    // replace the handler after the server has started.
    server_ = std::make_unique<h2::testing::LoopbackServer>(loop_, [this](h2::ResponseWriter& w, h2::Request& r) {
      return Serve(w, r);
    });
    client_ = h2::testing::Dial(loop_, server_->Port());
  }
  // Takes things down from the edge inwards: client, server, then handler and dialer, and last the
  // HTTP/2 origin. The server has to go before handler_, which its streams call. The default
  // logger is replaced at the end, so teardown records still land in logs_.
  ~HTTPHandlerTest() override {
    loop_.Call([this] {
      client_.conn->Close();
      return 0;
    });
    server_.reset();
    loop_.Call([this] {
      handler_.reset();
      dialer_.reset();  // the local clients' connections end on the loop
      return 0;
    });
    // Explicit because h2_hang_ended_ is declared after this server and would otherwise be
    // destroyed while the server still exists.
    h2_origin_.reset();
    logging::SetDefault(*logging::NewLogger({}));
  }

  // Wraps the handler to count the errors it returns, which lets tests tell a stream that was
  // answered from one that was cut.
  asio::awaitable<Err> Serve(h2::ResponseWriter& w, h2::Request& r) {
    Err err = co_await handler_->Handle(w, r);
    handler_errors_ += err ? 1 : 0;
    co_return err;
  }

  // What the local service answers, by path.
  asio::awaitable<bool> Reply(const test::OriginRequest& req, test::OriginConn& c) {
    // Matched by prefix because the target includes the query, as in "/ws?room=1". The order of
    // the tests counts: "/badchunk" must come before "/bad" and "/ws-refuse" before "/ws", or the
    // shorter prefix would take them.
    const std::string& path = req.target;
    if (path.starts_with("/hop")) {
      co_return co_await c.Write(test::Answer(
          200, "Connection: X-Foo\r\nX-Foo: 1\r\nKeep-Alive: timeout=5\r\nZq-e: boom\r\nX-Bar: 2\r\n", "ok"));
    }
    if (path.starts_with("/gzip")) {
      // Locals, not temporaries in a conditional: g++ 12 destroys those
      // twice inside a coroutine.
      std::string answer = test::Answer(200, "", "plain");
      // The body tells the test whether compression was asked for: "plain" without it, 100000
      // compressed bytes of 'z' with it.
      if (req.header.Get("Accept-Encoding") == "gzip") {
        answer = test::Answer(200, "Content-Encoding: gzip\r\n", test::Gzip(std::string(100000, 'z')));
      }
      co_return co_await c.Write(answer);
    }
    if (path.starts_with("/sse")) {
      // The chunk size is hexadecimal: "a" is 10, the length of "data: one\n". The second event
      // below has the same length.
      if (!co_await c.Write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "a\r\ndata: one\n\r\n")) {
        co_return false;
      }
      co_await sse_gate_->Wait();  // opened once the edge saw the first event
      co_return co_await c.Write("a\r\ndata: two\n\r\n0\r\n\r\n");
    }
    if (path.starts_with("/cut")) {
      // Sends 7 of the 100000 promised bytes, so the end of the connection comes in the middle of
      // the body.
      co_await c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial");
      co_return false;
    }
    if (path.starts_with("/badchunk")) {
      // A good chunk, then a chunk size that is not hex, in the head's write.
      co_await c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\ngood\r\nzz\r\nbad\r\n0\r\n\r\n");
      co_return false;
    }
    if (path.starts_with("/hang")) {
      // No answer: the connection ends when the agent gives the exchange up.
      char byte;
      // The service expects no more data after the head, so this read completes when the agent
      // closes the connection.
      co_await c.Socket().async_read_some(asio::buffer(&byte, 1), h2::testing::kTuple);
      co_return false;
    }
    if (path.starts_with("/ws-refuse")) co_return co_await c.Write(test::Answer(426, "X-Why: version\r\n", "upgrade refused"));
    if (path.starts_with("/ws")) co_return co_await EchoAfterUpgrade(c);
    if (path.starts_with("/204")) co_return co_await c.Write("HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n");
    if (path.starts_with("/bad")) {
      // "2x0" is not a number, so the agent cannot parse a status and has to treat the exchange as
      // failed.
      co_await c.Write("HTTP/1.1 2x0 What\r\n\r\n");
      co_return false;
    }
    // X-Echo and the "hello " prefix let a test check the method and the body from the answer
    // alone.
    const std::string answer = test::Answer(200, "X-Echo: " + req.method + "\r\n", "hello " + req.body);
    co_return co_await c.Write(answer);
  }

  // 101 with a byte that came along, then every byte echoed until the relay
  // closes the connection.
  static asio::awaitable<bool> EchoAfterUpgrade(test::OriginConn& c) {
    // The '!' after the blank line travels in the same write as the head. The agent's HTTP client
    // may read it along with the head, and it must still reach the relay.
    if (!co_await c.Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n!")) {
      co_return false;
    }
    std::string buf(4096, '\0');
    for (;;) {
      auto [ec, n] = co_await c.Socket().async_read_some(asio::buffer(buf), h2::testing::kTuple);
      // A read error is how the relay's close shows up here, and it ends the echo.
      if (ec || !co_await c.Write(std::string_view(buf.data(), n))) co_return false;
    }
  }

  // Builds the request as the edge would send it. An empty service leaves Zq-s out altogether,
  // which is how the missing-header case is made.
  h2::RequestHead Head(std::string method, std::string path, std::string service = "web") {
    h2::RequestHead head{std::move(method), "http", "public.example", std::move(path), {}};
    head.header.Set("Zq-t", "http");
    if (!service.empty()) head.header.Set("Zq-s", service);
    return head;
  }
  h2::testing::Response Fetch(h2::RequestHead head, std::string body = {}) {
    return loop_.Run(h2::testing::Fetch(*client_.conn, std::move(head), std::move(body)));
  }
  // Needs at least one recorded request, since back() on an empty list is undefined; pollers test
  // for emptiness first.
  test::OriginRequest LastRequest() { return origin_.Requests().back(); }
  std::string Logs() const { return logs_->String(); }

  // Declaration order matters from here on: the loop precedes the gates and origins built on its
  // io(), and pool_ precedes the dialer that is given it.
  std::shared_ptr<logging::BufferWriter> logs_ = std::make_shared<logging::BufferWriter>();
  LoopThread loop_;
  // Holds back the second event until the test has seen the first one.
  std::unique_ptr<h2::testing::Gate> sse_gate_ = std::make_unique<h2::testing::Gate>(loop_.io());
  std::unique_ptr<h2::testing::Gate> cut_gate_ = std::make_unique<h2::testing::Gate>(loop_.io());
  test::HTTPOrigin origin_{loop_.io(), [this](const test::OriginRequest& req, test::OriginConn& c) {
                             return Reply(req, c);
                           }};
  // The HTTP/2 local service: answers by path, recording what it saw.
  asio::awaitable<Err> ServeH2(h2::ResponseWriter& w, h2::Request& r) {
    {
      // Written on the loop and read by H2Requests from the test, hence the lock. Its scope ends
      // before the first co_await, so it is not held while the coroutine is suspended.
      std::lock_guard lock(h2_mu_);
      // Recorded before the body is read or an answer chosen, so a request that will hang can
      // already be seen.
      h2_requests_.push_back({r.Method(), r.Path(), r.Header(), r.RemoteAddr(), r.Authority()});
    }
    auto body = co_await h2::testing::ReadAll(r);
    if (!body) co_return body.error();
    if (r.Path() == "/gzip") {
      if (r.Header().Get("Accept-Encoding") == "gzip") {
        w.Header().Set("Content-Encoding", "gzip");
        co_return co_await w.Write(asio::buffer(test::Gzip(std::string(100000, 'z'))));
      }
      co_return co_await w.Write(asio::buffer(std::string_view("plain")));
    }
    if (r.Path() == "/cut") {
      // Part of the body, then (once the edge saw the head) a reset.
      w.Header().Set("Content-Length", "100000");
      if (Err err = co_await w.Write(asio::buffer(std::string_view("partial")))) co_return err;
      // Without the wait, the reset could overtake the head and the edge might see no status at
      // all.
      co_await cut_gate_->Wait();
      co_return errors::Plain("cut short");
    }
    if (r.Path() == "/hang") {
      // No answer until the agent resets the stream.
      co_await async::Done(r.Context());
      // Reached once the request's context has ended, which proves that the agent's reset arrived
      // at the service.
      h2_hang_ended_ = true;
      co_return Err{};
    }
    if (r.Path() == "/204") {
      w.WriteHeader(204);
      co_return Err{};
    }
    w.Header().Set("X-Echo", r.Method());
    // A Zq- name set by the service itself, to check that the answer's copy lets it through.
    w.Header().Set("Zq-e", "from-service");
    w.WriteHeader(201);
    if (Err err = co_await w.Write(asio::buffer(*body))) co_return err;
    // Set after the body was written, so it can reach the client only as a trailer.
    w.Trailer().Set("Grpc-Status", "0");
    co_return Err{};
  }

  struct H2Seen {
    std::string method, path;
    Headers header;
    std::string remote, authority;
  };
  // Returns a copy made under the lock, so the caller can go through it while new requests come
  // in.
  std::vector<H2Seen> H2Requests() {
    std::lock_guard lock(h2_mu_);
    return h2_requests_;
  }

  common::pool::BufferPoolPtr pool_ = common::pool::New({});
  std::mutex h2_mu_;
  std::vector<H2Seen> h2_requests_;
  // Started as a member initializer, so its port is known when the constructor body fills the
  // registry.
  std::unique_ptr<h2::testing::LoopbackServer> h2_origin_ = std::make_unique<h2::testing::LoopbackServer>(
      loop_, [this](h2::ResponseWriter& w, h2::Request& r) { return ServeH2(w, r); });
  dialer::DialerPtr dialer_ = dialer::New({.BufferPool = pool_});
  std::shared_ptr<HTTPHandler> handler_;
  std::unique_ptr<h2::testing::LoopbackServer> server_;
  h2::testing::TestClient client_;
  // Changed on the loop and compared in the test, hence atomic.
  std::atomic<int> handler_errors_{0};
  std::atomic<bool> h2_hang_ended_{false};
};

// Goes through the refusals in the order the handler makes them: missing service, unknown service,
// wrong type, unknown protocol, then failed dials on each of the three forwarding paths. For each,
// status, body and Zq-e are checked on a stream that ends without an error.
TEST_F(HTTPHandlerTest, RefusalsBeforeTheLocalService) {
  struct Case {
    const char* service;
    const char* protocol;
    int status;
    const char* body;
    const char* originError;
    bool upgrade = false;
  };
  // An empty protocol means that no Zq-p field is sent, which selects HTTP/1.1. "H2" shows that
  // the value is matched exactly, and the last field marks the one case that asks for a WebSocket.
  const Case cases[] = {
      {"", "", 400, "missing service header\n", ""},
      {"nope", "", 404, "service not found\n", "service_not_found"},
      {"db", "", 400, "service is not HTTP type\n", ""},
      {"web", "H2", 400, "unknown client protocol\n", ""},
      {"web", "h2", 502, "failed to connect to local service\n", "origin_unreachable"},
      {"down", "h1", 502, "failed to connect to local service\n", "origin_unreachable"},
      {"down", "", 502, "failed to connect to local service\n", "origin_unreachable", true},
      {"down", "h2", 502, "failed to connect to local service\n", "origin_unreachable"},
  };
  for (const Case& c : cases) {
    auto head = Head("GET", "/x", c.service);
    if (*c.protocol) head.header.Set("Zq-p", c.protocol);
    if (c.upgrade) head.header.Set("Zq-u", "ws");
    auto r = Fetch(head);
    ASSERT_FALSE(r.err) << c.service << ": " << r.err.Text();
    EXPECT_EQ(r.status, c.status) << c.service << " " << c.protocol;
    EXPECT_EQ(r.body, c.body) << c.service;
    EXPECT_EQ(r.header.Get("Zq-e"), c.originError) << c.service;
  }
  // Of the eight cases four are refused before a dial and three go to the closed port, which
  // leaves one connection to count.
  EXPECT_EQ(origin_.Accepted(), 1);  // the HTTP/2 attempt at the HTTP/1.1-only service
  // A refusal is a complete answer, so none of the eight may come back as a handler error.
  EXPECT_EQ(handler_errors_, 0);
  EXPECT_NE(Logs().find(R"("message":"failed to dial local service")"), std::string::npos) << Logs();
}

TEST_F(HTTPHandlerTest, RequestHeadersReachTheServiceFiltered) {
  // The escaped slash and the escaped blank would change if the path were decoded and encoded
  // again on the way.
  auto head = Head("GET", "/a%2Fb/c?q=1&x=%20y");
  head.header.Set("X-Keep", "yes");
  head.header.Set("Zq-Trace", "t");
  head.header.Set("Proxy-Authorization", "Basic c2VjcmV0");
  head.header.Set("Te", "trailers");
  head.header.Set("Zq-p", "h1");
  auto r = Fetch(head);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.status, 200);
  const auto req = LastRequest();
  EXPECT_EQ(req.target, "/a%2Fb/c?q=1&x=%20y");  // path, escaped path and query byte for byte
  EXPECT_EQ(req.header.Get("X-Keep"), "yes");
  EXPECT_EQ(req.header.Get("Host"), "public.example");
  EXPECT_EQ(req.header.Get("X-Forwarded-Host"), "public.example");
  EXPECT_EQ(req.header.Get("Te"), "trailers");
  // The test sends no Connection field, so this value was set by the regular handler.
  EXPECT_EQ(req.header.Get("Connection"), "keep-alive");
  // Neither this nor User-Agent is set by the test; both are added on the way to the service.
  EXPECT_EQ(req.header.Get("Accept-Encoding"), "gzip");
  EXPECT_FALSE(req.header.Get("User-Agent").empty());
  // Zq-T and Zq-S come from Head and Zq-P from this test. They steer the routing and must not leak
  // to the service.
  for (const char* gone : {"Zq-Trace", "Zq-T", "Zq-S", "Zq-P", "Proxy-Authorization"}) {
    EXPECT_FALSE(req.header.Has(gone)) << gone;
  }
}

// Checks the two hosts separately: rewriting changes Host but still reports the end client's host,
// and a forwarded host that is already present stays.
TEST_F(HTTPHandlerTest, HostRewriteAndAnExistingForwardedHost) {
  auto head = Head("GET", "/", "rw");
  ASSERT_FALSE(Fetch(head).err);
  EXPECT_EQ(LastRequest().header.Get("Host"), origin_.Target());
  EXPECT_EQ(LastRequest().header.Get("X-Forwarded-Host"), "public.example");

  head = Head("GET", "/");
  head.header.Set("X-Forwarded-Host", "first.example");
  ASSERT_FALSE(Fetch(head).err);
  EXPECT_EQ(LastRequest().header.Get("Host"), "public.example");
  EXPECT_EQ(LastRequest().header.Get("X-Forwarded-Host"), "first.example");
}

TEST_F(HTTPHandlerTest, ResponseHeadersReachTheEdgeFiltered) {
  // The answer lists X-Foo in Connection, so X-Foo has to go while X-Bar and the service's own
  // Zq-e stay.
  auto r = Fetch(Head("GET", "/hop"));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.header.Get("X-Bar"), "2");
  EXPECT_EQ(r.header.Get("Zq-E"), "boom");
  EXPECT_FALSE(r.header.Has("X-Foo"));
  EXPECT_FALSE(r.header.Has("Keep-Alive"));
  EXPECT_EQ(r.body, "ok");
}

TEST_F(HTTPHandlerTest, RequestBodiesByMethodAndLength) {
  struct Case {
    // `seen` distinguishes two expectations: an empty string means that the service gets no body,
    // a null pointer that it gets the whole one.
    const char* method;
    const char* length;  // Content-Length from the edge, or none
    const char* seen;    // body at the service
    bool chunked;
  };
  const std::string body(200000, 'b');
  // A GET loses the body the edge sent with it. A POST of known length keeps its Content-Length of
  // 200000, and a PUT without one is sent chunked.
  const Case cases[] = {
      {"GET", "", "", false},
      {"POST", "200000", nullptr, false},
      {"PUT", "", nullptr, true},
  };
  for (const Case& c : cases) {
    auto head = Head(c.method, "/body");
    if (*c.length) head.header.Set("Content-Length", c.length);
    auto r = Fetch(head, body);
    ASSERT_FALSE(r.err) << c.method << ": " << r.err.Text();
    EXPECT_EQ(r.header.Get("X-Echo"), c.method);
    const auto req = LastRequest();
    EXPECT_EQ(req.body, c.seen ? std::string(c.seen) : body) << c.method;
    EXPECT_EQ(req.chunked, c.chunked) << c.method;
    // No Content-Length is expected for the chunked PUT, nor for the GET that goes without a body.
    EXPECT_EQ(req.header.Get("Content-Length"), c.chunked || !*c.length ? "" : c.length) << c.method;
  }
}

// Covers three cases: compression the agent asked for is undone before the edge sees it,
// compression the client asked for passes untouched, and a range request asks for none.
TEST_F(HTTPHandlerTest, GzipIsAskedForAndDecodedUnlessTheClientAskedItself) {
  auto r = Fetch(Head("GET", "/gzip"));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.body, std::string(100000, 'z'));
  EXPECT_FALSE(r.header.Has("Content-Encoding"));
  // The length of the compressed bytes would be wrong for the decoded body, so it must not be
  // passed on either.
  EXPECT_FALSE(r.header.Has("Content-Length"));

  auto head = Head("GET", "/gzip");
  head.header.Set("Accept-Encoding", "gzip");
  r = Fetch(head);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.header.Get("Content-Encoding"), "gzip");
  // The compressed bytes arrive as they were sent, together with the Content-Encoding that
  // describes them.
  EXPECT_EQ(r.body, test::Gzip(std::string(100000, 'z')));

  head = Head("GET", "/gzip");
  head.header.Set("Range", "bytes=0-1");
  r = Fetch(head);
  EXPECT_EQ(r.body, "plain");  // no encoding asked for a range
}

// A local connection can be used again only if each exchange is read to its end. Even numbers send
// a POST with a one-byte body and odd ones a GET without, so reuse is tested after both kinds.
TEST_F(HTTPHandlerTest, OneLocalConnectionCarriesThousandSequentialRequests) {
  for (int i = 0; i < 1000; ++i) {
    auto r = Fetch(Head(i % 2 ? "GET" : "POST", "/n" + std::to_string(i)), i % 2 ? "" : "x");
    ASSERT_FALSE(r.err) << i << ": " << r.err.Text();
    ASSERT_EQ(r.status, 200);
  }
  EXPECT_EQ(origin_.Accepted(), 1);
}

// Proves that the handler flushes as data arrives: the origin holds the second event until the
// first has been read here, so an agent that buffered the answer would leave both sides waiting.
TEST_F(HTTPHandlerTest, ServerSentEventsArrivePieceByPiece) {
  std::string events = loop_.Run([&]() -> asio::awaitable<std::string> {
    // The second argument is true for a request without a body; tests that write to the stream
    // afterwards pass false.
    auto s = client_.conn->OpenStream(Head("GET", "/sse"), true);
    EXPECT_TRUE(s);
    if (!s) co_return "";
    EXPECT_FALSE(co_await s->ReadResponse());
    EXPECT_EQ(s->Header().Get("Content-Type"), "text/event-stream");
    std::string got, buf(1024, '\0');
    // The second event is only sent once the first one arrived here.
    while (got.find("data: one\n") == std::string::npos) {
      auto n = co_await s->Read(asio::buffer(buf));
      if (!n) co_return "first event failed: " + n.error().Text();
      got.append(buf.data(), *n);
    }
    // Opened from the loop once the first event is complete, which may have taken several reads.
    sse_gate_->Open();
    for (;;) {
      auto n = co_await s->Read(asio::buffer(buf));
      if (!n) break;
      got.append(buf.data(), *n);
    }
    co_return got;
  }());
  EXPECT_EQ(events, "data: one\ndata: two\n");
}

TEST_F(HTTPHandlerTest, ABodyCutShortResetsTheStream) {
  // The head was fine and its 200 is already out when the body breaks off, so an error on the
  // stream is the one sign left that something is missing.
  auto r = Fetch(Head("GET", "/cut"));
  EXPECT_TRUE(r.err);  // never a body taken as complete
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(r.body.size(), 100000u);
  EXPECT_EQ(handler_errors_, 1);

  // So is a body that stops parsing in the bytes that came with the head.
  r = Fetch(Head("GET", "/badchunk"));
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.status, 200);
  // The second broken body adds one to the first. The malformed status line below is answered with
  // a 502 instead and is not a handler error.
  EXPECT_EQ(handler_errors_, 2);

  // A malformed status line is the service failing the request: 502.
  r = Fetch(Head("GET", "/bad"));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.header.Get("Zq-e"), "origin_unreachable");
}

// An end client that gives up while the local service still thinks: the
// edge resets the stream, and the agent ends its exchange with the service
// (the HTTP/1.1 connection closed, the HTTP/2 stream reset) instead of
// holding it until the service answers.
TEST_F(HTTPHandlerTest, AResetStreamEndsTheExchangeWithTheService) {
  // `seen` reports that the request has reached the service and `ended` that the service noticed
  // the end of the exchange. Each protocol has its own sign: a closed connection for HTTP/1.1, a
  // finished request context for HTTP/2.
  struct Case {
    const char* service;
    const char* protocol;
    std::function<bool()> seen;
    std::function<bool()> ended;
  };
  const Case cases[] = {
      {"web", "h1", [&] { return !origin_.Requests().empty() && LastRequest().target == "/hang"; },
       [&] { return origin_.Closed() == 1; }},
      {"h2", "h2", [&] { return !H2Requests().empty() && H2Requests().back().path == "/hang"; },
       [&] { return h2_hang_ended_.load(); }},
  };
  for (const Case& c : cases) {
    auto head = Head("GET", "/hang", c.service);
    head.header.Set("Zq-p", c.protocol);
    auto opened = loop_.Call([&] { return client_.conn->OpenStream(head, true); });
    ASSERT_TRUE(opened) << c.protocol;
    // Waits for the request to arrive; a reset sent earlier might stop it before the service was
    // involved, and the test would prove nothing.
    ASSERT_TRUE(h2::testing::Eventually(c.seen)) << c.protocol;
    // Guards against an exchange that had already ended for some other reason.
    EXPECT_FALSE(c.ended()) << c.protocol;
    h2::testing::DropOnLoop(loop_, *opened);  // RST_STREAM(CANCEL)
    EXPECT_TRUE(h2::testing::Eventually(c.ended, std::chrono::seconds(10))) << c.protocol << "\n" << Logs();
  }
}

// A service that refuses a large upload as soon as it has the head, without
// reading the body, and closes: its answer still reaches the edge.
TEST_F(HTTPHandlerTest, AnEarlyRefusalOfTheServiceIsPassedOn) {
  // A bare acceptor, because the scripted origin would read the body before it replied.
  asio::ip::tcp::acceptor refuser(loop_.io(), {asio::ip::make_address("127.0.0.1"), 0});
  auto registry = service::NewRegistry({{.Name = "up",
                                         .Target = "127.0.0.1:" + std::to_string(refuser.local_endpoint().port()),
                                         .Type = ServiceType{"http"}}});
  // Swaps in a handler whose registry knows the new service; the running server picks it up
  // through Serve.
  handler_ = NewHTTPHandler({.Dialer = dialer_, .ServiceRegistry = registry, .BufferPool = pool_});
  auto refuse = [&]() -> asio::awaitable<void> {
    auto [ec, s] = co_await refuser.async_accept(asio::as_tuple(asio::use_awaitable));
    std::string head;
    char c;
    // Reads one byte at a time to stop exactly at the end of the head, which leaves the upload
    // unread.
    while (!ec && head.find("\r\n\r\n") == std::string::npos) {
      std::size_t n;
      std::tie(ec, n) = co_await s.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
      if (n == 1) head.push_back(c);
    }
    const std::string answer = test::Answer(413, "", "too large");
    // The socket is a local of this coroutine, so it closes on return, right after the answer and
    // with the upload still pending.
    co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  };
  auto head = Head("POST", "/upload", "up");
  // 32 << 20 is 33554432 bytes, the same as the 32 chunks of 1 << 20 sent below.
  head.header.Set("Content-Length", std::to_string(32 << 20));
  // The edge reads the answer while it is still sending.
  auto r = loop_.Run([&]() -> asio::awaitable<h2::testing::Response> {
    using namespace asio::experimental::awaitable_operators;
    h2::testing::Response resp;
    auto opened = client_.conn->OpenStream(head, false);
    if (!opened) co_return resp;
    h2::ClientStream s = std::move(*opened);
    auto send = [&]() -> asio::awaitable<void> {
      const std::string chunk(1 << 20, 'u');
      for (int i = 0; i < 32; ++i) {
        // A failed write is expected here and is not recorded in resp.err; what counts is whether
        // the answer arrives.
        if (co_await s.Write(asio::buffer(chunk))) co_return;  // the agent stopped taking it
      }
      (void)s.CloseSend();
    };
    auto receive = [&]() -> asio::awaitable<void> {
      if ((resp.err = co_await s.ReadResponse())) co_return;
      resp.status = s.Status();
      std::string buf(1024, '\0');
      for (;;) {
        auto n = co_await s.Read(asio::buffer(buf));
        if (!n) break;
        resp.body.append(buf.data(), *n);
      }
    };
    // The && operator runs the three coroutines at the same time on this loop. One after the other
    // they could not finish: the upload depends on the service accepting, and the answer comes
    // while the upload is still under way.
    co_await (send() && receive() && refuse());
    co_return resp;
  }());
  EXPECT_EQ(r.status, 413) << r.err.Text() << Logs();
  EXPECT_EQ(r.body, "too large");
}

// Answers without a body take the short path of WriteResponse, where the head also ends the
// stream; a wait for body bytes would hang here.
TEST_F(HTTPHandlerTest, NoContentAndHeadAnswersCarryNoBody) {
  auto r = Fetch(Head("GET", "/204"));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.header.Get("X-A"), "1");
  EXPECT_TRUE(r.body.empty());
  r = Fetch(Head("HEAD", "/x"));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.status, 200);
  // The origin sends its usual "hello " answer to a HEAD as well, yet no body may show up at the
  // edge.
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(LastRequest().method, "HEAD");
  // Compression is not asked for on a HEAD, unlike on the plain GET requests above.
  EXPECT_FALSE(LastRequest().header.Has("Accept-Encoding"));
  EXPECT_EQ(origin_.Accepted(), 1);  // both connections went back to the pool
}

// The edge's side of a WebSocket stream: the opening request, then raw
// bytes both ways.
TEST_F(HTTPHandlerTest, WebSocketUpgradeRelaysBytesBothWays) {
  auto head = Head("GET", "/ws?room=1");
  head.header.Set("Zq-u", "ws");
  // These two fields are written differently from what the agent sends, so the checks below can
  // tell that they were replaced rather than passed along.
  head.header.Set("Connection", "keep-alive, Upgrade");
  head.header.Set("Upgrade", "WebSocket");
  head.header.Set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  head.header.Set("Sec-WebSocket-Version", "13");
  struct Seen {
    Err err;
    int status = 0;
    Headers header;
    std::string echoed;
  };
  Seen seen = loop_.Run([&]() -> asio::awaitable<Seen> {
    Seen out;
    // Opened with false because the sending side has to stay usable for the raw bytes after the
    // head.
    auto opened = client_.conn->OpenStream(head, false);
    if (!opened) {
      out.err = opened.error();
      co_return out;
    }
    h2::ClientStream s = std::move(*opened);
    if ((out.err = co_await s.ReadResponse())) co_return out;
    out.status = s.Status();
    out.header = s.Header();
    std::string buf(4096, '\0');
    const std::string sent[] = {"hello", std::string(200000, 'b'), "bye"};
    // `want` is the running total of echoed bytes: 1 for the '!', 6 after "hello", 200006 after
    // the large message and 200009 at the end.
    std::size_t want = 1;  // the byte that came with the 101
    for (const std::string& m : sent) {
      if ((out.err = co_await s.Write(asio::buffer(m)))) co_return out;
      want += m.size();
      // Waits for the full echo before the next message, since the relay may deliver one message
      // in many pieces.
      while (out.echoed.size() < want) {
        auto n = co_await s.Read(asio::buffer(buf));
        if (!n) {
          out.err = n.error();
          co_return out;
        }
        out.echoed.append(buf.data(), *n);
      }
    }
    (void)s.CloseSend();  // the end client went away
    // Reads on until the stream ends, so the agent can finish its side before the test returns.
    while (co_await s.Read(asio::buffer(buf))) {
    }
    co_return out;
  }());
  ASSERT_FALSE(seen.err) << seen.err.Text() << Logs();
  EXPECT_EQ(seen.status, 200);
  EXPECT_EQ(seen.header.Get("Zq-u"), "ws");
  EXPECT_EQ(seen.header.Get("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Connection and Upgrade belong to the link between agent and service and are not valid fields
  // in HTTP/2; the accept key above is part of the handshake and has to pass.
  EXPECT_FALSE(seen.header.Has("Connection"));
  EXPECT_FALSE(seen.header.Has("Upgrade"));
  EXPECT_EQ(seen.echoed, "!hello" + std::string(200000, 'b') + "bye");
  const auto req = LastRequest();
  EXPECT_EQ(req.target, "/ws?room=1");
  // Counts the values as well as reading the first, because a leftover from the end client would
  // show up as a second one.
  ASSERT_EQ(req.header.Values("Connection").size(), 1u);
  EXPECT_EQ(req.header.Get("Connection"), "Upgrade");
  ASSERT_EQ(req.header.Values("Upgrade").size(), 1u);
  EXPECT_EQ(req.header.Get("Upgrade"), "websocket");
  EXPECT_EQ(req.header.Get("Sec-WebSocket-Key"), "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_FALSE(req.header.Has("Zq-U"));
  // The service's connection is closed by the relay and not returned to the pool. That may happen
  // after the edge stream has ended, hence the polling.
  ASSERT_TRUE(h2::testing::Eventually([&] { return origin_.Closed() == 1; })) << Logs();
  ASSERT_TRUE(h2::testing::Eventually([&] { return Logs().find("WebSocket streaming complete") != std::string::npos; }));
  // 5 + 200000 + 3 bytes were sent to the service. The '!' went the other way and is not part of
  // this count.
  EXPECT_NE(Logs().find(R"("to_origin":200008)"), std::string::npos) << Logs();
  // An end client that simply leaves is an expected close and must not cause a warning.
  EXPECT_EQ(Logs().find(R"("level":"WARN")"), std::string::npos) << Logs();
  EXPECT_EQ(handler_errors_, 0);
}

TEST_F(HTTPHandlerTest, WebSocketRefusalIsPassedOnAndH2IsNotAWebSocket) {
  auto head = Head("GET", "/ws-refuse");
  head.header.Set("Zq-u", "ws");
  auto r = Fetch(head);
  ASSERT_FALSE(r.err) << r.err.Text();
  // The status of the service stands as it is; just a 101 is turned into 200.
  EXPECT_EQ(r.status, 426);
  EXPECT_EQ(r.body, "upgrade refused");
  EXPECT_EQ(r.header.Get("X-Why"), "version");
  // Zq-u is set after a successful upgrade alone, so its absence tells the edge not to relay raw
  // bytes.
  EXPECT_FALSE(r.header.Has("Zq-u"));
  // Zq-p h2 with Zq-u ws goes to the HTTP/2 forwarding.
  head = Head("GET", "/echo", "h2");
  head.header.Set("Zq-p", "h2");
  head.header.Set("Zq-u", "ws");
  r = Fetch(head);
  ASSERT_FALSE(r.err) << r.err.Text();
  // 201 comes from the HTTP/2 origin's echo, which shows that Zq-p decided the route and Zq-u was
  // ignored there.
  EXPECT_EQ(r.status, 201);
  EXPECT_FALSE(r.header.Has("Zq-u"));
}

TEST_F(HTTPHandlerTest, HTTP2RequestsKeepBodiesHeadersAndTrailers) {
  auto head = Head("GET", "/echo?q=%2F", "h2");
  head.header.Set("Zq-p", "h2");
  head.header.Set("Zq-Trace", "t");
  head.header.Set("Te", "trailers");
  head.header.Set("X-Client", "c");
  // The HTTP/1.1 path drops the body of a GET; on this path it has to come back in the echo.
  auto r = Fetch(head, "a GET body");
  ASSERT_FALSE(r.err) << r.err.Text() << Logs();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "a GET body");
  EXPECT_EQ(r.header.Get("X-Echo"), "GET");
  EXPECT_EQ(r.header.Get("Zq-e"), "from-service");
  EXPECT_EQ(r.trailer.Get("Grpc-Status"), "0");
  auto seen = H2Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/echo?q=%2F");
  EXPECT_EQ(seen[0].authority, "public.example");
  EXPECT_EQ(seen[0].header.Get("X-Forwarded-Host"), "public.example");
  EXPECT_EQ(seen[0].header.Get("X-Client"), "c");
  EXPECT_EQ(seen[0].header.Get("Te"), "trailers");
  EXPECT_FALSE(seen[0].header.Has("Zq-Trace"));
  EXPECT_FALSE(seen[0].header.Has("Zq-T"));

  // A large body each way, streamed.
  std::string big(8 << 20, '\0');
  // The pattern repeats after 253 bytes, which does not divide power-of-two buffer sizes, so
  // blocks that were lost, repeated or swapped would show in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 253);
  head = Head("PUT", "/echo", "h2");
  head.header.Set("Zq-p", "h2");
  r = Fetch(head, big);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.status, 201);
  // Compared as a plain truth value, so a failure does not print two strings of 8 MiB.
  EXPECT_TRUE(r.body == big);
}

TEST_F(HTTPHandlerTest, HTTP2AnswersGzipNoContentAndCutBodies) {
  auto head = Head("GET", "/gzip", "h2");
  head.header.Set("Zq-p", "h2");
  auto r = Fetch(head);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.body, std::string(100000, 'z'));
  EXPECT_FALSE(r.header.Has("Content-Encoding"));
  // The client now names an encoding itself, so the agent does not put its own in place; the
  // service sees "br" and not "gzip", and answers "plain".
  head.header.Set("Accept-Encoding", "br");
  r = Fetch(head);
  EXPECT_EQ(r.body, "plain");

  head = Head("GET", "/204", "h2");
  head.header.Set("Zq-p", "h2");
  r = Fetch(head);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.status, 204);

  head = Head("GET", "/cut", "h2");
  head.header.Set("Zq-p", "h2");
  // Written out instead of using Fetch because the gate must open between the arrival of the head
  // and the reading of the body.
  r = loop_.Run([&]() -> asio::awaitable<h2::testing::Response> {
    h2::testing::Response out;
    auto opened = client_.conn->OpenStream(head, true);
    if (!opened) {
      out.err = opened.error();
      co_return out;
    }
    h2::ClientStream s = std::move(*opened);
    if ((out.err = co_await s.ReadResponse())) co_return out;
    out.status = s.Status();
    cut_gate_->Open();
    std::string buf(1024, '\0');
    for (;;) {
      auto n = co_await s.Read(asio::buffer(buf));
      if (!n) {
        // The end of the stream is reported as an error value too. It is left out of `out.err`, so
        // a cut body mistaken for a complete one would fail the check below.
        if (!errors::Is(n.error(), h2::ErrEOF())) out.err = n.error();
        co_return out;
      }
      out.body.append(buf.data(), *n);
    }
  }());
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.err) << "a cut body must not end as complete: " << r.body;
  // Polled because the edge can see the reset before Serve's count is visible to the test.
  EXPECT_TRUE(h2::testing::Eventually([&] { return handler_errors_ == 1; }));
}

TEST_F(HTTPHandlerTest, HTTP2StreamsShareOneLocalConnection) {
  auto results = loop_.Run([&]() -> asio::awaitable<std::vector<h2::testing::Response>> {
    using namespace asio::experimental::awaitable_operators;
    // Sized beforehand, so each coroutine writes to its own element and no growth can move the
    // elements meanwhile.
    std::vector<h2::testing::Response> out(3);
    auto one = [&](std::size_t i) -> asio::awaitable<void> {
      auto head = Head("POST", "/echo", "h2");
      head.header.Set("Zq-p", "h2");
      out[i] = co_await h2::testing::Fetch(*client_.conn, head, "body " + std::to_string(i));
    };
    // Starts the three requests together, so they overlap on the way to the service instead of
    // each waiting for the last.
    co_await (one(0) && one(1) && one(2));
    co_return out;
  }());
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_FALSE(results[i].err) << results[i].err.Text();
    EXPECT_EQ(results[i].body, "body " + std::to_string(i));
  }
  // The requests that follow one by one check that the connection is also kept while no stream is
  // open.
  for (int i = 0; i < 20; ++i) {
    auto head = Head("GET", "/echo", "h2");
    head.header.Set("Zq-p", "h2");
    EXPECT_EQ(Fetch(head).status, 201);
  }
  // The HTTP/2 origin records the remote address of each request; one distinct value over all 23
  // means that they shared a connection.
  std::set<std::string> remotes;
  for (const auto& seen : H2Requests()) remotes.insert(seen.remote);
  EXPECT_EQ(remotes.size(), 1u);
}

}  // namespace
}  // namespace tovik::tunnel::agent::handler
