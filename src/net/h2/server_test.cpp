/*
 * Drives ServerConn over loopback TCP with nghttp, h2load, a Python script that plays a raw peer,
 * and the project's own ClientConn, and checks both what the peer receives and what the session
 * reports. Handlers and client coroutines run on the LoopThread, while the test body blocks on
 * futures or polls Stats until the session reaches the expected state. Gates hold handlers at a
 * known point, so a stalled stream or a full buffer can be observed before it is released.
 * Handlers capture test locals by reference, so those locals are declared before the server and
 * must outlive the handlers. Several limits are checked through peak counters, which still show an
 * excess that has already drained.
 */
#include "net/h2/server.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <numeric>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>

#include "framework/async/context_await.hpp"
#include "framework/async/runtime.hpp"
#include "net/h2/idle_memory.hpp"
#include "net/h2/client.hpp"
#include "net/h2/socket_transport.hpp"
#include "net/h2/test_support.hpp"
#include "tests/support/keys.hpp"
#include "tests/support/subprocess.hpp"

namespace tovik::net::h2 {
namespace {

using namespace testing;
namespace errors = framework::errors;

constexpr std::size_t kMiB = 1024 * 1024;

// The script that plays the raw peer. Tests pass it a mode, then the server's port, then the
// mode's own arguments, as in "refuse", port, "250".
std::string PeerScript() { return std::string(H2_TESTDATA_DIR) + "/h2peer.py"; }

// Byte i is 'a' + i % 26, so index 25 is 'z' and index 26 is 'a' again. Content that is lost or
// reordered then shows up in a comparison, unless the shift is a multiple of 26. For n = 0 the
// result is empty.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Fetches /x `rounds` times 100 streams at once on the loop; the number of
// 64 KiB answers.
asio::awaitable<std::size_t> Bursts(ClientConn& conn, int rounds) {
  std::size_t ok = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::future<Response>> inflight;
    for (int i = 0; i < 100; ++i) {
      // All 100 fetches are started before the first one is awaited; awaiting inside this loop
      // would open one stream at a time and there would be no burst.
      inflight.push_back(asio::co_spawn(co_await asio::this_coro::executor, Fetch(conn, Get("/x")), asio::use_future));
    }
    asio::steady_timer poll(co_await asio::this_coro::executor);
    for (auto& f : inflight) {
      // This coroutine shares its executor with the fetches, so a blocking get() on an unfinished
      // future would stop the thread that has to finish it. Polling with a 1 ms timer hands the
      // loop back between checks.
      while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        poll.expires_after(std::chrono::milliseconds(1));
        co_await poll.async_wait(kTuple);
      }
      // The future is ready, so get() does not block here. A short or failed answer is left out of
      // the count, and the callers notice because they compare the result with rounds * 100.
      if (f.get().body.size() == 64 * 1024u) ++ok;
    }
  }
  co_return ok;
}

// A decimal checksum for the trailer tests: "abc" gives 97 + 98 + 99 = "294". The cast keeps bytes
// above 127 positive where char is signed, and the uint64_t start value makes the sum 64 bits
// wide. The order of the bytes does not affect it.
std::string Sum(const std::string& s) {
  return std::to_string(std::accumulate(s.begin(), s.end(), std::uint64_t{0},
                                        [](std::uint64_t a, char c) { return a + static_cast<unsigned char>(c); }));
}

// Writes `total` bytes in 64 KiB pieces.
asio::awaitable<Err> WriteBytes(ResponseWriter& w, std::size_t total) {
  // One chunk shared by all calls. `sent` advances by the full chunk size even for the last,
  // shorter piece: a total of 100,000 writes 65,536 and then 34,464 bytes, and `sent` = 131,072
  // ends the loop. A total of 0 writes nothing. Each piece restarts the pattern at 'a', so the
  // whole output is not one continuous Pattern(total).
  static const std::string chunk = Pattern(64 * 1024);
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
    // The first error ends the loop and goes back to the handler, which usually returns it; that
    // is how a blocked Write reports a reset, a lost connection or a deadline.
    if (Err err = co_await w.Write(asio::buffer(chunk.data(), std::min(chunk.size(), total - sent)))) co_return err;
  }
  co_return Err{};
}

// Reads a response body to its end, counting bytes.
asio::awaitable<Result<std::size_t>> Drain(ClientStream& s) {
  // Each Read overwrites the same 64 KiB, so draining a 100 MiB answer needs no more memory than
  // this. ErrEOF is the only exit that yields the count; with another error the bytes counted so
  // far are discarded.
  std::string buf(64 * 1024, '\0');
  std::size_t total = 0;
  while (true) {
    auto n = co_await s.Read(asio::buffer(buf));
    if (!n) {
      if (errors::Is(n.error(), ErrEOF())) co_return total;
      co_return std::unexpected(n.error());
    }
    total += *n;
  }
}

// The handler most tests use: a few fixed paths.
asio::awaitable<Err> Routes(ResponseWriter& w, Request& r) {
  if (r.Path() == "/hello") {
    w.Header().Set("Content-Type", "text/plain");
    co_return co_await w.Write(asio::buffer(std::string_view("hello\n")));
  }
  // Path() includes the query, so a prefix match is needed for "/echo?q=1" to land here. The other
  // paths are compared whole, and "/hello?q=1" would get the 404 at the end.
  if (r.Path().starts_with("/echo")) {
    // The whole body is read before anything is answered, because Trailer() is complete only after
    // the body's end and X-Req-Trailer below copies from it.
    auto body = co_await ReadAll(r);
    if (!body) co_return body.error();
    std::string multi;
    // Joins repeated fields in the order they came: "one" and "two" become "one,two".
    for (const auto& v : r.Header().Values("X-Multi")) multi += (multi.empty() ? "" : ",") + v;
    w.Header().Set("X-Len", std::to_string(body->size()));
    w.Header().Set("X-Method", r.Method());
    w.Header().Set("X-Path", r.Path());
    w.Header().Set("X-Authority", r.Authority());
    w.Header().Set("X-Multi", multi);
    w.Header().Set("X-Content-Length", std::to_string(r.ContentLength()));
    w.Header().Set("X-Remote", r.RemoteAddr());
    w.Header().Set("X-Req-Trailer", r.Trailer().Get("X-Client-Sum"));
    // Only records the status. The headers go out with the Write that follows, so the Set calls
    // above have to come before it.
    w.WriteHeader(201);
    if (Err err = co_await w.Write(asio::buffer(*body))) co_return err;
    // The headers have left by now, but trailers follow the body and can still be set. Both ways
    // are used here: Trailer() directly, and a "Trailer:" entry in Header(), which is still
    // honoured after the headers went out.
    w.Trailer().Set("X-Sum", Sum(*body));
    w.Header().Add("Trailer:X-Prefixed", "yes");
    co_return Err{};
  }
  if (r.Path() == "/block") {
    auto body = co_await ReadAll(r);
    co_return body ? Err{} : body.error();
  }
  if (r.Path() == "/big") co_return co_await WriteBytes(w, 100 * kMiB);
  w.WriteHeader(404);
  co_return Err{};
}

