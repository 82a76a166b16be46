#include "tests/support/loopback.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <future>

#include "net/asio/tuple.hpp"

namespace tovik::test {

namespace {
using tovik::net::kTuple;
}  // namespace

std::pair<tcp::socket, tcp::socket> SocketPair(asio::io_context& io) {
  // Port 0 lets the kernel pick a free port. The blocking connect can come before accept on the
  // same thread because the kernel completes the handshake from the listen backlog.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io);
  a.connect(acceptor.local_endpoint());
  tcp::socket b = acceptor.accept();
  a.set_option(tcp::no_delay(true));
  b.set_option(tcp::no_delay(true));
  return {std::move(a), std::move(b)};
}

std::string Payload(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  // Xorshift can never leave the state 0, so the + 1 makes seed 0 start at x = 1.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

std::uint64_t Checksum(std::string_view data, std::uint64_t from) {
  std::uint64_t h = from;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

asio::awaitable<void> SendAndShutdown(tcp::socket& s, std::string data) {
  (void)co_await asio::async_write(s, asio::buffer(data), kTuple);
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<std::string> ReadToEnd(tcp::socket& s) {
  std::string out;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    // Appended before the error is checked, so bytes delivered along with it are kept; end of
    // input also arrives as an error.
    out.append(buf.data(), n);
    if (ec) co_return out;
  }
}

EchoServer::EchoServer(asio::io_context& io, bool close_at_once)
    : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), close_at_once_(close_at_once) {
  port_ = acceptor_.local_endpoint().port();
  // The accept loop ends when the acceptor closes; echo tasks end with
  // their connections. Test-only: exceptions cannot escape them.
  asio::co_spawn(io, Accept(), asio::detached);
}

EchoServer::~EchoServer() {
  std::promise<void> closed;
  // Accept uses the acceptor on this executor, so the close is posted there too.
  asio::post(acceptor_.get_executor(), [&] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait_for(std::chrono::seconds(10));
}

std::string EchoServer::Target() const { return "127.0.0.1:" + std::to_string(port_); }

asio::awaitable<void> EchoServer::Accept() {
  for (;;) {
    auto [ec, s] = co_await acceptor_.async_accept(kTuple);
    if (ec) co_return;
    ++accepted_;
    if (close_at_once_) {
      boost::system::error_code ignored;
      s.close(ignored);
      continue;
    }
    asio::co_spawn(acceptor_.get_executor(), Echo(std::move(s)), asio::detached);
  }
}

asio::awaitable<void> EchoServer::Echo(tcp::socket s) {
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kTuple);
      if (wec) co_return;
    }
    if (ec) break;
  }
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
  // Wait for the peer to go away before closing.
  (void)co_await s.async_read_some(asio::buffer(buf), kTuple);
}

}  // namespace tovik::test
