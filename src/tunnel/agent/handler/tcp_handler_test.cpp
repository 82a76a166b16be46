/*
 * Puts a TCPHandler behind a loopback server and checks what a client receives, what is logged and
 * whether pooled buffers are given back. The constructor starts the server and connects the
 * client, so a test can send requests at once. Fetch does a whole exchange in one call, while the
 * echo test drives a stream by hand to see its separate phases. Connection, stream and pool are
 * touched on loop_, through Call and Run.
 */
#include "tunnel/agent/handler/tcp_handler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <string>

#include "framework/logging/logging.hpp"
#include "net/h2/test_support.hpp"
#include "tests/support/loopback.hpp"

namespace tovik::tunnel::agent::handler {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
namespace h2 = net::h2;
namespace logging = framework::logging;
using common::protocol::ServiceType;
using h2::testing::LoopThread;

// An engine server on loopback whose streams all go to one TCPHandler, with
// a local echo service, a service that closes at once, an HTTP service and
// a refused target; log records collected at Debug level.
class TCPHandlerTest : public ::testing::Test {
 protected:
  TCPHandlerTest() {
    auto logger = logging::NewLogger({logging::WithOutput(logs_), logging::WithLevel("debug"),
                                      logging::WithFormat("json")});
    logging::SetDefault(*logger);
    // Binding to port 0 yields a free port. Its number is read before the close, and with no
    // listener left there, a dial to it is refused.
    asio::ip::tcp::acceptor probe(loop_.io(), {asio::ip::make_address("127.0.0.1"), 0});
    const std::string refused = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
    probe.close();
    // "web" shares the echo server's address on purpose: if the handler dialed it despite its
    // "http" type, echo_.Accepted() would grow.
    auto registry = service::NewRegistry({
        {.Name = "echo", .Target = echo_.Target(), .Type = ServiceType{"tcp"}},
        {.Name = "closer", .Target = closer_.Target(), .Type = ServiceType{"tcp"}},
        {.Name = "web", .Target = echo_.Target(), .Type = ServiceType{"http"}},
        {.Name = "down", .Target = refused, .Type = ServiceType{"tcp"}},
    });
    handler_ = NewTCPHandler({.Dialer = dialer::New(), .ServiceRegistry = registry, .BufferPool = pool_});
    server_ = std::make_unique<h2::testing::LoopbackServer>(
        loop_, [this](h2::ResponseWriter& w, h2::Request& r) { return handler_->Handle(w, r); });
    client_ = h2::testing::Dial(loop_, server_->Port());
  }
  // Closes the client on the loop that runs it, then drops the server while the loop still exists,
  // and finally takes the default logger off this test's buffer.
  ~TCPHandlerTest() override {
    loop_.Call([this] {
      client_.conn->Close();
      return 0;
    });
    server_.reset();
    logging::SetDefault(*logging::NewLogger({}));
  }

  // An empty service leaves the header out altogether, which is how the missing-header case is
  // made.
  static h2::RequestHead Head(std::string path, std::string service) {
    h2::RequestHead head = h2::testing::Post(std::move(path));
    if (!service.empty()) head.header.Set("Zq-s", service);
    return head;
  }
  // Blocks the test thread until the response is complete. The handler may still be writing its
  // last log records then.
  h2::testing::Response Fetch(std::string path, std::string service, std::string body = {}) {
    return loop_.Run(h2::testing::Fetch(*client_.conn, Head(std::move(path), std::move(service)), std::move(body)));
  }
  // The records written so far, one JSON line each.
  std::string Logs() const { return logs_->String(); }
  static int Count(const std::string& logs, const std::string& needle) {
    int n = 0;
    for (auto p = logs.find(needle); p != std::string::npos; p = logs.find(needle, p + 1)) ++n;
    return n;
  }

