#include "net/h2/socket_transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

#include "framework/async/runtime.hpp"
#include "tests/support/coro.hpp"
#include "tests/support/keys.hpp"
#include "tests/support/loopback.hpp"

namespace tovik::net::h2 {
namespace {

namespace ssl = asio::ssl;
using ErrorCode = boost::system::error_code;
using tcp = asio::ip::tcp;

// ALPN "h2" offered by the client, chosen by the server.
void OfferH2(ssl::context& client) {
  static constexpr unsigned char kWire[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(client.native_handle(), kWire, sizeof(kWire));
}

void SelectH2(ssl::context& server) {
  SSL_CTX_set_alpn_select_cb(
      server.native_handle(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen, void*) {
        static constexpr unsigned char kWire[] = {2, 'h', '2'};
        unsigned char* selected = nullptr;
        if (SSL_select_next_proto(&selected, outlen, kWire, sizeof(kWire), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
          return SSL_TLSEXT_ERR_NOACK;
        }
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
}

// Reads exactly `size` bytes through the readiness interface the session uses.
asio::awaitable<std::string> ReadN(Transport& t, std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    auto [ec, n] = t.TryReadSome(asio::buffer(out.data() + got, size - got));
    if (ec == asio::error::would_block) {
      if (co_await t.WaitReadable()) break;
      continue;
    }
    if (ec) break;
    got += n;
  }
  out.resize(got);
  co_return out;
}

// Coroutines started beside a test's main one; their parameters live in
// their frames.
asio::awaitable<void> HandshakeInto(TlsTransport& t, ErrorCode& out) { out = co_await t.Handshake(); }
asio::awaitable<void> ReadInto(Transport& t, std::size_t size, std::string& out) { out = co_await ReadN(t, size); }

asio::awaitable<void> ReadOnceAndClose(tcp::socket& s) {
  char hello[512];
  co_await s.async_read_some(asio::buffer(hello), asio::as_tuple(asio::use_awaitable));
  s.close();
}

struct Pair {
  std::unique_ptr<TlsTransport> client, server;
  ErrorCode client_ec, server_ec;
};

// Both handshakes over one loopback connection, run side by side.
Pair Handshake(asio::io_context& io, ssl::context& client_tls, ssl::context& server_tls) {
  auto [c, s] = test::SocketPair(io);
  Pair p{NewTlsTransport(std::move(c), client_tls.native_handle(), TlsRole::kClient),
         NewTlsTransport(std::move(s), server_tls.native_handle(), TlsRole::kServer),
         {},
         {}};
  test::RunCoro(io, [&]() -> asio::awaitable<void> {
    framework::async::LocalTaskGroup group;
    auto ex = co_await asio::this_coro::executor;
    group.Spawn(ex, HandshakeInto(*p.client, p.client_ec));
    group.Spawn(ex, HandshakeInto(*p.server, p.server_ec));
    co_await group.Wait();
  });
  return p;
}

// A session writes each frame as it is ready: a small one held back behind
// an unacknowledged one (Nagle's algorithm) would wait for the peer's
// delayed acknowledgement, 40 ms here. So both transports turn it off, on
// sockets that came without it (an acceptor's, a plain connect's).
TEST(SocketTransportTest, TurnsOffNagleOnTheSocket) {
  asio::io_context io;
  ssl::context tls(ssl::context::tls_server);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket dialled(io);
  dialled.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  tcp::no_delay before;
  accepted.get_option(before);
  ASSERT_FALSE(before.value());

  auto plain = NewTcpTransport(std::move(dialled));
  auto secure = NewTlsTransport(std::move(accepted), tls.native_handle(), TlsRole::kServer);
  for (Transport* t : {plain.get(), static_cast<Transport*>(secure.get())}) {
    int on = 0;
    socklen_t len = sizeof(on);
    ASSERT_EQ(getsockopt(t->NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_EQ(on, 1);
  }
}

TEST(TlsTransportTest, HandshakesInBothRolesThenCarriesBytesBothWays) {
  asio::io_context io;
  ssl::context server_tls(ssl::context::tls_server), client_tls(ssl::context::tls_client);
  test::UseSelfSigned(server_tls.native_handle());
  SelectH2(server_tls);
  OfferH2(client_tls);
  client_tls.set_verify_mode(ssl::verify_none);
  Pair p = Handshake(io, client_tls, server_tls);
  ASSERT_FALSE(p.client_ec) << p.client_ec.message();
  ASSERT_FALSE(p.server_ec) << p.server_ec.message();
  EXPECT_EQ(p.client->NegotiatedProtocol(), "h2");
  EXPECT_EQ(p.server->NegotiatedProtocol(), "h2");

  const std::string up = test::Payload(300'000, 1), down = test::Payload(70'000, 2);
  test::RunCoro(io, [&]() -> asio::awaitable<void> {
    framework::async::LocalTaskGroup group;
    auto ex = co_await asio::this_coro::executor;
    std::string got_up, got_down;
    group.Spawn(ex, ReadInto(*p.server, up.size(), got_up));
    // Two buffers in one batch, as the session hands them over.
    const asio::const_buffer batch[] = {asio::buffer(up.data(), 1000), asio::buffer(up.data() + 1000, up.size() - 1000)};
    auto [ec, n] = co_await p.client->Write(batch);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(n, up.size());
    co_await group.Wait();
    EXPECT_TRUE(got_up == up);
    // Buffers given back between bursts come again when needed.
    p.server->ReleaseBuffers();
    p.client->ReleaseBuffers();
    const asio::const_buffer back[] = {asio::buffer(down)};
    group.Spawn(ex, ReadInto(*p.client, down.size(), got_down));
    EXPECT_FALSE((co_await p.server->Write(back)).first);
    co_await group.Wait();
    EXPECT_TRUE(got_down == down);
    // The peer that goes away ends the stream like a FIN.
    p.client->Close();
    EXPECT_EQ(co_await ReadN(*p.server, 1), "");
  });
}

// TryWrite sends what the socket takes at once and never waits; the rest
// goes with the next Write, and the peer gets every byte once, in order.
// A plain socket takes part of a batch the peer does not read; TLS takes it
// all, encrypted, and holds what is not sent yet until that Write (here an
// empty one).
TEST(TlsTransportTest, TryWriteTakesWhatFitsAndTheNextWriteSendsTheRest) {
  asio::io_context io;
  ssl::context server_tls(ssl::context::tls_server), client_tls(ssl::context::tls_client);
  test::UseSelfSigned(server_tls.native_handle());
  client_tls.set_verify_mode(ssl::verify_none);
  Pair tls = Handshake(io, client_tls, server_tls);
  ASSERT_FALSE(tls.client_ec) << tls.client_ec.message();
  ASSERT_FALSE(tls.server_ec) << tls.server_ec.message();
  auto [c, s] = test::SocketPair(io);
  auto plain_writer = NewTcpTransport(std::move(c));
  auto plain_reader = NewTcpTransport(std::move(s));
  // More than loopback socket buffers hold, so that nothing reads it all
  // before the peer starts reading.
  const std::string data = test::Payload(64u << 20, 3);
  struct Case {
    Transport& writer;
    Transport& reader;
    bool takes_all;
  };
  for (const Case& k : {Case{*plain_writer, *plain_reader, false}, Case{*tls.server, *tls.client, true}}) {
    SCOPED_TRACE(k.takes_all ? "tls" : "plain");
    test::RunCoro(io, [&]() -> asio::awaitable<void> {
      const asio::const_buffer batch[] = {asio::buffer(data.data(), 1000),
                                          asio::buffer(data.data() + 1000, data.size() - 1000)};
      auto [ec, n] = k.writer.TryWrite(batch);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_GT(n, 0u);
      if (k.takes_all) {
        EXPECT_EQ(n, data.size());
        EXPECT_TRUE(k.writer.HasQueuedOutput());
      } else {
        EXPECT_LT(n, data.size());
        EXPECT_FALSE(k.writer.HasQueuedOutput());
      }
      framework::async::LocalTaskGroup group;
      std::string got;
      group.Spawn(co_await asio::this_coro::executor, ReadInto(k.reader, data.size(), got));
      const asio::const_buffer rest[] = {asio::buffer(data.data() + n, data.size() - n)};
      auto [ec2, n2] = co_await k.writer.Write(std::span(rest, n < data.size() ? 1 : 0));
      EXPECT_FALSE(ec2) << ec2.message();
      EXPECT_EQ(n + n2, data.size());
      EXPECT_FALSE(k.writer.HasQueuedOutput());
      co_await group.Wait();
      EXPECT_TRUE(got == data) << got.size();
    });
  }
}

TEST(TlsTransportTest, AFailedHandshakeSendsThePeerItsAlert) {
  asio::io_context io;
  ssl::context server_tls(ssl::context::tls_server), client_tls(ssl::context::tls_client);
  test::UseSelfSigned(server_tls.native_handle());
  client_tls.set_verify_mode(ssl::verify_peer);  // trusts nothing
  Pair p = Handshake(io, client_tls, server_tls);
  ASSERT_TRUE(p.client_ec);
  EXPECT_EQ(p.client_ec.category(), asio::error::get_ssl_category()) << p.client_ec.message();
  EXPECT_NE(SSL_get_verify_result(p.client->Ssl()), X509_V_OK);
  // The server learns why, not only that the connection ended.
  ASSERT_TRUE(p.server_ec);
  EXPECT_EQ(p.server_ec.category(), asio::error::get_ssl_category()) << p.server_ec.message();
  EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(p.server_ec.value())), SSL_R_TLSV1_ALERT_UNKNOWN_CA)
      << p.server_ec.message();
}

TEST(TlsTransportTest, CloseEndsAHandshakeInProgressAndAPeerGoneCutsItShort) {
  asio::io_context io;
  ssl::context client_tls(ssl::context::tls_client);
  client_tls.set_verify_mode(ssl::verify_none);
  {
    // Nobody answers the client hello.
    auto [c, s] = test::SocketPair(io);
    auto client = NewTlsTransport(std::move(c), client_tls.native_handle(), TlsRole::kClient);
    ErrorCode ec = test::RunCoro(io, [&]() -> asio::awaitable<ErrorCode> {
      asio::post(io, [&] { client->Close(); });
      co_return co_await client->Handshake();
    });
    EXPECT_EQ(ec, asio::error::operation_aborted) << ec.message();
  }
  {
    // The server goes away after reading the client hello.
    auto [c, s] = test::SocketPair(io);
    auto client = NewTlsTransport(std::move(c), client_tls.native_handle(), TlsRole::kClient);
    ErrorCode ec = test::RunCoro(io, [&]() -> asio::awaitable<ErrorCode> {
      framework::async::LocalTaskGroup group;
      group.Spawn(co_await asio::this_coro::executor, ReadOnceAndClose(s));
      ErrorCode result = co_await client->Handshake();
      co_await group.Wait();
      co_return result;
    });
    EXPECT_EQ(ec, asio::ssl::error::stream_truncated) << ec.message();
  }
}

}  // namespace
}  // namespace tovik::net::h2