// The first run uses -v so that nghttp prints the frames and headers, which are then searched for
// the echoed values: 100 * 1024 bytes give x-len 102400. The second run leaves -v out, so that
// standard output holds just the body and can be compared byte for byte.
TEST(ServerConn, ServesNghttpWithBodyAndTrailers) {
  LoopThread loop;
  LoopbackServer server(loop, Routes);
  tovik::test::TempDir dir;
  const std::string body = Pattern(100 * 1024);
  const std::string file = dir.Write("body.txt", body);

  tovik::test::Subprocess p({"/usr/bin/nghttp", "-v", "-d", file, server.Url("/echo?q=1")});
  ASSERT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Stderr();
  const std::string& out = p.Stdout();  // frames, headers and trailers
  EXPECT_NE(out.find(":status: 201"), std::string::npos) << out.substr(0, 2000);
  EXPECT_NE(out.find("x-len: 102400"), std::string::npos);
  EXPECT_NE(out.find("x-path: /echo?q=1"), std::string::npos);
  EXPECT_NE(out.find("x-sum: " + Sum(body)), std::string::npos);
  EXPECT_NE(out.find("x-prefixed: yes"), std::string::npos);
  // nghttp has exited, so its connection is gone and Serve has to return by itself; nothing here
  // calls Close or Shutdown. Index 0 is the first accepted connection, and the second nghttp run
  // gets one of its own.
  EXPECT_TRUE(server.WaitServeEnded(0));

  tovik::test::Subprocess quiet({"/usr/bin/nghttp", "-d", file, server.Url("/echo")});
  ASSERT_EQ(quiet.Wait(std::chrono::seconds(30)), 0) << quiet.Stderr();
  EXPECT_TRUE(quiet.Stdout() == body);
}

TEST(ServerConn, ServesH2loadOnSeveralConnections) {
  LoopThread loop;
  LoopbackServer server(loop, Routes);
  // -n is the total over all clients: 40,000 requests on 4 connections make 10,000 on each, with
  // up to 20 streams open at once per connection.
  tovik::test::Subprocess p({"/usr/bin/h2load", "-n", "40000", "-c", "4", "-m", "20", server.Url("/hello")});
  ASSERT_EQ(p.Wait(std::chrono::seconds(60)), 0) << p.Stderr();
  EXPECT_NE(p.Stdout().find("40000 succeeded"), std::string::npos) << p.Stdout();
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(server.WaitServeEnded(i));
    // Ten thousand streams later the library holds no more than a few open
    // ones need: finished streams are not retained.
    EXPECT_LT(server.Conn(i)->Stats().library_bytes, 256u * 1024) << i;
  }
}

TEST(ServerConn, StreamsBodiesHeadersAndTrailersWithOurClient) {
  LoopThread loop;
  LoopbackServer server(loop, Routes);
  auto client = Dial(loop, server.Port());
  // 3 MiB is twelve times the 256 KiB stream window, so the transfer can finish only if credit is
  // returned as the handler reads and both writers resume after waiting. The odd 17 bytes make the
  // last piece a partial one.
  const std::string body = Pattern(3 * kMiB + 17);
  auto head = Post("/echo?a=b&c");
  // Differs from the address actually dialled, so the echoed X-Authority shows that the value sent
  // in the request is the one the handler sees.
  head.authority = "svc.example:8443";
  head.header.Add("x-multi", "one");
  head.header.Add("X-Multi", "two");
  head.header.Add("Connection", "close");  // connection-specific: never sent
  // Neither are the other connection-specific fields, Te other than
  // "trailers", invalid names and invalid values: the peer would refuse
  // the request.
  for (const char* name : {"Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade", "Te", "Bad Name"}) {
    head.header.Add(name, "x");
  }
  head.header.Add("X-Bad-Value", "a\r\nb");
  Headers trailers;
  trailers.Set("X-Client-Sum", "42");
  Response r = loop.Run(Fetch(*client.conn, head, body, trailers));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.header.Get("X-Len"), std::to_string(body.size()));
  EXPECT_EQ(r.header.Get("X-Method"), "POST");
  EXPECT_EQ(r.header.Get("X-Path"), "/echo?a=b&c");
  EXPECT_EQ(r.header.Get("X-Authority"), "svc.example:8443");
  EXPECT_EQ(r.header.Get("X-Multi"), "one,two");
  // The client sent no Content-Length and the request did not end with its headers, so the length
  // is unknown (-1) rather than 0.
  EXPECT_EQ(r.header.Get("X-Content-Length"), "-1");
  EXPECT_TRUE(r.header.Get("X-Remote").starts_with("127.0.0.1:"));
  EXPECT_EQ(r.header.Get("X-Req-Trailer"), "42");
  EXPECT_EQ(r.trailer.Get("X-Sum"), Sum(body));
  EXPECT_EQ(r.trailer.Get("X-Prefixed"), "yes");
  // The prefixed entry must turn up among the trailers under its bare name, as checked above, and
  // must not also leak into the headers under its prefixed one.
  EXPECT_FALSE(r.header.Has("Trailer:X-Prefixed"));

  // A second exchange on the same connection shows that the fields dropped from the first request
  // left the session usable.
  Response hello = loop.Run(Fetch(*client.conn, Get("/hello")));
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body, "hello\n");
  EXPECT_EQ(hello.header.Get("Content-Type"), "text/plain");
}

