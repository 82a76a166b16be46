/*
 * Adapts TCP and TLS sockets to the byte stream roles, turning Asio's error codes and byte counts
 * into Result and Err values. Reads and writes of both kinds go through the same two templates and
 * end in Outcome.
 */
#include "net/stream/socket_stream.hpp"

#include "net/asio/tuple.hpp"

namespace tovik::net::stream {
namespace {

namespace errors = framework::errors;

Result<std::size_t> Outcome(const boost::system::error_code& ec, std::size_t n) {
  // Bytes that came with an error are reported now, the error next time.
  if (ec && n == 0) return std::unexpected(errors::FromCode(ec));
  return n;
}

template <class S>
asio::awaitable<Result<std::size_t>> Read(S& s, asio::mutable_buffer buffer) {
  // The completion arrives as a pair, so a failure reaches Outcome together with its byte count.
  auto [ec, n] = co_await s.async_read_some(buffer, kTuple);
  co_return Outcome(ec, n);
}

template <class S>
asio::awaitable<Result<std::size_t>> Write(S& s, asio::const_buffer data) {
  auto [ec, n] = co_await s.async_write_some(data, kTuple);
  co_return Outcome(ec, n);
}

}  // namespace

// Hands on the awaitable of Read without a coroutine of its own, which spares a second frame. The
// buffer's memory must last until the read completes.
asio::awaitable<Result<std::size_t>> TcpStream::ReadSome(asio::mutable_buffer buffer) { return Read(*socket_, buffer); }

asio::awaitable<Result<std::size_t>> TcpStream::WriteSome(asio::const_buffer data) { return Write(*socket_, data); }

Err TcpStream::CloseWrite() {
  boost::system::error_code ec;
  socket_->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  return errors::FromCode(ec);
}

Err TcpStream::Close() {
  boost::system::error_code ec;
  socket_->close(ec);
  return errors::FromCode(ec);
}

asio::awaitable<Result<std::size_t>> TlsStream::ReadSome(asio::mutable_buffer buffer) { return Read(*stream_, buffer); }

asio::awaitable<Result<std::size_t>> TlsStream::WriteSome(asio::const_buffer data) { return Write(*stream_, data); }

Err TlsStream::Close() {
  boost::system::error_code ec;
  // Closes the socket beneath the TLS layer without a TLS closing exchange, which would have to
  // wait for the peer.
  stream_->lowest_layer().close(ec);
  return errors::FromCode(ec);
}

}  // namespace tovik::net::stream
