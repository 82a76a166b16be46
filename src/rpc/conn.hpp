#pragma once

// The byte stream a framed-RPC peer runs on: an HTTP/2 stream turned into a
// connection on the agent, a TCP socket in tools and tests.
//
//   net::stream::TcpStream tcp(socket);
//   rpc::StreamConn<net::stream::TcpStream> conn(tcp);
//   rpc::Framer framer(conn, 10s);
//
// Thread safety: a connection belongs to its executor; one read and one
// write may be outstanding at once, and Close may be called while they are.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <chrono>
#include <cstddef>

#include "framework/errors/err.hpp"
#include "net/stream/byte_stream.hpp"

namespace tovik::rpc {

namespace asio = boost::asio;

class Conn {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Conn() = default;
  virtual asio::awaitable<Result<std::size_t>> ReadSome(asio::mutable_buffer buffer) = 0;
  virtual asio::awaitable<Result<std::size_t>> WriteSome(asio::const_buffer data) = 0;
  // Ends both directions; a read waiting in another task ends.
  virtual Err Close() = 0;
  // Whether SetWriteDeadline bounds writes; without it a framer's write
  // timeout does not apply.
  virtual bool HasWriteDeadline() const { return false; }
  // Writes waiting past `deadline` fail; TimePoint::max() clears it.
  virtual void SetWriteDeadline(TimePoint /*deadline*/) {}
};

// A Conn over any closable byte stream without deadlines.
template <class S>
  requires net::stream::ByteStream<S> && net::stream::Closable<S>
class StreamConn final : public Conn {
 public:
  explicit StreamConn(S stream) : stream_(std::move(stream)) {}
  asio::awaitable<Result<std::size_t>> ReadSome(asio::mutable_buffer buffer) override {
    return stream_.ReadSome(buffer);
  }
  asio::awaitable<Result<std::size_t>> WriteSome(asio::const_buffer data) override {
    return stream_.WriteSome(data);
  }
  Err Close() override { return stream_.Close(); }

 private:
  S stream_;
};

}  // namespace tovik::rpc