// An answer complete by the end of the read leaves from the read loop; what
// the sockets do not take at once (a send buffer and a peer's receive
// buffer of a few KiB) follows from the write loop, after it and in order:
// on plain TCP the rest of the batch, over TLS the ciphertext left queued.
// Later exchanges go on as usual.
TEST(ServerConn, AnswerLargerThanTheSocketsTakeAtOnceArrivesWhole) {
  asio::ssl::context server_tls(asio::ssl::context::tls_server), client_tls(asio::ssl::context::tls_client);
  tovik::test::UseSelfSigned(server_tls.native_handle());
  // The server's certificate is self-signed, so no authority could vouch for it and a verifying
  // client would fail the handshake.
  client_tls.set_verify_mode(asio::ssl::verify_none);
  const std::string body = Pattern(200 * 1024);  // within a stream's send buffer: Write does not wait
  auto handler = [&](ResponseWriter& w, Request&) -> asio::awaitable<Err> {
    co_return co_await w.Write(asio::buffer(body));
  };
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    LoopThread loop;
    tcp::acceptor acceptor(loop.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client_socket(loop.io());
    client_socket.open(tcp::v4());
    // Set before connect, because TCP settles its window scaling during the connection handshake.
    // With both socket buffers this small, a 200 KiB answer cannot be handed over in a single
    // write.
    client_socket.set_option(asio::socket_base::receive_buffer_size(4096));
    // A blocking connect works before accept is called: the acceptor already listens, so the
    // kernel completes the connection and queues it for the accept below.
    client_socket.connect(acceptor.local_endpoint());
    tcp::socket server_socket = acceptor.accept();
    server_socket.set_option(asio::socket_base::send_buffer_size(4096));
    TransportPtr server_end, client_end;
    if (tls) {
      auto s = NewTlsTransport(std::move(server_socket), server_tls.native_handle(), TlsRole::kServer);
      auto c = NewTlsTransport(std::move(client_socket), client_tls.native_handle(), TlsRole::kClient);
      // The two handshakes wait for each other's messages. The server's must already be under way
      // while the client's runs, since running either one to its end first would never finish.
      // Both results are collected before the transports are moved.
      auto server_handshake = asio::co_spawn(loop.io(), s->Handshake(), asio::use_future);
      ASSERT_FALSE(loop.Run(c->Handshake()));
      ASSERT_FALSE(server_handshake.get());
      server_end = std::move(s);
      client_end = std::move(c);
    } else {
      server_end = NewTcpTransport(std::move(server_socket));
      client_end = NewTcpTransport(std::move(client_socket));
    }
    // co_spawn is given the lambda itself, not the result of calling it, so it keeps the closure
    // alive as long as the coroutine runs. The captures are still references to locals of this
    // iteration, which is why the iteration waits for `serve` at its end.
    auto serve = asio::co_spawn(
        loop.io(),
        [&]() -> asio::awaitable<void> {
          ServerConn conn(std::move(server_end));
          co_await conn.Serve({}, handler);
        },
        asio::use_future);
    TestClient client;
    client.conn = std::make_shared<ClientConn>(std::move(client_end));
    client.run = asio::co_spawn(loop.io(), client.conn->Run(), asio::use_future);
    // Repeated on one connection, so that bytes left over or misplaced by one answer would spoil
    // the next.
    for (int i = 0; i < 3; ++i) {
      Response r = loop.Run(Fetch(*client.conn, Get("/")), std::chrono::seconds(20));
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.status, 200);
      EXPECT_TRUE(r.body == body) << i << ": " << r.body.size();
    }
    loop.Call([&] {
      client.conn->Close();
      return 0;
    });
    // The coroutine uses `handler` and `server_end` by reference and owns the ServerConn, so it
    // must be done before this iteration's locals are destroyed.
    EXPECT_EQ(serve.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
}

// Client streams have odd IDs: the 250 allowed ones are 1, 3, ... 499, and the next is 2 * 250 + 1
// = 501, the one expected to be refused. The counter must be exactly 1, so no stream within the
// limit was turned away.
TEST(ServerConn, RefusesTheStreamBeyondTheLimitAndKeepsTheOthers) {
  LoopThread loop;
  LoopbackServer server(loop, Routes);  // default limit: 250
  tovik::test::Subprocess p({"/usr/bin/python3", PeerScript(), "refuse", std::to_string(server.Port()), "250"});
  ASSERT_EQ(p.Wait(std::chrono::seconds(60)), 0) << p.Stdout() << p.Stderr();
  EXPECT_NE(p.Stdout().find("OK refused stream 501"), std::string::npos) << p.Stdout();
  EXPECT_EQ(server.Conn(0)->Stats().streams_refused, 1u);
}

// The same idle timeout is run against three ping timeouts: a long one and zero with a peer that
// answers, then a short one with a peer that does not. Only the last case must end the connection
// from the server's side.
TEST(ServerConn, PingsAfterReadIdleness) {
  Settings config;
  config.ReadIdleTimeout = std::chrono::milliseconds(100);
  config.PingTimeout = std::chrono::seconds(20);  // a slow machine still answers in time
  {
    LoopThread loop;
    LoopbackServer server(loop, Routes, config);
    tovik::test::Subprocess p({"/usr/bin/python3", PeerScript(), "ping-answer", std::to_string(server.Port())});
    ASSERT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Stdout() << p.Stderr();
    EXPECT_GE(server.Conn(0)->Stats().pings_sent, 1u);
  }
  config.PingTimeout = std::chrono::nanoseconds(0);  // the default applies
  {
    LoopThread loop;
    LoopbackServer server(loop, Routes, config);
    tovik::test::Subprocess p({"/usr/bin/python3", PeerScript(), "ping-answer", std::to_string(server.Port())});
    ASSERT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Stdout() << p.Stderr();
  }
  config.PingTimeout = std::chrono::milliseconds(200);
  {
    LoopThread loop;
    LoopbackServer server(loop, Routes, config);
    tovik::test::Subprocess p({"/usr/bin/python3", PeerScript(), "ping-ignore", std::to_string(server.Port())});
    ASSERT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Stdout() << p.Stderr();
    EXPECT_TRUE(server.WaitServeEnded(0));
    // One PING, not several: while the first is unanswered no other is sent, and its timeout
    // closes the connection. Reading the count after Serve has ended makes it final.
    EXPECT_EQ(server.Conn(0)->Stats().pings_sent, 1u);
  }
}

// The client closes nothing itself. After its one request there is no open stream, so the end of
// client.run can only come from the server's idle shutdown. The short ShutdownCloseDelay keeps the
// wait after the final GOAWAY small.
TEST(ServerConn, IdleTimeoutEndsTheConnectionGracefully) {
  Settings config;
  config.IdleTimeout = std::chrono::milliseconds(100);
  config.ShutdownCloseDelay = std::chrono::milliseconds(10);
  LoopThread loop;
  LoopbackServer server(loop, Routes, config);
  auto client = Dial(loop, server.Port());
  EXPECT_EQ(loop.Run(Fetch(*client.conn, Get("/hello"))).status, 200);
  ASSERT_EQ(client.run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(server.WaitServeEnded(0));
}

TEST(ServerConn, ShutdownLetsOpenStreamsFinishThenServeReturns) {
  LoopThread loop;
  Gate gate(loop.io());
  // Atomic because handlers add to it on the loop while the test thread reads it.
  std::atomic<int> started{0};
  auto handler = [&](ResponseWriter& w, Request&) -> asio::awaitable<Err> {
    ++started;
    co_await gate.Wait();
    co_return co_await w.Write(asio::buffer(std::string_view("done")));
  };
  Settings config;
  config.ShutdownCloseDelay = std::chrono::milliseconds(20);
  LoopbackServer server(loop, handler, config);
  auto client = Dial(loop, server.Port());
  auto first = asio::co_spawn(loop.io(), Fetch(*client.conn, Get("/a")), asio::use_future);
  auto second = asio::co_spawn(loop.io(), Fetch(*client.conn, Get("/b")), asio::use_future);
  // Both streams must have reached their handlers before Shutdown; one that arrived after the
  // final GOAWAY would not be served, and the test expects both bodies.
  ASSERT_TRUE(Eventually([&] { return started == 2; }));

  server.Conn(0)->Shutdown();
  // GOAWAY reached the client: it takes no new stream.
  ASSERT_TRUE(Eventually([&] { return !loop.Call([&] { return client.conn->CanTakeNewRequest(); }); }));
  // A zero timeout asks about this moment only. The gate still holds both handlers, and Serve may
  // not return before they do.
  EXPECT_FALSE(server.WaitServeEnded(0, std::chrono::seconds(0)));

  gate.Open();
  for (auto* f : {&first, &second}) {
    Response r = f->get();
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.body, "done");
  }
  EXPECT_TRUE(server.WaitServeEnded(0));
  EXPECT_EQ(client.run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// The handler is blocked in a body read that cannot end normally, so Close has to fail that read
// and also end the request's Context. The handler returns no error on purpose here; the outcome
// travels through `seen`.
TEST(ServerConn, CloseEndsServeAndFailsOpenStreams) {
  LoopThread loop;
  std::promise<std::pair<Err, bool>> seen;
  auto handler = [&](ResponseWriter&, Request& r) -> asio::awaitable<Err> {
    auto body = co_await ReadAll(r);  // the client never ends its body
    seen.set_value({body ? Err{} : body.error(), r.Context().IsDone()});
    co_return Err{};
  };
  LoopbackServer server(loop, handler);
  auto client = Dial(loop, server.Port());
  // OpenStream runs on the loop, where the client connection's coroutines run. The false leaves
  // the request open after its headers, so the server goes on waiting for a body.
  auto opened = loop.Call([&] { return client.conn->OpenStream(Post("/upload"), false); });
  ASSERT_TRUE(opened);
  ASSERT_TRUE(server.Conn(0) != nullptr);
  // Close must not come before the handler has a stream to serve: without a handler `seen` would
  // never be set, and the get() below would block for good.
  ASSERT_TRUE(Eventually([&] { return server.Conn(0)->Stats().open_streams == 1; }));

  server.Conn(0)->Close();
  EXPECT_TRUE(server.WaitServeEnded(0));
  auto [err, ctx_done] = seen.get_future().get();
  EXPECT_TRUE(errors::Is(err, ErrClientDisconnected())) << err.Text();
  EXPECT_TRUE(ctx_done);
  EXPECT_EQ(client.run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  DropOnLoop(loop, *opened);
}

TEST(ServerConn, HandlerThatDoesNotReadBoundsWhatThePeerCanSend) {
  LoopThread loop;
  Gate gate(loop.io());
  auto handler = [&](ResponseWriter& w, Request& r) -> asio::awaitable<Err> {
    // Holding the gate before the first read means that no flow-control credit goes back, so the
    // peer gets the initial window and nothing more.
    co_await gate.Wait();
    auto body = co_await ReadAll(r);
    if (!body) co_return body.error();
    co_return co_await w.Write(asio::buffer(std::to_string(body->size())));
  };
  Settings config;  // 256 KiB per stream each way
  LoopbackServer server(loop, handler, config);
  auto client = Dial(loop, server.Port());
  // The closure is a named local because a coroutine lambda reaches its captures through the
  // closure object, not through its own frame. It has to exist until done.get() has returned.
  auto upload = [&]() -> asio::awaitable<Response> {
    Response r;
    auto s = client.conn->OpenStream(Post("/noread"), false);
    static const std::string chunk = Pattern(64 * 1024);
    for (std::size_t sent = 0; sent < 100 * kMiB; sent += chunk.size()) {
      if ((r.err = co_await s->Write(asio::buffer(chunk)))) co_return r;
    }
    // Ends the request body before waiting for the response. The handler reads to the end of the
    // body before it answers, so in the other order both sides would wait for each other.
    s->CloseSend();
    if ((r.err = co_await s->ReadResponse())) co_return r;
    auto n = co_await Drain(*s);
    r.status = s->Status();
    r.err = n ? Err{} : n.error();
    co_return r;
  };
  auto done = asio::co_spawn(loop.io(), upload(), asio::use_future);

  // The peer is stalled once the stream window is used up.
  auto conn = server.Conn(0);
  // Equality, not just an upper bound: the window has to fill completely. 256 KiB is four chunks
  // out of the 1,600 the upload wants to send; the rest waits at the client, whose own queue is
  // checked to be bounded too.
  ASSERT_TRUE(Eventually([&] { return conn->Stats().buffered_in == config.StreamWindow; }));
  EXPECT_EQ(conn->Stats().peak_stream_in, config.StreamWindow);
  EXPECT_LE(client.conn->Stats().buffered_out, 256u * 1024);

  gate.Open();
  Response r = done.get();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.status, 200);
  // Checked again after the upload, because credit returned too early or twice while the handler
  // was reading would push the peak above the window.
  EXPECT_LE(conn->Stats().peak_stream_in, config.StreamWindow);
  EXPECT_EQ(conn->Stats().buffered_in, 0u);
}

// The raw peer is told to send 4 MiB, sixteen times the stream window, without waiting for credit.
// It must see FLOW_CONTROL_ERROR, and the peak must show that nothing beyond the window was
// buffered.
TEST(ServerConn, PeerIgnoringFlowControlIsStopped) {
  LoopThread loop;
  Gate never(loop.io());
  auto handler = [&](ResponseWriter&, Request&) -> asio::awaitable<Err> {
    co_await never.Wait();
    co_return Err{};
  };
  Settings config;
  LoopbackServer server(loop, handler, config);
  tovik::test::Subprocess p({"/usr/bin/python3", PeerScript(), "flood", std::to_string(server.Port()),
                             std::to_string(4 * kMiB)});
  ASSERT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Stdout() << p.Stderr();
  EXPECT_NE(p.Stdout().find("FLOW_CONTROL_ERROR"), std::string::npos);
  EXPECT_LE(server.Conn(0)->Stats().peak_stream_in, config.StreamWindow);
  // This handler ignores its Context and waits only for the gate. Serve waits for its handlers, so
  // the gate has to open before the server can be torn down.
  never.Open();
}

TEST(ServerConn, PeerThatDoesNotReadMakesWriteWait) {
  Settings config;
  const std::size_t bound = config.StreamSendBuffer;
  {
    // Flow control: the client grants no credit beyond its stream window.
    LoopThread loop;
    LoopbackServer server(loop, Routes, config);
    auto client = Dial(loop, server.Port());
    auto opened = loop.Call([&] { return client.conn->OpenStream(Get("/big"), true); });
    ASSERT_TRUE(opened);
    auto conn = server.Conn(0);
    // Nobody reads the client's stream, so its 256 KiB window fills first, and after that the
    // server's send buffer fills to exactly its bound and the handler's Write suspends.
    ASSERT_TRUE(Eventually([&] { return conn->Stats().buffered_out == bound; }));
    ASSERT_TRUE(Eventually([&] { return client.conn->Stats().buffered_in == 256 * 1024; }));
    EXPECT_EQ(conn->Stats().peak_stream_out, bound);

    // Reading returns credit, so the suspended Write must wake again and again until all
    // 104,857,600 bytes are through. The peak is checked afterwards to show that the bound also
    // held while data was moving.
    auto n = loop.Run(Drain(*opened));
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, 100 * kMiB);
    EXPECT_LE(conn->Stats().peak_stream_out, bound);
    DropOnLoop(loop, *opened);
  }
  {
    // TCP: huge windows, but the peer stops reading the socket.
    LoopThread loop;
    std::promise<Err> result;
    auto handler = [&](ResponseWriter& w, Request&) -> asio::awaitable<Err> {
      Err err = co_await WriteBytes(w, 100 * kMiB);
      result.set_value(err);
      co_return err;
    };
    LoopbackServer server(loop, handler, config);
    auto p = std::make_unique<tovik::test::Subprocess>(
        std::vector<std::string>{"/usr/bin/python3", PeerScript(), "no-read", std::to_string(server.Port())});
    ASSERT_TRUE(p->WaitForStderr("READY", std::chrono::seconds(30)));
    auto conn = server.Conn(0);
    // Stalled: the handler's Write waits while the session's own write to
    // the socket is pending.
    ASSERT_TRUE(Eventually([&] {
      // Both conditions are tested on one snapshot; two calls to Stats could each be true at
      // different moments without the stall ever being complete.
      auto st = conn->Stats();
      return st.writes_waiting == 1 && st.pending_write > 0;
    }));
    const SessionStats st = conn->Stats();
    // The peak is compared for equality, but the current value only as an upper limit, since bytes
    // leave the stream's buffer when they move into the pending socket write.
    EXPECT_EQ(st.peak_stream_out, bound);
    EXPECT_LE(st.buffered_out, bound);
    // 524,288 + 16,384 + 9 = 540,681 bytes. The 9 is the HTTP/2 frame header.
    EXPECT_LE(st.pending_write, 512u * 1024 + 16 * 1024 + 9);  // one write batch and a frame

    p.reset();  // the peer goes away; the blocked Write fails
    EXPECT_TRUE(server.WaitServeEnded(0));
    // An Err converts to true when it holds an error, so this requires the blocked Write to have
    // failed rather than finished.
    EXPECT_TRUE(result.get_future().get());
  }
}

// Two streams are stalled first, one in each direction, and both are confirmed full before
// anything else is measured. Only then do the third stream and the PINGs show that a stream's
// stall stays its own.
TEST(ServerConn, StalledStreamsDoNotHoldUpOthersOrPings) {
  LoopThread loop;
  Gate release(loop.io());
  auto handler = [&](ResponseWriter& w, Request& r) -> asio::awaitable<Err> {
    if (r.Path() == "/noread") {
      co_await release.Wait();
      co_return Err{};
    }
    if (r.Path() == "/busy") co_return co_await WriteBytes(w, 20 * kMiB);
    co_return co_await Routes(w, r);
  };
  LoopbackServer server(loop, handler);
  Settings cc;
  cc.ReadIdleTimeout = std::chrono::milliseconds(50);
  cc.PingTimeout = std::chrono::seconds(10);
  auto client = Dial(loop, server.Port(), cc);

  // Stream 1: a response nobody reads. Stream 3: an upload nobody reads.
  auto stalled_out = loop.Call([&] { return client.conn->OpenStream(Get("/big"), true); });
  ASSERT_TRUE(stalled_out);
  auto stalled_in = loop.Call([&] { return client.conn->OpenStream(Post("/noread"), false); });
  ASSERT_TRUE(stalled_in);
  auto fill = [&]() -> asio::awaitable<void> {
    static const std::string chunk = Pattern(64 * 1024);
    // Runs until Write returns an error. While the server does not read, the coroutine is
    // suspended inside Write; closing stalled_in below is what ends it.
    while (!co_await stalled_in->Write(asio::buffer(chunk))) {
    }
  };
  auto filler = asio::co_spawn(loop.io(), fill(), asio::use_future);
  auto conn = server.Conn(0);
  ASSERT_TRUE(Eventually([&] {
    auto st = conn->Stats();
    return st.buffered_in == 256 * 1024 && st.buffered_out == 256 * 1024;
  }));

  // A busy stream still runs at full length next to them...
  auto busy = [&]() -> asio::awaitable<Result<std::size_t>> {
    auto s = client.conn->OpenStream(Get("/busy"), true);
    co_return co_await Drain(*s);
  };
  auto n = loop.Run(busy());
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 20 * kMiB);
  // ... and PINGs keep being answered: a second PING is only sent after the
  // first was acknowledged.
  ASSERT_TRUE(Eventually([&] { return client.conn->Stats().pings_sent >= 2; }));
  EXPECT_TRUE(loop.Call([&] { return client.conn->CanTakeNewRequest(); }));

  release.Open();
  loop.Call([&] {
    stalled_out->Close();
    stalled_in->Close();
    return 0;
  });
  // The filler still uses stalled_in, so it must have finished before that stream is dropped. It
  // finishes only because Close above made its pending Write fail.
  filler.get();
  DropOnLoop(loop, *stalled_out);
  DropOnLoop(loop, *stalled_in);
}

// 100 values of 1,024 bytes are 102,400 bytes before names are counted. The default limit lets
// that through, while the 32 KiB limit of the second part does not.
TEST(ServerConn, LargeHeaderListsAreServedOrRefusedPerStream) {
  Headers big;
  const std::string value(1024, 'v');
  for (int i = 0; i < 100; ++i) big.Add("x-big-" + std::to_string(i), value);
  auto head = Get("/hello");
  head.header = big;
  {
    LoopThread loop;
    LoopbackServer server(loop, Routes);
    auto client = Dial(loop, server.Port());
    Response r = loop.Run(Fetch(*client.conn, head));
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(loop.Run(Fetch(*client.conn, Get("/hello"))).status, 200);
  }
  {
    Settings config;
    config.MaxHeaderListSize = 32 * 1024;
    LoopThread loop;
    LoopbackServer server(loop, Routes, config);
    auto client = Dial(loop, server.Port());
    // Placed on the same connection ahead of the oversized request, to show that the refusal
    // affects just the one stream.
    auto other = asio::co_spawn(loop.io(), Fetch(*client.conn, Post("/echo"), "x"), asio::use_future);
    Response r = loop.Run(Fetch(*client.conn, head));
    ASSERT_FALSE(r.err) << r.err.Text();
    // A 431 is a complete response, so the fetch reports no error and only the status tells the
    // refusal.
    EXPECT_EQ(r.status, 431);
    EXPECT_EQ(other.get().status, 201);
    // HPACK state is shared by the whole connection, so even a refused header list has to be
    // decoded to keep both ends in step. A later request that is understood shows that it was.
    EXPECT_EQ(loop.Run(Fetch(*client.conn, Get("/hello"))).status, 200);
  }
}

TEST(ServerConn, RequestContextEndsWhenThePeerResetsTheStream) {
  LoopThread loop;
  std::promise<std::pair<Err, Err>> seen;
  auto handler = [&](ResponseWriter& w, Request& r) -> asio::awaitable<Err> {
    w.WriteHeader(200);
    // Sends the headers although there is no body yet. The client waits for the response before it
    // resets the stream, and the handler waits for the reset, so without the flush neither would
    // move.
    w.Flush();
    co_await framework::async::Done(r.Context());
    std::string buf(16, '\0');
    // Both operations start after the reset. They must fail at once with the stream's own error,
    // not wait and not report a lost connection.
    auto n = co_await r.Read(asio::buffer(buf));
    Err werr = co_await w.Write(asio::buffer(std::string_view("late")));
    seen.set_value(std::pair<Err, Err>(n ? Err{} : n.error(), werr));
    co_return Err{};
  };
  LoopbackServer server(loop, handler);
  auto client = Dial(loop, server.Port());
  auto open_and_cancel = [&]() -> asio::awaitable<void> {
    auto s = client.conn->OpenStream(Post("/x"), false);
    EXPECT_FALSE(co_await s->ReadResponse());
    s->Close();  // RST_STREAM(CANCEL)
  };
  loop.Run(open_and_cancel());
  auto [rerr, werr] = seen.get_future().get();
  EXPECT_TRUE(errors::Is(rerr, ErrStreamClosed())) << rerr.Text();
  // The peer's error code is expected in the text, so that a log shows why the stream ended and
  // not merely that it did.
  EXPECT_NE(rerr.Text().find("CANCEL"), std::string::npos) << rerr.Text();
  EXPECT_TRUE(errors::Is(werr, ErrStreamClosed())) << werr.Text();
}

TEST(ServerConn, PeerThatIsNotHTTP2EndsTheConnection) {
  LoopThread loop;
  LoopbackServer server(loop, Routes);
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.Port()));
  asio::write(s, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string rest(4096, '\0');
  // With an error_code argument read_some reports the end of the connection or a reset through
  // `ec` instead of throwing, and either one ends the loop.
  boost::system::error_code ec;
  while (!ec) s.read_some(asio::buffer(rest), ec);  // until the server closes
  EXPECT_TRUE(server.WaitServeEnded(0));
}

