/*
 * Runs the adapters over loopback HTTP/2 connections. One test passes RPC frames through both
 * ends, with a server that echoes until the request body ends; the other closes an accepted stream
 * while a read on it is pending.
 */
#include "tunnel/common/h2conn/accept_conn.hpp"

#include <gtest/gtest.h>

#include "framework/async/context_await.hpp"
#include "net/h2/errors.hpp"
#include "net/h2/test_support.hpp"
#include "rpc/framer.hpp"

namespace tovik::tunnel::common::h2conn {
namespace {

namespace h2 = net::h2;
using namespace h2::testing;
using namespace std::string_literals;

// A served stream that answers every framed-RPC request with its own
// payload as the response body, until the opener ends its body.
struct EchoServer {
  LoopThread loop;
  std::string remote;
  LoopbackServer server{loop, [this](h2::ResponseWriter& w, h2::Request& r) -> asio::awaitable<Err> {
    auto conn = Accept(w, r);
    if (!conn) co_return conn.error();
    remote = (*conn)->RemoteAddr();
    rpc::Framer framer(**conn);
    for (;;) {
      auto frame = co_await framer.Read();
      // The opener's CloseSend makes this read fail, which is the normal way out of the loop.
      if (!frame) break;
      if (Err err = co_await framer.WriteResponse(frame->id, frame->payload, nullptr)) co_return err;
    }
    EXPECT_FALSE((*conn)->Close());
    EXPECT_FALSE((*conn)->Close());  // a second close does nothing
    co_return Err{};
  }};
};

TEST(AcceptConnTest, FramesFlowBothWaysAndTheStatusComesFirst) {
  EchoServer s;
  auto client = Dial(s.loop, s.server.Port());
  s.loop.Run([&]() -> asio::awaitable<void> {
    auto stream = client.conn->OpenStream(Post("/rpc"), false);
    EXPECT_TRUE(stream);
    if (!stream) co_return;
    // The 200 arrives before either side has written a byte.
    EXPECT_FALSE(co_await stream->ReadResponse());
    EXPECT_EQ(stream->Status(), 200);
    OpenedConn conn(std::move(*stream));
    rpc::Framer framer(conn);
    // Bodies of 70,000, 140,000 and 210,000 bytes exceed HTTP/2's default 65,535-byte flow-control
    // window, so they pass only if window updates work.
    for (std::uint64_t id = 1; id <= 3; ++id) {
      EXPECT_FALSE(co_await framer.WriteRequest(id, "/x/y", "", std::string(id * 70'000, 'p')));
      auto frame = co_await framer.Read();
      EXPECT_TRUE(frame && frame->id == id);
      if (frame) {
        // The echoed payload is 16 bytes longer than the body: 70,016 for the first request.
        EXPECT_EQ(frame->payload.size(), 8 + 8 + id * 70'000);
      }
    }
    // Ending the request body stops the echo loop. The handler then returns, the response ends,
    // and the next read yields no frame.
    EXPECT_FALSE(conn.Stream().CloseSend());
    auto end = co_await framer.Read();
    EXPECT_FALSE(end);
  }());
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the port open.
  EXPECT_EQ(s.remote.rfind("127.0.0.1:", 0), 0u) << s.remote;
}

TEST(AcceptConnTest, CloseEndsAReadBlockedInAnotherTask) {
  LoopThread loop;
  std::atomic<bool> read_returned{false};
  LoopbackServer server(loop, [&](h2::ResponseWriter& w, h2::Request& r) -> asio::awaitable<Err> {
    auto conn = Accept(w, r);
    if (!conn) co_return conn.error();
    // The delay gives the read below time to block before the other task closes the connection.
    asio::steady_timer soon(co_await asio::this_coro::executor, 20ms);
    asio::co_spawn(co_await asio::this_coro::executor, [&, c = conn->get()]() -> asio::awaitable<void> {
      (void)co_await soon.async_wait(framework::async::kUseTuple);
      (void)c->Close();
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    char byte;
    auto n = co_await (*conn)->ReadSome(asio::buffer(&byte, 1));
    EXPECT_FALSE(n);
    // Set after the read has returned, which lets the client stop holding its stream open.
    read_returned = true;
    co_return Err{};
  });
  auto client = Dial(loop, server.Port());
  auto response = loop.Run([&]() -> asio::awaitable<Err> {
    auto stream = client.conn->OpenStream(Post("/rpc"), false);
    if (!stream) co_return stream.error();
    // Completes although the server's handler is blocked reading, because Accept has already
    // flushed the status.
    Err err = co_await stream->ReadResponse();
    // Hold the stream open without writing until the server has closed its end.
    while (!read_returned) {
      asio::steady_timer tick(co_await asio::this_coro::executor, 5ms);
      (void)co_await tick.async_wait(framework::async::kUseTuple);
    }
    stream->Close();
    co_return err;
  }());
  EXPECT_FALSE(response);
  EXPECT_TRUE(read_returned);
}

}  // namespace
}  // namespace tovik::tunnel::common::h2conn
