#include "tunnel/agent/connector/connector.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <cstdlib>

#include "framework/async/runtime.hpp"
#include "framework/errors/error.hpp"
#include "framework/logging/logging.hpp"
#include "net/h2/socket_transport.hpp"
#include "net/h2/test_support.hpp"
#include "tests/support/subprocess.hpp"

namespace tovik::tunnel::agent::connector {
namespace {

namespace context = framework::context;
namespace errors = framework::errors;
namespace logging = framework::logging;
namespace h2 = net::h2;
using namespace h2::testing;
namespace ssl = boost::asio::ssl;
namespace asio = boost::asio;

// A throw-away CA and two server certificates, made once for the suite.
struct Certs {
  tovik::test::TempDir dir;
  std::string ca, good_cert, good_key, other_cert, other_key;
};
Certs* certs = nullptr;

void Openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  tovik::test::Subprocess p(argv);
  ASSERT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Stderr();
}

void MakeServerCert(const std::string& dir, const std::string& name, const std::string& san) {
  const std::string ext = dir + "/" + name + ".ext";
  tovik::test::Subprocess w({"/bin/sh", "-c", "printf 'subjectAltName=" + san + "\\n' > " + ext});
  ASSERT_EQ(w.Wait(std::chrono::seconds(10)), 0);
  Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir + "/" + name + ".key",
           "-out", dir + "/" + name + ".csr", "-subj", "/CN=" + name});
  Openssl({"x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", dir + "/ca.crt", "-CAkey", dir + "/ca.key",
           "-CAcreateserial", "-out", dir + "/" + name + ".crt", "-days", "2", "-extfile", ext});
}

class ConnectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs = new Certs;
    const std::string d = certs->dir.Path();
    Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", d + "/ca.key",
             "-out", d + "/ca.crt", "-days", "2", "-subj", "/CN=tovik test ca"});
    MakeServerCert(d, "good", "DNS:localhost,IP:127.0.0.1");
    MakeServerCert(d, "other", "DNS:other.example");
    certs->ca = d + "/ca.crt";
    certs->good_cert = d + "/good.crt";
    certs->good_key = d + "/good.key";
    certs->other_cert = d + "/other.crt";
    certs->other_key = d + "/other.key";
    // The connector trusts OpenSSL's default roots: point them at our CA.
    ::setenv("SSL_CERT_FILE", certs->ca.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete certs;
    certs = nullptr;
  }
};

// A TLS server standing in for the edge: records the ALPN offer, selects a
// protocol (or none), and after the handshake acts as the HTTP/2 client.
class Edge {
 public:
  struct Options {
    bool other_cert = false;
    std::string select = "tovik2";  // empty: no ALPN
    bool tls12_only = false;
    bool no_handshake = false;
  };