TEST(ServerConn, RequestContextEndsWithTheServeContext) {
  LoopThread loop;
  auto [serve_ctx, cancel] = framework::context::WithCancel({});
  std::promise<bool> ended;
  auto handler = [&](ResponseWriter& w, Request& r) -> asio::awaitable<Err> {
    co_await framework::async::Done(r.Context());
    ended.set_value(r.Context().IsDone());
    // A cancelled serve context only tells the handler to stop; the stream is still intact and can
    // carry an answer. That differs from a reset, after which a Write fails.
    co_return co_await w.Write(asio::buffer(std::string_view("still served")));
  };
  asio::ip::tcp::acceptor acceptor(loop.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto accept_and_serve = [&]() -> asio::awaitable<void> {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    ServerConn conn(NewTcpTransport(std::move(socket)));
    co_await conn.Serve(serve_ctx, handler);
  };
  auto serving = asio::co_spawn(loop.io(), accept_and_serve(), asio::use_future);
  auto client = Dial(loop, acceptor.local_endpoint().port());
  auto response = asio::co_spawn(loop.io(), Fetch(*client.conn, Get("/")), asio::use_future);
  // This may run before or after the handler has started, since nothing waits for it. Either way
  // the request's context must end, because serve_ctx is its parent.
  cancel();
  EXPECT_TRUE(ended.get_future().get());
  // The connection itself is not ended by the serve context.
  EXPECT_EQ(response.get().body, "still served");
  client.conn->Close();
  // The coroutine holds references to the acceptor, the handler and serve_ctx, so the test waits
  // for it before those go out of scope.
  EXPECT_EQ(serving.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(ServerConn, ReadAndWriteDeadlines) {
  LoopThread loop;
  std::promise<std::string> results;
  auto handler = [&](ResponseWriter& w, Request& r) -> asio::awaitable<Err> {
    std::string out;
    std::string buf(16, '\0');
    // A deadline in the near future ends a read the peer never satisfies.
    w.SetReadDeadline(Clock::now() + std::chrono::milliseconds(30));
    // The client leaves its request open and sends no body, so the deadline is the only thing that
    // can end this read.
    auto n = co_await r.Read(asio::buffer(buf));
    out += (!n && errors::Is(n.error(), ErrTimeout())) ? "read-timeout," : "read-other,";
    // A deadline set to now from another task unblocks a waiting read.
    w.SetReadDeadline({});
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, std::chrono::milliseconds(10));
    // Fires on the same executor while the Read below is suspended. The earlier deadline had to be
    // cleared first: it has already passed, and the Read would otherwise fail at once without ever
    // showing that a new deadline wakes a waiting one.
    t.async_wait([&](boost::system::error_code) { w.SetReadDeadline(Clock::now()); });
    n = co_await r.Read(asio::buffer(buf));
    out += (!n && errors::Is(n.error(), ErrTimeout())) ? "unblocked," : "still-blocked,";
    // The peer reads nothing: the write deadline ends the blocked Write.
    w.SetWriteDeadline(Clock::now() + std::chrono::milliseconds(50));
    // The client does not read, so far less than 100 MiB fits into the buffers and Write has to
    // suspend. The read deadline has expired by now, and the result shows that the write deadline
    // is kept apart from it.
    Err err = co_await WriteBytes(w, 100 * kMiB);
    out += errors::Is(err, ErrTimeout()) ? "write-timeout" : "write-other:" + err.Text();
    results.set_value(out);
    co_return Err{};
  };
  LoopbackServer server(loop, handler);
  auto client = Dial(loop, server.Port());
  auto opened = loop.Call([&] { return client.conn->OpenStream(Post("/x"), false); });
  ASSERT_TRUE(opened);
  EXPECT_EQ(results.get_future().get(), "read-timeout,unblocked,write-timeout");
  DropOnLoop(loop, *opened);
}

// Two ways to cut a body off: "/fail" returns an error after 4 bytes, and "/short" announces 10
// bytes, sends 4 and returns no error. Both must reach the client as INTERNAL_ERROR. Any other
// path makes the same 4 bytes a complete answer.
TEST(ServerConn, FailedHandlerOrShortBodyResetsTheStream) {
  LoopThread loop;
  auto handler = [&](ResponseWriter& w, Request& r) -> asio::awaitable<Err> {
    if (r.Path() == "/short") w.Header().Set("Content-Length", "10");
    if (Err err = co_await w.Write(asio::buffer(std::string_view("part")))) co_return err;
    if (r.Path() == "/fail") co_return errors::Plain("local service went away");
    co_return Err{};
  };
  LoopbackServer server(loop, handler);
  auto client = Dial(loop, server.Port());
  for (const char* path : {"/fail", "/short"}) {
    // The handler ends without suspending, its head still queued: the head
    // reaches the peer first, then the reset; never a complete body.
    Response r = loop.Run(Fetch(*client.conn, Get(path)));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_TRUE(errors::Is(r.err, ErrStreamClosed())) << path << ": " << r.err.Text();
    EXPECT_NE(r.err.Text().find("INTERNAL_ERROR"), std::string::npos) << r.err.Text();
  }
  EXPECT_EQ(loop.Run(Fetch(*client.conn, Get("/ok"))).body, "part");
}

// TryWrite takes what fits under the stream's bound without waiting, then
// nothing until the queue drains; Write sends the rest. HEAD bytes are
// counted and dropped, and a 204 takes none.
TEST(ServerConn, TryWriteTakesWhatFitsAndWriteTheRest) {
  LoopThread loop;
  const std::string body = Pattern(1 * kMiB);
  std::vector<std::size_t> taken;
  Err refused;
  auto handler = [&](ResponseWriter& w, Request& r) -> asio::awaitable<Err> {
    if (r.Path() == "/204") {
      w.WriteHeader(204);
      Result<std::size_t> n = w.TryWrite(asio::buffer(body));
      refused = n ? Err{} : n.error();
      co_return Err{};
    }
    asio::const_buffer rest = asio::buffer(body);
    // Nothing suspends between the two calls, so the executor cannot send in the meantime. With a
    // 64 KiB buffer the first call takes 65,536 bytes and the second takes 0, which is not an
    // error.
    for (int i = 0; i < 2; ++i) {
      Result<std::size_t> n = w.TryWrite(rest);
      if (!n) co_return n.error();
      taken.push_back(*n);
      // Advancing the buffer drops what was taken, leaving 1,048,576 - 65,536 = 983,040 bytes for
      // the Write at the end. Passing the whole body again would send its beginning twice.
      rest += *n;
    }
    co_return co_await w.Write(rest);
  };
  Settings config;
  config.StreamSendBuffer = 64 * 1024;
  LoopbackServer server(loop, handler, config);
  auto client = Dial(loop, server.Port());

  Response r = loop.Run(Fetch(*client.conn, Get("/")));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(taken, (std::vector<std::size_t>{64 * 1024, 0}));

  taken.clear();
  Response head = loop.Run(Fetch(*client.conn, RequestHead{"HEAD", "http", "test", "/", {}}));
  ASSERT_FALSE(head.err) << head.err.Text();
  EXPECT_EQ(head.body, "");
  // For HEAD nothing is queued, so the bound does not apply: the first call counts the full
  // 1,048,576 bytes, and the second is given an empty buffer and returns 0.
  EXPECT_EQ(taken, (std::vector<std::size_t>{body.size(), 0}));

  Response none = loop.Run(Fetch(*client.conn, Get("/204")));
  EXPECT_EQ(none.status, 204);
  EXPECT_TRUE(errors::Is(refused, ErrBodyNotAllowed())) << refused.Text();
}

// Rows of the stream-state table, the frame-size and the window rules, each
// played by a raw peer (testdata/h2peer.py, mode "conform") against a server
// that answers "/" without reading the request, fails "/fail" before
// reading, and holds "/wait" until the stream ends.
asio::awaitable<Err> ConformanceRoutes(ResponseWriter& w, Request& r) {
  if (r.Path() == "/wait") {
    co_await framework::async::Done(r.Context());
    co_return Err{};
  }
  if (r.Path() == "/fail") co_return errors::Plain("failed before reading");
  if (r.Path() == "/40k") {
    // Four writes of 10,000 bytes give 40,000 with no Content-Length, more than two frames of the
    // default 16,384 bytes can hold. The "/" answer at the end announces its 5 bytes, so the two
    // paths cover a body of unknown and of known length.
    const std::string piece = Pattern(10000);
    for (int i = 0; i < 4; ++i) {
      if (Err err = co_await w.Write(asio::buffer(piece))) co_return err;
    }
    co_return Err{};
  }
  w.Header().Set("Content-Length", "5");
  co_return co_await w.Write(asio::buffer(std::string_view("hello")));
}

// One parameter set. `name` is both the argument that picks the peer's case and the base of the
// test's own name.
struct ConformanceRow {
  const char* name;                   // the peer's case
  std::uint32_t max_frame_size = 0;   // 0: the server's default
};

class Conformance : public ::testing::TestWithParam<ConformanceRow> {};

// The rule itself is checked by the peer, which sees the raw frames. The server has to be
// configured before it starts, and both exit status 0 and an "OK " line are required, so a script
// that ends early without a verdict does not pass.
TEST_P(Conformance, PeerSeesTheRule) {
  Settings config;
  if (GetParam().max_frame_size != 0) config.MaxReadFrameSize = GetParam().max_frame_size;
  LoopThread loop;
  LoopbackServer server(loop, ConformanceRoutes, config);
  tovik::test::Subprocess p(
      {"/usr/bin/python3", PeerScript(), "conform", std::to_string(server.Port()), GetParam().name});
  ASSERT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Stdout() << p.Stderr();
  EXPECT_NE(p.Stdout().find("OK "), std::string::npos) << p.Stdout();
}

// The case "headers-over-frame-size" is listed twice, once with the default frame limit and once
// with 1 << 20 = 1,048,576, since what counts as too large depends on that setting.
INSTANTIATE_TEST_SUITE_P(
    Rfc9113, Conformance,
    ::testing::Values(ConformanceRow{"head"}, ConformanceRow{"headers-20k"}, ConformanceRow{"headers-over-frame-size"},
                      ConformanceRow{"headers-over-frame-size", 1 << 20}, ConformanceRow{"data-over-frame-size"},
                      ConformanceRow{"data-after-rst"}, ConformanceRow{"headers-after-rst"},
                      ConformanceRow{"window-update-after-rst"}, ConformanceRow{"data-on-closed"},
                      ConformanceRow{"headers-on-closed"}, ConformanceRow{"rst-on-closed"},
                      ConformanceRow{"lower-stream-id"},
                      ConformanceRow{"window-overflow-after-answer"}, ConformanceRow{"trailers-after-answer"},
                      ConformanceRow{"data-after-answer"}, ConformanceRow{"data-after-local-reset"},
                      ConformanceRow{"data-half-closed-remote"}, ConformanceRow{"data-on-idle"},
                      ConformanceRow{"even-stream-id"}, ConformanceRow{"connection-window-overflow"},
                      ConformanceRow{"stream-window-overflow"}, ConformanceRow{"zero-window-increment"}),
    [](const ::testing::TestParamInfo<ConformanceRow>& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, and they must be
      // unique. The dashes are replaced, and the frame size is appended so that the repeated case
      // becomes headers_over_frame_size_1048576.
      std::string name = info.param.name;
      for (char& c : name) {
        if (c == '-') c = '_';
      }
      if (info.param.max_frame_size != 0) name += "_" + std::to_string(info.param.max_frame_size);
      return name;
    });

// The end of the stream must be carried by the last DATA frame itself. It is tried with an answer
// whose length is announced and with one whose length is not, each on a fresh connection.
TEST(ServerConn, LastDataFrameEndsTheStream) {
  LoopThread loop;
  LoopbackServer server(loop, ConformanceRoutes);
  for (const char* path : {"/", "/40k"}) {
    tovik::test::Subprocess p({"/usr/bin/python3", PeerScript(), "last-data", std::to_string(server.Port()), path});
    ASSERT_EQ(p.Wait(std::chrono::seconds(30)), 0) << path << ": " << p.Stdout() << p.Stderr();
  }
}

TEST(ServerConn, ShutdownNoticeThenFinalGoawayServesRequestsInFlight) {
  LoopThread loop;
  LoopbackServer server(loop, ConformanceRoutes);
  tovik::test::Subprocess p({"/usr/bin/python3", PeerScript(), "shutdown", std::to_string(server.Port())});
  // Shutdown is held back until the peer reports that it is ready; a notice sent earlier could
  // overtake the requests that this test needs in flight.
  ASSERT_TRUE(p.WaitForStderr("READY", std::chrono::seconds(30))) << p.Stdout() << p.Stderr();
  server.Conn(0)->Shutdown();
  ASSERT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Stdout() << p.Stderr();
  EXPECT_TRUE(server.WaitServeEnded(0));
}

TEST(ServerConn, LeftoverTaskOfAHandlerCannotTouchTheNextStream) {
  LoopThread loop;
  std::promise<Err> leftover;
  std::atomic<int> calls{0};
  // Declared before the handler so that the handler can capture it, and filled in below, before
  // the first request is sent. The handler dereferences it without a check.
  std::shared_ptr<ServerConn> conn;
  auto handler = [&](ResponseWriter& w, Request& r) -> asio::awaitable<Err> {
    if (calls++ > 0) co_return co_await w.Write(asio::buffer(r.Path()));
    // A task the handler does not wait for keeps writing after it returned;
    // the handler returns while that task waits on a full send buffer.
    auto ex = co_await asio::this_coro::executor;
    // Takes the writer and the promise as parameters and captures nothing. The closure dies with
    // the handler, but parameters are stored in the coroutine's own frame, so the leftover task
    // keeps valid references after the handler has returned.
    auto write_on = [](ResponseWriter& writer, std::promise<Err>& result) -> asio::awaitable<void> {
      result.set_value(co_await WriteBytes(writer, 100 * kMiB));
    };
    asio::co_spawn(ex, write_on(w, leftover), [](std::exception_ptr e) { EXPECT_FALSE(e); });
    asio::steady_timer poll(ex);
    // Waits until the leftover task is really suspended in Write. Returning earlier could end the
    // stream before its buffer was full, and the test would then miss the case of waking a waiter
    // whose stream has ended.
    while (conn->Stats().writes_waiting == 0) {
      poll.expires_after(std::chrono::milliseconds(1));
      co_await poll.async_wait(kTuple);
    }
    co_return Err{};
  };
  LoopbackServer server(loop, handler);
  auto client = Dial(loop, server.Port());
  conn = server.Conn(0);
  Response first = loop.Run(Fetch(*client.conn, Get("/first")));
  EXPECT_FALSE(first.err) << first.err.Text();
  EXPECT_GE(first.body.size(), 256u * 1024);  // what was queued when the handler returned
  // The response ends with what was queued at the handler's return. If the leftover task could go
  // on feeding the stream, the body would grow towards 100 MiB.
  EXPECT_LT(first.body.size(), 100 * kMiB);
  EXPECT_TRUE(errors::Is(leftover.get_future().get(), ErrStreamClosed()));
  // The stream object is reused for the next requests, untouched.
  for (const char* path : {"/second", "/third"}) {
    Response r = loop.Run(Fetch(*client.conn, Get(path)));
    EXPECT_FALSE(r.err) << r.err.Text();
    // Exact equality shows that no bytes of the leftover task's pattern slipped into a later
    // answer.
    EXPECT_EQ(r.body, path);
  }
}

TEST(ServerConn, PeerThatReadsNothingPinsAtMostTheConnectionBudget) {
  LoopThread loop;
  std::atomic<int> failed{0};
  auto handler = [&](ResponseWriter& w, Request&) -> asio::awaitable<Err> {
    Err err = co_await WriteBytes(w, 100 * kMiB);
    if (err) ++failed;
    co_return err;
  };
  LoopbackServer server(loop, handler);  // 256 KiB per stream, 3 MiB per connection
  // With only the per-stream bound, 100 streams could hold 100 * 256 KiB = 25 MiB. The 3 MiB
  // connection budget equals twelve full streams, so it is the limit that has to take effect here.
  constexpr int kStreams = 100;
  auto p = std::make_unique<tovik::test::Subprocess>(std::vector<std::string>{
      "/usr/bin/python3", PeerScript(), "no-read", std::to_string(server.Port()), std::to_string(kStreams)});
  ASSERT_TRUE(p->WaitForStderr("READY", std::chrono::seconds(30)));
  auto conn = server.Conn(0);
  // Every handler is stalled in Write, most of them on the connection's
  // budget rather than on their own 256 KiB.
  // The budget is used, not a single stream's bound.
  ASSERT_TRUE(Eventually([&] {
    const SessionStats st = conn->Stats();
    return st.writes_waiting == kStreams && st.open_streams == kStreams && st.buffered_out >= 2 * kMiB;
  })) << conn->Stats().buffered_out;
  const SessionStats st = conn->Stats();
  // Counts the pending socket write as well, since those bytes have left the streams' buffers but
  // still occupy memory. The limit is therefore above the 3 MiB budget itself.
  EXPECT_LE(st.buffered_out + st.pending_write, 4 * kMiB);
  p.reset();
  EXPECT_TRUE(server.WaitServeEnded(0));
  // Serve has returned, so all handlers have too and the count is final. Every one of the 100
  // suspended Writes must have been woken with an error.
  EXPECT_EQ(failed, kStreams);
}

TEST(ServerConn, IdleSessionGivesBackWhatItCachedAfterThousandsOfStreams) {
  LoopThread loop;
  auto handler = [](ResponseWriter& w, Request&) -> asio::awaitable<Err> { co_return co_await WriteBytes(w, 64 * 1024); };
  LoopbackServer server(loop, handler);
  auto client = Dial(loop, server.Port());
  auto conn = server.Conn(0);
  // Both ends share this process and its heap, so the client's streams have to be finished as well
  // before memory is compared.
  auto idle = [&] {
    return Eventually([&] { return conn->Stats().open_streams == 0 && client.conn->Stats().open_streams == 0; });
  };
  // One exchange before the baseline, so that memory allocated on first use and then kept is
  // already included in idle_heap.
  ASSERT_EQ(loop.Run(Fetch(*client.conn, Get("/warm-up"))).body.size(), 64 * 1024u);
  ASSERT_TRUE(idle());
  const std::size_t idle_heap = loop.Call([] { return mallinfo2().uordblks; });
  const std::size_t idle_cached = conn->Stats().cached_bytes;

  // 2,000 streams, 100 at a time.
  EXPECT_EQ(loop.Run(Bursts(*client.conn, 20)), 2000u);
  ASSERT_TRUE(idle());
  // Both sessions trim once their writers are idle too: no block, no
  // output buffer, only a few spare streams stay.
  ASSERT_TRUE(Eventually([&] { return conn->Stats().cached_bytes <= 8 * 1024; }))
      << conn->Stats().cached_bytes << " cached, " << idle_cached << " when idle before";
  // Both were the process's last busy sessions: the allocator was asked to
  // give its free pages back when the second one trimmed.
  ASSERT_TRUE(Eventually([] { return detail::BusySessions() == 0; })) << detail::BusySessions() << " busy";
  // The process heap too: a fixed allowance covers the allocator's and
  // Asio's own caches after a burst of 100 (about 1 MiB, whatever the
  // number of streams); the session's caches alone were 4 MiB of blocks
  // and 256 spare streams before they were trimmed.
  ASSERT_TRUE(Eventually([&] { return loop.Call([] { return mallinfo2().uordblks; }) <= idle_heap + 1536 * 1024; }))
      << loop.Call([] { return mallinfo2().uordblks; }) << " bytes in use, " << idle_heap << " when idle before";
}

// A connection whose only open stream is quiet (as a registered control
// stream is) gives back what a burst on other streams left cached.
TEST(ServerConn, QuietSessionTrimsWhileAStreamStaysOpen) {
  LoopThread loop;
  Gate gate(loop.io());
  auto handler = [&](ResponseWriter& w, Request& r) -> asio::awaitable<Err> {
    if (r.Path() == "/held") {
      co_await gate.Wait();
      co_return co_await w.Write(asio::buffer(std::string_view("done")));
    }
    co_return co_await WriteBytes(w, 64 * 1024);
  };
  LoopbackServer server(loop, handler);
  auto client = Dial(loop, server.Port());
  auto conn = server.Conn(0);
  auto held = asio::co_spawn(loop.io(), Fetch(*client.conn, Get("/held")), asio::use_future);
  // The held stream must be open before the burst begins, otherwise the burst could be over, and
  // the session trimmed, while no stream was open at all.
  ASSERT_TRUE(Eventually([&] { return conn->Stats().open_streams == 1; }));

  EXPECT_EQ(loop.Run(Bursts(*client.conn, 1)), 100u);
  ASSERT_TRUE(Eventually([&] { return conn->Stats().cached_bytes <= 8 * 1024; }))
      << conn->Stats().cached_bytes << " cached";
  ASSERT_TRUE(Eventually([] { return detail::BusySessions() == 0; })) << detail::BusySessions() << " busy";
  // The trim came while the stream was still held, so it did not depend on the stream count
  // reaching zero.
  EXPECT_EQ(conn->Stats().open_streams, 1u);

  // The held stream still works, and traffic makes the sessions busy again.
  loop.Call([&] { gate.Open(); });
  EXPECT_EQ(held.get().body, "done");
  EXPECT_EQ(loop.Run(Fetch(*client.conn, Get("/x"))).body.size(), 64 * 1024u);
}

TEST(ServerConn, HeaderListsOfAllStreamsShareOneBudget) {
  Settings config;
  config.MaxHeaderListSize = 64 * 1024;  // 128 KiB for all open streams
  LoopThread loop;
  Gate gate(loop.io());
  auto handler = [&](ResponseWriter& w, Request&) -> asio::awaitable<Err> {
    co_await gate.Wait();
    co_return co_await w.Write(asio::buffer(std::string_view("ok")));
  };
  LoopbackServer server(loop, handler, config);
  auto client = Dial(loop, server.Port());
  auto head = Get("/");
  // Each list is about 40 KiB, within the 64 KiB allowed for one request. Three of them make
  // 122,880 bytes and fit into the shared 131,072; a fourth would make 163,840.
  head.header.Add("X-Big", std::string(40 * 1024, 'v'));
  std::vector<std::future<Response>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(asio::co_spawn(loop.io(), Fetch(*client.conn, head), asio::use_future));
    // Opening them one by one makes the accounting certain: when the next request is sent, exactly
    // these three lists are held.
    ASSERT_TRUE(Eventually([&] { return server.Conn(0)->Stats().open_streams == static_cast<std::size_t>(i + 1); }));
  }
  Response refused = loop.Run(Fetch(*client.conn, head));
  // A refused stream and not a 431: the list is within its own limit, and it is only the total of
  // the open streams that is used up.
  EXPECT_TRUE(errors::Is(refused.err, ErrStreamRefused())) << refused.err.Text();
  gate.Open();
  for (auto& f : held) EXPECT_EQ(f.get().body, "ok");
  // The same request succeeds once the held streams have ended, so their share of the budget was
  // given back.
  EXPECT_EQ(loop.Run(Fetch(*client.conn, head)).body, "ok");
}

}  // namespace
}  // namespace tovik::net::h2

