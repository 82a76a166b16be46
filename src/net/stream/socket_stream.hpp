#pragma once

// Asio sockets as byte streams (net/stream/byte_stream.hpp): thin views over
// a socket that someone else owns.
//
//   tcp::socket local = ...;
//   stream::TcpStream s(local);                 // ByteStream, CloseWriter, Closable
//   auto n = co_await s.ReadSome(asio::buffer(buf));
//   s.CloseWrite();                             // the peer reads its end of input
//
//   stream::TlsStream t(tls);                   // after the handshake; ByteStream, Closable
//
// A TLS stream has no CloseWrite: Asio's TLS shutdown waits for the peer's
// close_notify, so it cannot half-close while still reading.
//
// Thread safety: as the socket's; see byte_stream.hpp.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "net/stream/byte_stream.hpp"

namespace tovik::net::stream {

class TcpStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket& socket) : socket_(&socket) {}

  asio::awaitable<Result<std::size_t>> ReadSome(asio::mutable_buffer buffer);
  asio::awaitable<Result<std::size_t>> WriteSome(asio::const_buffer data);
  Err CloseWrite();
  Err Close();
  asio::ip::tcp::socket& Socket() { return *socket_; }

 private:
  asio::ip::tcp::socket* socket_;
};

class TlsStream {
 public:
  using Socket = asio::ssl::stream<asio::ip::tcp::socket>;
  explicit TlsStream(Socket& stream) : stream_(&stream) {}

  asio::awaitable<Result<std::size_t>> ReadSome(asio::mutable_buffer buffer);
  asio::awaitable<Result<std::size_t>> WriteSome(asio::const_buffer data);
  // Closes the TCP connection underneath at once.
  Err Close();
  Socket& Stream() { return *stream_; }

 private:
  Socket* stream_;
};

static_assert(ByteStream<TcpStream> && CloseWriter<TcpStream> && Closable<TcpStream> && !Flusher<TcpStream>);
static_assert(ByteStream<TlsStream> && Closable<TlsStream> && !CloseWriter<TlsStream>);

}  // namespace tovik::net::stream
