/*
 * Exercises the server and App end to end over real loopback sockets: routing, the standard
 * middlewares, start and stop, and TLS. Test code runs on the main thread as a blocking client,
 * while every server shares one worker thread that is created on first use and joined after the
 * last test. A typical test builds an App around a new server, starts it, reads the bound address
 * from it, since the port is known only then, sends requests there and stops it. An Err that
 * converts to false means success, hence the many EXPECT_FALSE checks on Start and Stop.
 */
#include "framework/http/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <stdexcept>
#include <thread>

#include "framework/async/runtime.hpp"
#include "framework/http/app.hpp"
#include "framework/http/test_client.hpp"
#include "net/http/hostport.hpp"
#include "tests/support/subprocess.hpp"

namespace tovik::framework::http {
namespace {

using namespace std::chrono_literals;
using testing::Fetch;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The servers of this file run on its one worker.
async::Runtime& Workers() {
  static auto* rt = new async::Runtime(1);  // lives until exit: servers may outlive a test's scope
  return *rt;
}

// Joins the worker once every test has run, before the process's exit
// handlers destroy statics that a task still on it may touch.
class JoinWorkers : public ::testing::Environment {
 public:
  void TearDown() override {
    // Servers a test left behind keep the worker busy: stop it where it is
    // after a moment.
    auto [ctx, cancel] = context::WithTimeout({}, std::chrono::seconds(2));
    (void)Workers().Close(ctx);
    cancel();
  }
};
// Runs during static initialization because an environment must be registered before
// RUN_ALL_TESTS. GoogleTest takes ownership of the object, so it is not deleted here.
[[maybe_unused]] ::testing::Environment* const kJoinWorkers = ::testing::AddGlobalTestEnvironment(new JoinWorkers);

std::unique_ptr<Server> NewTestServer(const std::function<void(Router&)>& routes) {
  return NewServer(routes, Workers().Executor(0));
}

Config LocalConfig(std::string address = "127.0.0.1") {
  Config cfg;
  cfg.Address = std::move(address);
  // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
  // real port has to be read from Addr() after Start.
  cfg.Port = 0;
  cfg.StopTimeout = 30s;
  return cfg;
}

// Routes used by most tests.
void Routes(Router& r) {
  r.Get("/get", [](ResponseWriter& w, Request&) { w.Write("got\n"); });
  r.Handle("/any", [](ResponseWriter& w, Request& req) {
    w.Header().Set("Content-Type", "application/x-echo");
    w.WriteHeader(201);
    w.Write(req.Method + " " + req.Body);
  });
  // Answers "<request id>|<remote address>"; tests split at the first '|', which neither part
  // contains.
  r.Get("/who", [](ResponseWriter& w, Request& req) {
    w.Write(RequestIDFromContext(req.Ctx) + "|" + req.RemoteAddr);
  });
  // Writes before throwing, so the buffer already holds status 200 and "partial" when the
  // exception escapes. The test can then see that neither reaches the client.
  r.Get("/panic", [](ResponseWriter& w, Request&) {
    w.Write("partial");
    throw std::runtime_error("handler broke");
  });
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<App>(LocalConfig(), NewTestServer(Routes));
    // A fatal failure here makes GoogleTest skip the test body but still run TearDown, where Stop
    // on an App that never started reports no error.
    ASSERT_FALSE(app_->Start());
    addr_ = app_->Addr();
  }
  void TearDown() override { EXPECT_FALSE(app_->Stop()); }

  std::unique_ptr<App> app_;
  std::string addr_;
};

// A null content_type means the header must be absent, as on a 405 with no body. HEAD is refused
// on a GET route like any other method, and the made-up BREW shows that Handle passes unknown
// methods through.
TEST_F(ServerTest, RoutesMethodsAndDefaults) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* content_type;
  } cases[] = {
      {"GET", "/get", 200, "got\n", "text/plain; charset=utf-8"},
      {"GET", "/get?x=1", 200, "got\n", "text/plain; charset=utf-8"},
      {"POST", "/get", 405, "", nullptr},
      {"HEAD", "/get", 405, "", nullptr},
      {"GET", "/nope", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"PUT", "/any", 201, "PUT body", "application/x-echo"},
      {"BREW", "/any", 201, "BREW body", "application/x-echo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // The same body goes with every request, even GET and HEAD; only /any echoes it, giving "PUT
    // body" for PUT.
    auto res = Fetch(addr_, c.method, c.target, {}, "body");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    if (c.content_type != nullptr) {
      EXPECT_EQ(res.header["content-type"], c.content_type);
    } else {
      EXPECT_FALSE(res.header.contains("content-type"));
    }
  }
}

