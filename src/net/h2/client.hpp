#pragma once

// The HTTP/2 client side of one connection (prior knowledge, no upgrade).
//
//   auto conn = std::make_shared<h2::ClientConn>(h2::NewTcpTransport(std::move(sock)));
//   group.Spawn(ex, conn->Run());                // drives the connection
//   auto s = conn->OpenStream({.method = "POST", .scheme = "http",
//                              .authority = "svc", .path = "/up"}, /*end_stream=*/false);
//   co_await s->Write(body);  s->CloseSend();
//   if (auto err = co_await s->ReadResponse()) ...;
//   s->Status(); s->Header();
//   while (true) { auto n = co_await s->Read(buf); if (!n) break; ... }   // ErrEOF() at the end
//   s->Trailer();
//
// Flow control is the server's discipline mirrored: Write suspends while
// the stream's send buffer is full, and the server may send only
// Settings::StreamWindow response bytes ahead of what the caller read.
// Destroying a ClientStream before its exchange completed resets the stream
// (CANCEL).
//
// Thread safety: Shutdown, Close and Stats may be called from any thread;
// everything else, ClientStream included, on the connection's executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "framework/errors/err.hpp"
#include "net/h2/errors.hpp"
#include "net/h2/headers.hpp"
#include "net/h2/transport.hpp"
#include "net/h2/types.hpp"

namespace tovik::net::h2 {

namespace detail {
class ClientSession;
class ClientStreamState;
}  // namespace detail

// One request/response exchange.
//
// Thread safety: the connection's executor only; one task may read while
// another writes.
class ClientStream {
 public:
  ClientStream(ClientStream&& other) noexcept;
  ClientStream& operator=(ClientStream&& other) noexcept;
  ~ClientStream();

  std::int32_t ID() const;

  // Request body; fails once the stream is gone.
  asio::awaitable<Err> Write(asio::const_buffer data);
  // Ends the request body, with optional trailers.
  Err CloseSend(Headers trailers = {});

  // Waits for the final response headers (1xx responses are skipped).
  asio::awaitable<Err> ReadResponse();
  int Status() const;
  const Headers& Header() const;
  // The final response headers, moved out: Header() is empty afterwards.
  Headers TakeHeader();
  // Gives a map taken with TakeHeader back once its user is done with it:
  // emptied, its storage serves the next exchange on the connection.
  void GiveBackHeader(Headers&& header);
  // Response body; ErrEOF() at its end.
  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buffer);
  // What Read gives when that needs no wait; nullopt when it would (the
  // response head not yet read included).
  std::optional<Result<std::size_t>> TryRead(asio::mutable_buffer buffer);
  // Until Read would not suspend (body bytes buffered, the body ended, the
  // stream failed or was closed); takes nothing, so that a reader takes a
  // buffer only once bytes are there.
  asio::awaitable<Err> WaitReadable();
  // Response trailers, complete after ErrEOF().
  const Headers& Trailer() const;
  // Stops the exchange: RST_STREAM(CANCEL) unless it already completed;
  // later reads fail with ErrResponseBodyClosed().
  void Close();

  Err SetReadDeadline(Deadline deadline);
  Err SetWriteDeadline(Deadline deadline);

 private:
  friend class detail::ClientSession;
  explicit ClientStream(detail::ClientStreamState* state) : state_(state) {}
  detail::ClientStreamState* state_ = nullptr;
};

// The client side of one HTTP/2 connection.
//
// Thread safety: see the top of this file.
class ClientConn {
 public:
  explicit ClientConn(TransportPtr transport, Settings settings = {});
  ~ClientConn();
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  // Drives the connection until it ends; call once, in a task its owner
  // waits for.
  asio::awaitable<void> Run();
  // Starts a request. `end_stream` when it has no body. Fails when the
  // connection can take no new stream.
  Result<ClientStream> OpenStream(const RequestHead& head, bool end_stream);
  // False once the connection ended or either side sent GOAWAY.
  bool CanTakeNewRequest() const;
  // GOAWAY; open streams finish, then the connection closes.
  void Shutdown();
  void Close();

  SessionStats Stats() const;
  asio::any_io_executor GetExecutor() const;

 private:
  std::shared_ptr<detail::ClientSession> session_;
};

}  // namespace tovik::net::h2
