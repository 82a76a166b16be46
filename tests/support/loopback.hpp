#pragma once

// Loopback TCP helpers for relay tests: connected socket pairs, a local
// echo service that honours half-close, test payloads and their checksum.
//
//   auto [a, b] = test::SocketPair(io);               // a <-> b over 127.0.0.1
//   test::EchoServer echo(io);                        // echo.Target() == "127.0.0.1:port"
//   std::string data = test::Payload(8 << 20, 7);     // deterministic bytes
//   co_await test::SendAndShutdown(sock, data);
//   std::string got = co_await test::ReadToEnd(sock);
//
// Thread safety: SocketPair and the EchoServer constructor block briefly and
// may be called from the test thread before the io_context runs them; the
// rest runs on the io_context.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tovik::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Two sockets connected to each other over 127.0.0.1, on `io`.
std::pair<tcp::socket, tcp::socket> SocketPair(asio::io_context& io);

// `size` deterministic pseudo-random bytes.
std::string Payload(std::size_t size, std::uint32_t seed);
// FNV-1a 64 of the bytes; pass the previous result as `from` to go on over
// data that arrives in pieces.
inline constexpr std::uint64_t kChecksumStart = 1469598103934665603ull;
std::uint64_t Checksum(std::string_view data, std::uint64_t from = kChecksumStart);

// Writes all of `data`, then shuts the sending side down.
asio::awaitable<void> SendAndShutdown(tcp::socket& s, std::string data);
// Reads until the end of input (or an error) and returns what came.
asio::awaitable<std::string> ReadToEnd(tcp::socket& s);

// A local TCP echo service on 127.0.0.1:0: echoes every connection, and
// half-closes its side once the client's input ended and all was echoed.
// With `close_at_once` it closes every connection as soon as it accepts it.
class EchoServer {
 public:
  explicit EchoServer(asio::io_context& io, bool close_at_once = false);
  ~EchoServer();  // closes the acceptor; call with the io_context still running or stopped
  std::string Target() const;
  std::uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

 private:
  asio::awaitable<void> Accept();
  static asio::awaitable<void> Echo(tcp::socket s);

  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  bool close_at_once_;
  std::atomic<int> accepted_{0};
};

}  // namespace tovik::test