TEST_F(ServerTest, RequestIDRealClientAddressAndRecovery) {
  auto res = Fetch(addr_, "GET", "/who", {{"X-Request-Id", "req-7"}});
  EXPECT_EQ(res.body.substr(0, res.body.find('|')), "req-7");
  // Without proxy headers the address keeps the client's port, which changes from run to run, so
  // only the part before it is compared.
  EXPECT_TRUE(res.body.starts_with("req-7|127.0.0.1:")) << res.body;

  // Generated: host name, a random prefix and a counter.
  auto a = Fetch(addr_, "GET", "/who").body;
  auto b = Fetch(addr_, "GET", "/who").body;
  const std::string id_a = a.substr(0, a.find('|')), id_b = b.substr(0, b.find('|'));
  EXPECT_THAT(id_a, ::testing::MatchesRegex("[^/|]+/[A-Za-z0-9]{10}-[0-9]{6}"));
  EXPECT_THAT(id_b, ::testing::MatchesRegex("[^/|]+/[A-Za-z0-9]{10}-[0-9]{6}"));
  // Searches from the right because a host name may itself contain '-'. The offset found in id_a
  // also fits id_b, as both share the same prefix.
  const std::size_t dash = id_a.rfind('-');
  EXPECT_EQ(id_a.substr(0, dash), id_b.substr(0, dash));
  // Holds only while no other request gets an ID between the two fetches: a counter of 000002 must
  // be followed by 000003. std::stoi reads base 10, so leading zeros do not mean octal.
  EXPECT_EQ(std::stoi(id_b.substr(dash + 1)), std::stoi(id_a.substr(dash + 1)) + 1);

  // Each case sets two headers to pin their precedence. In the last one "not-an-ip" is passed
  // over, and the first X-Forwarded-For entry is used with its spaces trimmed. A reported address
  // replaces the whole "ip:port", so no port follows.
  struct Case {
    std::map<std::string, std::string> headers;
    const char* remote;
  } cases[] = {
      {{{"True-Client-IP", "203.0.113.9"}, {"X-Real-IP", "198.51.100.1"}}, "203.0.113.9"},
      {{{"X-Real-IP", "2001:db8::1"}, {"X-Forwarded-For", "198.51.100.2"}}, "2001:db8::1"},
      {{{"True-Client-IP", "not-an-ip"}, {"X-Forwarded-For", " 198.51.100.3 , 10.0.0.1"}}, "198.51.100.3"},
  };
  for (const auto& c : cases) {
    auto body = Fetch(addr_, "GET", "/who", c.headers).body;
    EXPECT_EQ(body.substr(body.find('|') + 1), c.remote);
  }

  ::testing::internal::CaptureStderr();
  res = Fetch(addr_, "GET", "/panic");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "");
  EXPECT_NE(err.find("handler broke"), std::string::npos) << err;
  // The exception must cost only its own request; the server goes on answering.
  EXPECT_EQ(Fetch(addr_, "GET", "/get").status, 200);
}

TEST(AppTest, StartStopStates) {
  App app(LocalConfig(), NewTestServer(Routes));
  EXPECT_FALSE(app.Stop());  // not started: nothing happens
  ASSERT_FALSE(app.Start());
  EXPECT_EQ(app.Start().Text(), "http server already started");
  const std::string addr = app.Addr();
  // A second application on the same port cannot start.
  Config taken = LocalConfig();
  // Reuses the port the system gave the first App, so the second bind is certain to collide.
  taken.Port = *net::http::ParsePort(net::http::SplitHostPort(addr)->port);
  App other(taken, NewTestServer(Routes));
  Err err = other.Start();
  EXPECT_EQ(err.Text(), "listen tcp " + addr + ": bind: Address already in use");
  // A failed Start leaves the App as not started: Stop does nothing, and the same object can be
  // started again below.
  EXPECT_FALSE(other.Stop());
  EXPECT_FALSE(app.Stop());
  // Stopped, the port is free again.
  ASSERT_FALSE(other.Start());
  EXPECT_EQ(Fetch(other.Addr(), "GET", "/get").status, 200);
  EXPECT_FALSE(other.Stop());
}

TEST(AppTest, ListensOnIPv6Literal) {
  App app(LocalConfig("::1"), NewTestServer(Routes));
  // The brackets keep the colons of the address apart from the one before the port.
  EXPECT_EQ(ListenAddress(app.Cfg()), "[::1]:0");
  ASSERT_FALSE(app.Start());
  EXPECT_TRUE(app.Addr().starts_with("[::1]:")) << app.Addr();
  EXPECT_EQ(Fetch(app.Addr(), "GET", "/get").body, "got\n");
  EXPECT_FALSE(app.Stop());
}

