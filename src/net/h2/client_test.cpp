/*
 * Runs the HTTP/2 client over real loopback connections, first against an nghttpd child process
 * and then against the project's own server. Client coroutines run on a LoopThread while the test
 * body blocks for their results. The cases cover large bodies, several requests on one connection,
 * reuse of finished stream state, and refusal of requests once the connection has ended.
 */
#include "net/h2/client.hpp"

#include <gtest/gtest.h>

#include "net/h2/test_support.hpp"
#include "tests/support/subprocess.hpp"

namespace tovik::net::h2 {
namespace {

using namespace testing;

// Binding port 0 makes the system pick an unused port. The acceptor closes on return, leaving the
// number for the child process to bind.
std::uint16_t FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Probes with a real connect; the socket closes on return, so the server sees a connection that
// carries no request.
bool Accepts(std::uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

TEST(ClientConn, FetchesFromNghttpd) {
  tovik::test::TempDir dir;
  std::string content(3 * 1024 * 1024 + 5, '\0');
  // The pattern repeats every 251 bytes, which does not divide the 4096-byte block size (4096 %
  // 251 = 80), so a lost or swapped block changes the content.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  dir.Write("file.bin", content);
  const std::uint16_t port = FreePort();
  tovik::test::Subprocess nghttpd({"/usr/sbin/nghttpd", "--no-tls", "-d", dir.Path(), std::to_string(port)});
  // The child starts listening some time after it is spawned, so dialing has to wait until a
  // connect succeeds.
  ASSERT_TRUE(Eventually([&] { return Accepts(port); })) << nghttpd.Stderr();

  LoopThread loop;
  auto client = Dial(loop, port);
  Response r = loop.Run(Fetch(*client.conn, Get("/file.bin")));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(content.size()));
  EXPECT_TRUE(r.body == content);

  Response missing = loop.Run(Fetch(*client.conn, Get("/missing")));
  ASSERT_FALSE(missing.err) << missing.err.Text();
  EXPECT_EQ(missing.status, 404);

  // A request with a body on the same connection.
  Response post = loop.Run(Fetch(*client.conn, Post("/file.bin"), std::string(100000, 'p')));
  ASSERT_FALSE(post.err) << post.err.Text();
  EXPECT_EQ(post.status, 200);

  loop.Call([&] {
    client.conn->Shutdown();
    return 0;
  });
  // With no stream left open, GOAWAY lets the connection finish and Run return; the time limit
  // turns a hang into a failure.
  EXPECT_EQ(client.run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// A connection's finished streams serve its next requests: each starts
// clean, whatever the last one received, and a header map given back lends
// its storage to the next answer without carrying anything over.
TEST(ClientConn, ReusedStreamsStartClean) {
  LoopThread loop;
  auto handler = [](ResponseWriter& w, Request& r) -> asio::awaitable<Err> {
    // This answer sets a status, headers and a trailer that /b never sets, so anything left over
    // in a reused stream shows up in the /b checks.
    if (r.Path() == "/a") {
      w.Header().Set("X-A", "a");
      w.Header().Set("Content-Type", "text/a");
      w.WriteHeader(201);
      w.Trailer().Set("X-Sum", "3");
      co_return co_await w.Write(asio::buffer(std::string_view("aaa")));
    }
    w.Header().Set("X-B", "b");
    co_return co_await w.Write(asio::buffer(std::string_view("b")));
  };
  LoopbackServer server(loop, handler);
  auto client = Dial(loop, server.Port());
  // /b taken and given back, the way the agent's dialer uses the stream.
  auto fetch_b = [&]() -> asio::awaitable<Response> {
    Response r;
    auto opened = client.conn->OpenStream(Get("/b"), true);
    if (!opened) co_return r;
    ClientStream s = std::move(*opened);
    if ((r.err = co_await s.ReadResponse())) co_return r;
    r.status = s.Status();
    Headers taken = s.TakeHeader();
    // Copied, because taken itself is handed back below. TakeHeader left the stream's own map
    // empty, and GiveBackHeader ignores a map unless that is so.
    r.header = taken;
    std::string buf(64, '\0');
    while (true) {
      auto n = co_await s.Read(asio::buffer(buf));
      if (!n) break;
      r.body.append(buf.data(), *n);
    }
    // Read after the loop, since trailers are complete only once the body has reached its end.
    r.trailer = s.Trailer();
    // Must happen while s still exists: its destructor releases the stream state, which then
    // carries the returned map into the next exchange.
    s.GiveBackHeader(std::move(taken));
    co_return r;
  };
  // Alternating the two paths makes each /b follow an /a, and from the second round each /a follow
  // a returned map.
  for (int i = 0; i < 3; ++i) {
    Response a = loop.Run(Fetch(*client.conn, Get("/a")));
    ASSERT_FALSE(a.err) << a.err.Text();
    EXPECT_EQ(a.status, 201);
    EXPECT_EQ(a.header.Get("X-A"), "a");
    EXPECT_EQ(a.trailer.Get("X-Sum"), "3");
    Response b = loop.Run(fetch_b());
    ASSERT_FALSE(b.err) << b.err.Text();
    EXPECT_EQ(b.status, 200) << i;
    EXPECT_EQ(b.body, "b");
    EXPECT_EQ(b.header.Get("X-B"), "b");
    EXPECT_FALSE(b.header.Has("X-A")) << i;
    EXPECT_FALSE(b.header.Has("Content-Type")) << i;
    EXPECT_TRUE(b.trailer.Empty()) << i;
  }
}

TEST(ClientConn, RefusesNewStreamsAfterClose) {
  LoopThread loop;
  LoopbackServer server(loop, [](ResponseWriter& w, Request&) -> asio::awaitable<Err> {
    co_return co_await w.Write(asio::buffer(std::string_view("ok")));
  });
  auto client = Dial(loop, server.Port());
  EXPECT_EQ(loop.Run(Fetch(*client.conn, Get("/"))).body, "ok");
  client.conn->Close();
  // Close only posts the termination to the executor. Waiting for Run to end makes sure the next
  // request meets a terminated session, which refuses it before submitting anything.
  ASSERT_EQ(client.run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Response r = loop.Run(Fetch(*client.conn, Get("/")));
  EXPECT_TRUE(framework::errors::Is(r.err, ErrConnectionLost())) << r.err.Text();
}

}  // namespace
}  // namespace tovik::net::h2