  Edge(LoopThread& loop, Options o)
      : loop_(loop), opts_(std::move(o)), tls_(ssl::context::tls_server),
        acceptor_(loop.io(), h2::testing::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    tls_.use_certificate_chain_file(opts_.other_cert ? certs->other_cert : certs->good_cert);
    tls_.use_private_key_file(opts_.other_cert ? certs->other_key : certs->good_key, ssl::context::pem);
    if (opts_.tls12_only) SSL_CTX_set_max_proto_version(tls_.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_alpn_select_cb(tls_.native_handle(), &Edge::SelectAlpn, this);
    accepted_ = boost::asio::co_spawn(loop_.io(), Accept(), boost::asio::use_future);
  }
  ~Edge() {
    loop_.Call([this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      return 0;
    });
    // The agent may be done with its side of the handshake before this side
    // is: wait for Accept, which uses this object, before anything goes.
    accepted_.wait_for(std::chrono::seconds(30));
    loop_.Call([this] {
      boost::system::error_code ignored;
      if (client_) client_->Close();
      if (raw_) raw_->close(ignored);
      return 0;
    });
    if (run_.valid()) run_.wait_for(std::chrono::seconds(30));
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::vector<std::string> Offered() const { return offered_; }
  // The HTTP/2 client side, once the handshake completed.
  std::shared_ptr<h2::ClientConn> Client() {
    if (connected_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return nullptr;
    return client_;
  }
  std::future<void>& Run() { return run_; }

 private:
  static int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void* arg) {
    auto* self = static_cast<Edge*>(arg);
    self->offered_.clear();
    for (unsigned int i = 0; i < inlen;) {
      const unsigned len = in[i];
      self->offered_.emplace_back(reinterpret_cast<const char*>(in + i + 1), len);
      i += 1 + len;
    }
    for (unsigned int i = 0; i < inlen;) {
      const unsigned len = in[i];
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == self->opts_.select) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
    return SSL_TLSEXT_ERR_NOACK;
  }

  boost::asio::awaitable<void> Accept() {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    if (ec) co_return;
    if (opts_.no_handshake) {
      raw_ = std::make_unique<h2::testing::tcp::socket>(std::move(socket));
      co_return;
    }
    h2::TlsStream stream(std::move(socket), tls_);
    auto [herr] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    if (herr) co_return;
    client_ = std::make_shared<h2::ClientConn>(h2::NewTlsTransport(std::move(stream)));
    run_ = asio::co_spawn(loop_.io(), client_->Run(), boost::asio::use_future);
    connected_promise_.set_value();
  }

  LoopThread& loop_;
  Options opts_;
  ssl::context tls_;
  h2::testing::tcp::acceptor acceptor_;
  std::vector<std::string> offered_;
  std::unique_ptr<h2::testing::tcp::socket> raw_;
  std::shared_ptr<h2::ClientConn> client_;
  std::promise<void> connected_promise_;
  std::shared_future<void> connected_ = connected_promise_.get_future().share();
  std::future<void> run_;
  std::future<void> accepted_;
};

// A context whose logger writes JSON lines at Debug level into `out`.
context::Context LoggingContext(const std::shared_ptr<logging::BufferWriter>& out) {
  auto logger = logging::NewLogger({logging::WithOutput(out), logging::WithLevel("debug"), logging::WithFormat("json")});
  return logging::ToContext(context::Background(), *logger);
}

Result<ConnectionPtr> Dial(LoopThread& loop, Config config, const context::Context& ctx = {}) {
  auto connector = New(std::move(config));
  return loop.Run(connector->Connect(ctx, loop.io().get_executor()));
}

TEST_F(ConnectorTest, DialsOnTheGivenExecutorWhateverTheCallers) {
  LoopThread loop;
  Edge edge(loop, {.select = "h2"});
  framework::async::Runtime rt(1);
  auto connector = New({.ServerAddr = edge.Addr()});
  auto conn = loop.Run(connector->Connect({}, rt.Executor(0)));  // called from the loop
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ((*conn)->Conn().GetExecutor(), rt.Executor(0));
  (*conn)->Close();
}

TEST_F(ConnectorTest, OffersTovik2ThenH2AndAcceptsEither) {
  struct Case {
    std::vector<std::string> next_protos;
    std::string select;
    std::vector<std::string> want_offer;
  };
  const Case cases[] = {
      {{}, "tovik2", {"tovik2", "h2"}},
      {{}, "h2", {"tovik2", "h2"}},
      {{"h2"}, "h2", {"h2"}},
  };
  for (const auto& c : cases) {
    LoopThread loop;
    Edge edge(loop, {.select = c.select});
    auto out = std::make_shared<logging::BufferWriter>();
    auto conn = Dial(loop, {.ServerAddr = edge.Addr(), .NextProtos = c.next_protos}, LoggingContext(out));
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_EQ(edge.Offered(), c.want_offer);
    EXPECT_EQ((*conn)->Conn().NegotiatedProtocol(), c.select);
    EXPECT_NE(out->String().find(R"("message":"TLS connected","alpn":")" + c.select + "\""), std::string::npos)
        << out->String();
    (*conn)->Close();
  }
}

TEST_F(ConnectorTest, NoNegotiatedProtocolFails) {
  LoopThread loop;
  Edge edge(loop, {.select = ""});
  auto conn = Dial(loop, {.ServerAddr = edge.Addr()});
  ASSERT_FALSE(conn);
  const auto* e = errors::As<errors::Error>(conn.error());
  ASSERT_NE(e, nullptr) << conn.error().Text();
  EXPECT_EQ(e->GetMessage(), "server did not negotiate a tunnel protocol");
  EXPECT_EQ(e->Get<std::string>("negotiated"), std::string());
}

TEST_F(ConnectorTest, DialFailures) {
  struct Case {
    const char* name;
    Edge::Options edge;
    Config config;  // ServerAddr is filled in
    bool ok;
  };
  const Case cases[] = {
      {"tls 1.2 only", {.tls12_only = true}, {}, false},
      {"certificate for the address", {}, {}, true},
      {"certificate for the server name", {}, {.ServerName = "localhost"}, true},
      {"certificate for another name", {}, {.ServerName = "wrong.example"}, false},
      {"certificate for another host", {.other_cert = true}, {}, false},
      {"another host, insecure", {.other_cert = true}, {.InsecureSkipVerify = true}, true},
  };
  for (const auto& c : cases) {
    LoopThread loop;
    Edge edge(loop, c.edge);
    Config config = c.config;
    config.ServerAddr = edge.Addr();
    auto conn = Dial(loop, config);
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

TEST_F(ConnectorTest, DialTimeoutBoundsTheHandshake) {
  LoopThread loop;
  Edge edge(loop, {.no_handshake = true});
  auto conn = Dial(loop, {.ServerAddr = edge.Addr(), .DialTimeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Text().starts_with("failed to dial")) << conn.error().Text();
  EXPECT_TRUE(errors::Is(conn.error(), context::DeadlineExceeded())) << conn.error().Text();

  auto bad = Dial(loop, {.ServerAddr = "no-port"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "failed to dial\naddress no-port: missing port in address");
}

TEST_F(ConnectorTest, ServesTheEdgeAndPingsWhenIdle) {
  LoopThread loop;
  Edge edge(loop, {});
  auto out = std::make_shared<logging::BufferWriter>();
  const auto ctx = LoggingContext(out);
  auto conn = Dial(loop, {.ServerAddr = edge.Addr(), .ReadIdleTimeout = std::chrono::milliseconds(100)}, ctx);
  ASSERT_TRUE(conn) << conn.error().Text();
  auto handler = [](h2::ResponseWriter& w, h2::Request& r) -> asio::awaitable<Err> {
    if (r.Path() == "/echo") {
      auto body = co_await ReadAll(r);
      if (!body) co_return body.error();
      co_return co_await w.Write(asio::buffer(*body));
    }
    co_return co_await w.Write(asio::buffer("hi " + r.Path()));
  };
  auto serving = asio::co_spawn(loop.io(), (*conn)->Serve(ctx, handler), boost::asio::use_future);
  auto client = edge.Client();
  ASSERT_TRUE(client);
  EXPECT_EQ(loop.Run(Fetch(*client, Get("/one"))).body, "hi /one");
  // Bodies larger than every window and buffer, both ways, over TLS.
  std::string big(6 * 1024 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 253);
  Response echoed = loop.Run(Fetch(*client, Post("/echo"), big));
  ASSERT_FALSE(echoed.err) << echoed.err.Text();
  EXPECT_TRUE(echoed.body == big);
  // With no traffic the agent pings; the edge answers and the connection stays.
  ASSERT_TRUE(Eventually([&] { return (*conn)->Stats().pings_sent >= 1; }));
  EXPECT_EQ(loop.Run(Fetch(*client, Get("/two"))).body, "hi /two");
  EXPECT_NE(out->String().find("serving HTTP/2, waiting for requests from server"), std::string::npos);

  (*conn)->Close();
  ASSERT_EQ(serving.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(serving.get());
}

TEST_F(ConnectorTest, ShutdownLetsTwoStreamsFinishThenServeReturns) {
  LoopThread loop;
  Edge edge(loop, {});
  auto conn = Dial(loop, {.ServerAddr = edge.Addr()});
  ASSERT_TRUE(conn) << conn.error().Text();
  Gate gate(loop.io());
  std::atomic<int> started{0};
  auto handler = [&](h2::ResponseWriter& w, h2::Request&) -> asio::awaitable<Err> {
    ++started;
    co_await gate.Wait();
    co_return co_await w.Write(asio::buffer(std::string_view("done")));
  };
  auto serving = asio::co_spawn(loop.io(), (*conn)->Serve({}, handler), boost::asio::use_future);
  auto client = edge.Client();
  ASSERT_TRUE(client);
  auto a = asio::co_spawn(loop.io(), Fetch(*client, Get("/a")), boost::asio::use_future);
  auto b = asio::co_spawn(loop.io(), Fetch(*client, Get("/b")), boost::asio::use_future);
  ASSERT_TRUE(Eventually([&] { return started == 2; }));

  EXPECT_FALSE((*conn)->Shutdown({}));  // returns at once
  ASSERT_TRUE(Eventually([&] { return !loop.Call([&] { return client->CanTakeNewRequest(); }); }));
  EXPECT_EQ(serving.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  gate.Open();
  EXPECT_EQ(a.get().body, "done");
  EXPECT_EQ(b.get().body, "done");
  ASSERT_EQ(serving.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(serving.get());
}

TEST_F(ConnectorTest, CloseEndsServePromptly) {
  LoopThread loop;
  Edge edge(loop, {});
  auto conn = Dial(loop, {.ServerAddr = edge.Addr()});
  ASSERT_TRUE(conn) << conn.error().Text();
  std::atomic<bool> ctx_done{false};
  std::atomic<int> started{0};
  auto handler = [&](h2::ResponseWriter&, h2::Request& r) -> asio::awaitable<Err> {
    ++started;
    auto body = co_await ReadAll(r);  // never ends: the edge keeps its body open
    ctx_done = r.Context().IsDone();
    co_return body ? Err{} : body.error();
  };
  auto serving = asio::co_spawn(loop.io(), (*conn)->Serve({}, handler), boost::asio::use_future);
  auto client = edge.Client();
  ASSERT_TRUE(client);
  auto opened = loop.Call([&] { return client->OpenStream(Post("/up"), false); });
  ASSERT_TRUE(opened);
  ASSERT_TRUE(Eventually([&] { return started == 1; }));

  EXPECT_FALSE((*conn)->Close());
  ASSERT_EQ(serving.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(ctx_done);
  DropOnLoop(loop, *opened);
}

TEST_F(ConnectorTest, KeepAliveApply) {
  struct Case {
    KeepAlive ka;
    int idle, interval, count;
  };
  using std::chrono::milliseconds;
  using std::chrono::seconds;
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
  h2::TlsStream stream(io, tls);
  stream.next_layer().open(h2::testing::tcp::v4());
  EXPECT_FALSE(Apply(stream, {}));
  stream.next_layer().close();
  EXPECT_TRUE(Apply(stream, {}));
}

TEST_F(ConnectorTest, Defaults) {
  const Config d = WithDefaults({.ServerAddr = "edge:443", .KeepAlive = {{}, std::chrono::seconds(5), 9}});
  EXPECT_EQ(d.DialTimeout, std::chrono::seconds(30));
  EXPECT_EQ(d.MaxReadFrameSize, 1u << 20);
  EXPECT_EQ(d.MaxConcurrentStreams, 250u);
  EXPECT_EQ(d.ReadIdleTimeout, std::chrono::seconds(15));
  EXPECT_EQ(d.PingTimeout, std::chrono::seconds(5));
  EXPECT_EQ(d.IdleTimeout.count(), 0);
  EXPECT_EQ(d.KeepAlive, (KeepAlive{std::chrono::seconds(30), std::chrono::seconds(10), 3}));
  EXPECT_EQ(d.NextProtos, (std::vector<std::string>{"tovik2", "h2"}));
  const Config kept = WithDefaults({.KeepAlive = {std::chrono::seconds(7), {}, 0}, .NextProtos = {"h2"}});
  EXPECT_EQ(kept.KeepAlive, (KeepAlive{std::chrono::seconds(7), {}, 0}));
  EXPECT_EQ(kept.NextProtos, (std::vector<std::string>{"h2"}));
}

}  // namespace
}  // namespace tovik::tunnel::agent::connector