namespace tovik::net::h2 {
namespace {

TEST(ServerConn, TaskGroupCancelClosesTheConnectionAndWaitReturns) {
  using namespace testing;
  LoopThread loop;
  tcp::acceptor acceptor(loop.io(), {asio::ip::make_address("127.0.0.1"), 0});
  // A plain bool is enough: it is written on the loop and read after loop.Run has returned.
  bool handler_saw_end = false;
  auto handler = [&](ResponseWriter&, Request& r) -> asio::awaitable<Err> {
    auto body = co_await ReadAll(r);  // the client never ends its body
    handler_saw_end = !body && r.Context().IsDone();
    co_return Err{};
  };
  // Connects before anything accepts; the listening socket queues the connection until the
  // coroutine below takes it.
  auto client = Dial(loop, acceptor.local_endpoint().port());
  auto serve_then_cancel = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    EXPECT_FALSE(ec);
    ServerConn conn(NewTcpTransport(std::move(socket)));
    // Declared after `conn`, so it is destroyed first. `conn` must not be destroyed while Serve
    // runs, and that holds only because group.Wait() completes before this coroutine ends.
    framework::async::LocalTaskGroup group;
    group.Spawn(ex, conn.Serve({}, handler));
    auto opened = client.conn->OpenStream(Post("/upload"), false);
    EXPECT_TRUE(opened);
    // The stream has to be open before the cancel, or no handler would be there to see the end.
    // The number of tries is bounded, so a stream that does not arrive fails the check below
    // instead of hanging the test.
    for (int i = 0; i < 10000 && conn.Stats().open_streams == 0; ++i) {
      asio::steady_timer tick(ex, 1ms);
      co_await tick.async_wait(kTuple);
    }
    EXPECT_EQ(conn.Stats().open_streams, 1u);
    group.Cancel();
    co_await group.Wait();  // returns: the cancel closed the connection
  };
  loop.Run(serve_then_cancel());
  // Serve waits for its handlers, so once group.Wait() has returned the handler has stored its
  // result.
  EXPECT_TRUE(handler_saw_end);
  EXPECT_EQ(client.run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace tovik::net::h2