  std::shared_ptr<logging::BufferWriter> logs_ = std::make_shared<logging::BufferWriter>();
  // Declared before the servers that use its io context, so it is destroyed after them.
  LoopThread loop_;
  test::EchoServer echo_{loop_.io()};
  test::EchoServer closer_{loop_.io(), /*close_at_once=*/true};
  common::pool::BufferPoolPtr pool_ = common::pool::New(common::pool::DefaultConfig());
  std::shared_ptr<TCPHandler> handler_;
  std::unique_ptr<h2::testing::LoopbackServer> server_;
  h2::testing::TestClient client_;
};

TEST_F(TCPHandlerTest, Refusals) {
  // origin_error is the expected "Zq-e" value, empty where the reply has none. record is a
  // fragment that must occur somewhere in the log.
  struct Case {
    const char* path;
    const char* service;
    int status;
    const char* body;
    const char* origin_error;
    const char* record;
  };
  // The rows follow the order of the handler's checks, each passing the earlier ones and failing
  // at the next. The last record stops after "dial tcp " because the port is chosen at run time.
  const Case cases[] = {
      {"/tcp/", "echo", 400, "missing stream ID\n", "", R"("level":"ERROR","message":"missing stream ID")"},
      {"/tcp/s1", "", 400, "missing service header\n", "", R"("level":"ERROR","message":"missing service header")"},
      {"/tcp/s1", "nope", 404, "service not found\n", "service_not_found",
       R"("level":"ERROR","message":"service not found","service":"nope")"},
      {"/tcp/s1", "web", 400, "service is not TCP type\n", "",
       R"("level":"ERROR","message":"service is not TCP type","service":"web","type":"http")"},
      {"/tcp/s1", "down", 502, "failed to connect to local service\n", "origin_unreachable",
       R"("level":"ERROR","message":"failed to connect to local service","err":"dial tcp )"},
  };
  for (const auto& c : cases) {
    // Taken anew for each row, so a stray dial is blamed on the row that made it.
    const int accepted_before = echo_.Accepted();
    auto r = Fetch(c.path, c.service);
    // A refusal is still a complete response, so the exchange itself must not fail.
    ASSERT_FALSE(r.err) << c.path << " " << c.service << ": " << r.err.Text();
    EXPECT_EQ(r.status, c.status) << c.service;
    EXPECT_EQ(r.body, c.body) << c.service;
    EXPECT_EQ(r.header.Get("Zq-e"), c.origin_error) << c.service;
    EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_NE(Logs().find(c.record), std::string::npos) << c.record << "\n" << Logs();
    EXPECT_EQ(echo_.Accepted(), accepted_before) << "no dial for a refused stream";
  }
  // The refused target is logged by the dialer and by the handler.
  EXPECT_EQ(Count(Logs(), R"("message":"failed to dial TCP")"), 1);
  EXPECT_EQ(Count(Logs(), R"("message":"failed to connect to local service")"), 1);
}

TEST_F(TCPHandlerTest, EchoesThenHalfClosesAndTheAnswerStillArrives) {
  // Asks for 2 << 20 = 2,097,152 bytes, far more than the 64 KiB read buffer below, so the echo
  // arrives over many reads.
  const std::string data = test::Payload(2 << 20, 9);
  auto opened = loop_.Call([&] { return client_.conn->OpenStream(Head("/tcp/abc", "echo"), false); });
  ASSERT_TRUE(opened);
  h2::ClientStream s = std::move(*opened);
  std::string got;
  loop_.Run([&]() -> asio::awaitable<void> {
    // 200 before any data flows.
    EXPECT_FALSE(co_await s.ReadResponse());
    EXPECT_EQ(s.Status(), 200);
    EXPECT_FALSE(co_await s.Write(asio::buffer("hello", 5)));
    char buf[5];
    std::size_t n = 0;
    // A read may return fewer than 5 bytes, so it repeats until all have come. On an error the
    // loop stops and the comparison below shows what is missing.
    while (n < 5) {
      auto r = co_await s.Read(asio::buffer(buf + n, 5 - n));
      if (!r) break;
      n += *r;
    }
    EXPECT_EQ(std::string(buf, n), "hello");
  }());
  // Idle now: neither direction holds a pooled buffer.
  EXPECT_EQ(loop_.Call([&] { return pool_->GetStats().in_use; }), 0);
  loop_.Run([&]() -> asio::awaitable<void> {
    // Writes and reads at the same time, and goes on when both are done. Writing everything first
    // could stall: the echo would fill the buffers of a client that is not reading.
    co_await ([&]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await s.Write(asio::buffer(data)));
      EXPECT_FALSE(s.CloseSend());  // half-closes the local side; the echo goes on
    }() && [&]() -> asio::awaitable<void> {
      std::string buf(64 * 1024, '\0');
      for (;;) {
        auto r = co_await s.Read(asio::buffer(buf));
        // The end of the body also arrives as an error; anything but ErrEOF means the stream
        // broke.
        if (!r) {
          EXPECT_TRUE(framework::errors::Is(r.error(), h2::ErrEOF())) << r.error().Text();
          co_return;
        }
        got.append(buf.data(), *r);
      }
    }());
  }());
  EXPECT_EQ(got.size(), data.size());
  EXPECT_EQ(test::Checksum(got), test::Checksum(data));
  // The client can see the end of the stream before the handler has written its last record.
  ASSERT_TRUE(h2::testing::Eventually([&] { return Logs().find("TCP stream complete") != std::string::npos; }));
  // One snapshot, so the positions compared below come from the same text.
  const std::string logs = Logs();
  // Both phases share one stream, so the 5 bytes of "hello" count too: 2,097,152 + 5 = 2,097,157,
  // the same in both directions because the service echoes everything.
  const std::string total = std::to_string(data.size() + 5);
  EXPECT_NE(logs.find(R"("level":"DEBUG","message":"handling TCP request","stream_id":"abc","service":"echo")"),
            std::string::npos) << logs;
  EXPECT_NE(logs.find(R"("level":"DEBUG","message":"connected to local service","target":")" + echo_.Target()),
            std::string::npos) << logs;
  EXPECT_NE(logs.find(R"("level":"DEBUG","message":"server->local copy finished","bytes":)" + total), std::string::npos)
      << logs;
  EXPECT_NE(logs.find(R"("level":"DEBUG","message":"server<-local copy finished","bytes":)" + total), std::string::npos)
      << logs;
  EXPECT_NE(logs.find(R"("level":"DEBUG","message":"TCP stream complete","stream_id":"abc")"), std::string::npos);
  EXPECT_LT(logs.find("server->local copy finished"), logs.find("server<-local copy finished"));
  EXPECT_EQ(pool_->GetStats().in_use, 0);
  // Releases the stream on its loop and not on the test thread at the end of the scope.
  h2::testing::DropOnLoop(loop_, s);
}

// The dial succeeds before the service hangs up, so the client gets a 200 with an empty body and
// no "Zq-e", not the 502 of a refused target.
TEST_F(TCPHandlerTest, LocalServiceClosingAtOnce) {
  auto r = Fetch("/tcp/c1", "closer");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(r.header.Get("Zq-e").empty());
  ASSERT_TRUE(h2::testing::Eventually([&] { return Logs().find("TCP stream complete") != std::string::npos; }));
  EXPECT_NE(Logs().find(R"("level":"DEBUG","message":"server<-local copy finished","bytes":0)"), std::string::npos)
      << Logs();
}

}  // namespace
}  // namespace tovik::tunnel::agent::handler