TEST(AppTest, StopClosesIdleConnectionsAndWaitsForActiveOnes) {
  Config cfg = LocalConfig();
  // Short, because one Stop below is meant to run into this limit.
  cfg.StopTimeout = 200ms;
  App app(cfg, NewTestServer(Routes));
  ASSERT_FALSE(app.Start());
  // An idle kept-alive connection does not hold Stop up.
  testing::Connection idle(app.Addr());
  EXPECT_EQ(idle.Do("GET", "/get", {}, /*keep_alive=*/true).status, 200);
  ASSERT_FALSE(app.Stop());
  EXPECT_THROW(idle.Do("GET", "/get", {}, true), std::exception);

  // A request whose first bytes have arrived is active: Stop waits for it,
  // and it is answered once complete.
  ASSERT_FALSE(app.Start());
  asio::io_context io;
  tcp::socket active(io);
  const std::string addr = app.Addr();
  active.connect({asio::ip::make_address("127.0.0.1"), *net::http::ParsePort(net::http::SplitHostPort(addr)->port)});
  // Only the request line is sent. Without the blank line that ends the headers, the request stays
  // incomplete and cannot be answered yet.
  asio::write(active, asio::buffer(std::string_view("GET /get HTTP/1.1\r\n")));
  // The server has read them once /get answers on another connection...
  ASSERT_EQ(Fetch(addr, "GET", "/get").status, 200);
  EXPECT_EQ(app.Stop().Text(), "failed to stop http server");
  EXPECT_FALSE(app.Addr().empty());  // still started
  asio::write(active, asio::buffer(std::string_view("Host: test\r\n\r\n")));
  std::string response;
  boost::system::error_code ec;
  // The request does not ask for the connection to be closed, so this read ends only because the
  // server is shutting down. End of file arrives as an error in ec, which keeps it from being
  // thrown.
  asio::read(active, asio::dynamic_buffer(response), ec);  // until the server closes
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK")) << response;
  EXPECT_TRUE(response.ends_with("got\n")) << response;
  // The request that held up the first Stop is finished, so this one succeeds.
  EXPECT_FALSE(app.Stop());
}

TEST(AppTest, ServesTLSFromPEMFiles) {
  tovik::test::TempDir dir;
  const std::string cert = dir.Path() + "/cert.pem", key = dir.Path() + "/key.pem";
  // Makes a self-signed certificate with an unencrypted key (-nodes), so no passphrase is needed
  // to load it. The IP entry is required because curl connects by address and checks it against
  // the certificate; --cacert then makes that certificate its own trust root.
  tovik::test::Subprocess openssl({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days",
                                   "1", "-subj", "/CN=localhost", "-addext",
                                   "subjectAltName=DNS:localhost,IP:127.0.0.1"});
  ASSERT_EQ(openssl.Wait(60s), 0) << openssl.Stderr();

  Config cfg = LocalConfig();
  cfg.TLS = {true, cert, key};
  App app(cfg, NewTestServer(Routes));
  ASSERT_FALSE(app.Start());
  tovik::test::Subprocess curl({"/usr/bin/curl", "-sS", "--cacert", cert, "https://" + app.Addr() + "/get"});
  EXPECT_EQ(curl.Wait(60s), 0) << curl.Stderr();
  EXPECT_EQ(curl.Stdout(), "got\n");
  EXPECT_FALSE(app.Stop());

  // Unreadable files: Start succeeds, serving ends with an error record.
  cfg.TLS = {true, dir.Path() + "/missing.pem", key};
  App broken(cfg, NewTestServer(Routes));
  ::testing::internal::CaptureStderr();
  // The files are loaded by the serving task and not by Start, so binding still succeeds and the
  // failure shows up only in the log. Stop has to come before the capture is read, or the record
  // might not be written yet.
  ASSERT_FALSE(broken.Start());
  EXPECT_FALSE(broken.Stop());  // returns once the serving task has ended
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("starting http server"), std::string::npos) << log;
  EXPECT_NE(log.find("failed to run http server"), std::string::npos) << log;
  EXPECT_NE(log.find("missing.pem"), std::string::npos) << log;
}

TEST(RouterDeathTest, MiddlewareAfterRouteAborts) {
  // A bare Router has no middlewares of its own, so the single route is what makes Use abort.
  // GoogleTest runs suites named *DeathTest first, before other tests have started the worker
  // thread.
  Router r;
  r.Get("/x", [](ResponseWriter&, Request&) {});
  EXPECT_DEATH(r.Use(Recoverer()), "middlewares must be installed before the routes");
}

}  // namespace
}  // namespace tovik::framework::http
