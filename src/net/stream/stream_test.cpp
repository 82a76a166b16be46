/*
 * Exercises the socket streams over real loopback connections, driven by one io_context per test.
 * Connect joins two sockets, the stream objects borrow them, and RunCoro runs the coroutine that
 * writes at one end and reads at the other. ReadAll suits a peer that closes, ReadN one that stays
 * open. The sockets are declared before the streams because a stream holds just a pointer to its
 * socket.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <string>

#include "framework/async/context_await.hpp"
#include "framework/async/runtime.hpp"
#include "net/stream/socket_stream.hpp"
#include "tests/support/coro.hpp"
#include "tests/support/keys.hpp"

namespace tovik::net::stream {
namespace {

using tcp = asio::ip::tcp;
namespace ssl = asio::ssl;
namespace async = framework::async;

// Reads until the end of the input.
template <ByteReader R>
asio::awaitable<std::pair<std::string, Err>> ReadAll(R& r) {
  std::string out;
  char buf[1024];  // smaller than the messages: several reads each
  for (;;) {
    auto n = co_await r.ReadSome(asio::buffer(buf));
    // An error is the way out of the loop, whether end of input or failure, so it is returned with
    // the text and callers have to tell the two apart.
    if (!n) co_return std::pair{out, n.error()};
    out.append(buf, *n);
  }
}

// Reads exactly `size` bytes.
template <ByteReader R>
asio::awaitable<std::string> ReadN(R& r, std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    auto n = co_await r.ReadSome(asio::buffer(out.data() + got, size - got));
    if (!n) break;
    got += *n;
  }
  // After an early error this cuts the zero padding, so a short read shows up as a shorter string
  // in the caller's comparison.
  out.resize(got);
  co_return out;
}

// Port 0 lets the system choose a free port. Blocking calls on one thread suffice, as the kernel
// completes the connection from the listen queue before accept is called.
void Connect(tcp::socket& client, tcp::socket& server) {
  tcp::acceptor acceptor(client.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
}

TEST(StreamTest, TcpHalfCloseEndsOneDirectionOnly) {
  asio::io_context io;
  tcp::socket a_sock(io), b_sock(io);
  Connect(a_sock, b_sock);
  TcpStream a(a_sock), b(b_sock);
  test::RunCoro(io, [&]() -> asio::awaitable<void> {
    const std::string msg(100'000, 'x');  // more than one socket write can take
    EXPECT_FALSE(co_await WriteAll(a, asio::buffer(msg)));
    EXPECT_FALSE(a.CloseWrite());
    auto [got, end] = co_await ReadAll(b);
    EXPECT_EQ(got.size(), msg.size());
    EXPECT_TRUE(IsEOF(end)) << end.Text();
    // The other direction still works.
    EXPECT_FALSE(co_await WriteAll(b, asio::buffer("answer", 6)));
    // Reads by count because b has not closed its write side: waiting for an end of input would
    // hang.
    EXPECT_EQ(co_await ReadN(a, 6), "answer");
  });
}

TEST(StreamTest, CloseEndsAReadWaitingInAnotherTask) {
  asio::io_context io;
  tcp::socket a_sock(io), b_sock(io);
  Connect(a_sock, b_sock);
  TcpStream a(a_sock);
  Err read_end;
  auto reader = [&]() -> asio::awaitable<void> { read_end = (co_await ReadAll(a)).second; };
  test::RunCoro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    async::LocalTaskGroup group;
    group.Spawn(ex, reader());
    // Posted rather than called, so the close runs as a handler of its own while this coroutine
    // waits for the group.
    asio::post(ex, [&] { EXPECT_FALSE(a.Close()); });
    co_await group.Wait();
  });
  EXPECT_TRUE(framework::errors::IsCode(read_end, asio::error::operation_aborted)) << read_end.Text();
}

TEST(StreamTest, TlsStreamCarriesBytesBothWays) {
  asio::io_context io;
  ssl::context server_tls(ssl::context::tls_server), client_tls(ssl::context::tls_client);
  test::UseSelfSigned(server_tls.native_handle());
  // The certificate is self-signed, so a verifying client would refuse the handshake.
  client_tls.set_verify_mode(ssl::verify_none);
  TlsStream::Socket server(io, server_tls), client(io, client_tls);
  Connect(client.next_layer(), server.next_layer());
  auto handshake = [](TlsStream::Socket& s, ssl::stream_base::handshake_type type) -> asio::awaitable<void> {
    auto [ec] = co_await s.async_handshake(type, async::kUseTuple);
    EXPECT_FALSE(ec) << ec.message();
  };
  test::RunCoro(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    async::LocalTaskGroup group;
    // Each side waits for the other's handshake messages, so both must run at once; awaiting one
    // before starting the other would hang.
    group.Spawn(ex, handshake(server, ssl::stream_base::server));
    group.Spawn(ex, handshake(client, ssl::stream_base::client));
    co_await group.Wait();
    TlsStream c(client), s(server);
    const std::string msg(50'000, 'y');
    EXPECT_FALSE(co_await WriteAll(c, asio::buffer(msg)));
    EXPECT_EQ(co_await ReadN(s, msg.size()), msg);
    EXPECT_FALSE(co_await WriteAll(s, asio::buffer("back", 4)));
    EXPECT_EQ(co_await ReadN(c, 4), "back");
    EXPECT_FALSE(c.Close());
    auto [rest, end] = co_await ReadAll(s);  // the peer went away without close_notify
    EXPECT_TRUE(rest.empty());
    // A TLS stream cut without close_notify need not look like a normal end, so the check accepts
    // whichever error arrives.
    EXPECT_TRUE(end);
  });
}

}  // namespace
}  // namespace tovik::net::stream
