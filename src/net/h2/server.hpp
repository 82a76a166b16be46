#pragma once

// The HTTP/2 server side of one connection, with one coroutine per stream.
//
//   h2::ServerConn conn(h2::NewTlsTransport(std::move(tls)), {.MaxConcurrentStreams = 250});
//   co_await conn.Serve(ctx, [](h2::ResponseWriter& w, h2::Request& r) -> asio::awaitable<Err> {
//     w.Header().Set("Content-Type", "text/plain");
//     w.WriteHeader(200);
//     co_return co_await w.Write(asio::buffer("hello\n", 6));
//   });
//
// Serve reads the client preface, exchanges SETTINGS, and runs the handler
// for every stream on the connection's executor (the transport's), each
// stream in a coroutine of its own. It returns once the connection has ended
// and every handler has returned. Handlers must end when their request's
// Context ends (stream reset, connection end, serve context cancelled): by
// then every Read and Write of the stream fails at once.
//
// Streams and handlers:
//  - The response headers are sent at the first Write or Flush, or when the
//    handler returns; the status defaults to 200.
//  - Write copies into the stream's send buffer and returns; it suspends
//    while that buffer holds Settings::StreamSendBuffer bytes (the peer
//    is not taking them), so a handler never queues more than that bound.
//  - Read returns the request body as the peer sends it; the peer may send
//    only Settings::StreamWindow bytes ahead of what the handler has
//    read (flow-control credit is returned as the handler reads).
//  - Trailers: set them on Trailer() before returning, or add headers named
//    "Trailer:<name>" to Header() (the prefix is removed). A response with
//    trailers ends with a trailing HEADERS frame.
//  - When the handler returns an error, the stream is reset with
//    INTERNAL_ERROR unless the response had already ended, so that the peer
//    never mistakes a cut-off body for a complete one. Return no error after
//    a complete response.
//  - A handler that returns before the request body ended gets its response
//    sent in full; the rest of the request body is dropped, and when more
//    of it arrives after the complete response the stream is reset with
//    NO_ERROR so that the peer stops sending.
//
// Connection behaviour: SETTINGS with MaxReadFrameSize,
// MaxConcurrentStreams, the stream window and the header-list limit; streams
// beyond MaxConcurrentStreams are refused with RST_STREAM(REFUSED_STREAM)
// and the others go on; a request whose header list exceeds
// MaxHeaderListSize gets status 431; a PING after ReadIdleTimeout without
// incoming bytes, and the connection closed when it is not answered within
// PingTimeout; after IdleTimeout without open streams a graceful shutdown.
//
// Thread safety: Shutdown, Close and Stats may be called from any thread.
// Everything else, and every Request and ResponseWriter, belongs to the
// connection's executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/context/context.hpp"
#include "framework/errors/err.hpp"
#include "net/h2/errors.hpp"
#include "net/h2/headers.hpp"
#include "net/h2/transport.hpp"
#include "net/h2/types.hpp"

namespace tovik::net::h2 {

namespace detail {
class ServerSession;
class ServerStream;
}  // namespace detail

// A body that is read piece by piece.
//
// Thread safety: used by one task at a time, on the connection's executor.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to buffer.size() bytes: at least one byte, or an error.
  // ErrEOF() at the end of the body.
  virtual asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buffer) = 0;
  // Waits until a Read would not suspend (bytes buffered, the body ended or
  // was closed, the stream failed, the read deadline passed) and takes
  // nothing, so that a reader takes a buffer only once bytes are ready.
  // operation_aborted when the waiting task is cancelled first. The default
  // returns at once.
  virtual asio::awaitable<Err> WaitReadable() { co_return Err{}; }
  // What Read gives when that needs no wait (bytes buffered, the end, an
  // error); nullopt, taking nothing, when it would wait. The default always
  // says it would.
  virtual std::optional<Result<std::size_t>> TryRead(asio::mutable_buffer buffer) {
    (void)buffer;
    return std::nullopt;
  }
  // Gives up the rest of the body; later reads fail. Never fails itself.
  virtual Err Close() = 0;
};

// One request as a handler sees it.
//
// Thread safety: belongs to the connection's executor; one task reads the
// body while another may write the response.
class Request {
 public:
  Request() = default;
  // A request served by something other than ServerConn (tests, adapters).
  Request(RequestHead head, std::string remote_addr, framework::context::Context ctx, BodyReader* body);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& Method() const { return head_.method; }
  const std::string& Scheme() const { return head_.scheme; }
  const std::string& Authority() const { return head_.authority; }
  // The raw path with the query, as the client sent it.
  const std::string& Path() const { return head_.path; }
  const Headers& Header() const { return head_.header; }
  Headers& Header() { return head_.header; }
  const RequestHead& Head() const { return head_; }
  // The peer's "ip:port".
  const std::string& RemoteAddr() const { return remote_addr_; }
  // From Content-Length; 0 when the request ended with its headers; -1 when
  // unknown.
  std::int64_t ContentLength() const { return content_length_; }
  // Request trailers; complete once the body has been read to its end.
  const Headers& Trailer() const { return trailer_; }

  // Ends when the stream is reset, the connection ends, the serve context is
  // cancelled, or the handler returns.
  const framework::context::Context& Context();

  // The body: Read until ErrEOF(); Close to give up the rest.
  BodyReader& Body() { return *body_; }
  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buffer) { return body_->Read(buffer); }
  Err Close() { return body_->Close(); }

 private:
  friend class detail::ServerStream;
  friend class detail::ServerSession;
  RequestHead head_;
  std::string remote_addr_;
  std::int64_t content_length_ = -1;
  Headers trailer_;
  framework::context::Context ctx_;
  BodyReader* body_ = nullptr;
  detail::ServerStream* stream_ = nullptr;  // makes the context on first use
};

// How a handler answers a stream.
//
// Thread safety: belongs to the connection's executor, with one writing task
// at a time: two tasks suspended in Write on one stream would wake each
// other in turn.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response headers; changes after the headers went out are ignored,
  // except for "Trailer:<name>" entries (see above).
  virtual Headers& Header() = 0;
  // Sets the status (100-999; 1xx other than 101 are sent as informational
  // responses). Only the first final status counts. Sending happens at the
  // first Write or Flush or at the end of the handler.
  virtual void WriteHeader(int status) = 0;
  // Queues body bytes; suspends while the stream's send buffer is full.
  // Fails with ErrStreamClosed()/ErrClientDisconnected() once the stream or
  // connection is gone, ErrTimeout() after the write deadline,
  // ErrBodyNotAllowed() for 1xx/204/304. For HEAD the bytes are counted
  // and dropped.
  virtual asio::awaitable<Err> Write(asio::const_buffer data) = 0;
  // Queues what fits now, without waiting: the bytes taken, 0 when Write
  // would have to wait (nothing taken), or the error Write would give. A
  // writer that cannot tell takes nothing.
  virtual Result<std::size_t> TryWrite(asio::const_buffer data) {
    (void)data;
    return 0;
  }
  // Sends the headers now if they have not been sent, and pushes queued
  // bytes out. Body bytes never wait for a flush to be sent.
  virtual Err Flush() = 0;
  // Trailers sent after the body.
  virtual Headers& Trailer() = 0;
  // Per-stream deadlines for Request::Read and Write.
  virtual Err SetReadDeadline(Deadline deadline) = 0;
  virtual Err SetWriteDeadline(Deadline deadline) = 0;
};

// Serves one stream; the returned error only decides how the stream ends
// (see above).
using Handler = std::function<asio::awaitable<Err>(ResponseWriter&, Request&)>;

// The server side of one HTTP/2 connection.
//
// Thread safety: see the top of this file.
class ServerConn {
 public:
  explicit ServerConn(TransportPtr transport, Settings settings = {});
  // Must not be destroyed while Serve runs.
  ~ServerConn();
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;

  // Serves until the connection ends (peer closed, read or write failure,
  // unanswered PING, Close, protocol error, or a graceful shutdown that
  // completed), then waits for the handlers. Call once. `ctx` is the parent
  // of every request's context. A terminal cancellation of the awaiting
  // coroutine (a task group's Cancel) closes the connection.
  asio::awaitable<void> Serve(framework::context::Context ctx, Handler handler);
  // Graceful end: a shutdown notice (GOAWAY naming the highest stream ID,
  // then a PING), and one round trip later the final GOAWAY; requests the
  // peer sent before it saw the notice are served, later ones are not. Open
  // streams finish, the connection closes ShutdownCloseDelay after the last
  // one. Returns at once.
  void Shutdown();
  // Closes the connection at once; open streams fail.
  void Close();

  SessionStats Stats() const;
  asio::any_io_executor GetExecutor() const;
  // The transport; from other threads only its address and protocol
  // accessors.
  Transport& GetTransport() const;
  std::string RemoteAddress() const;
  std::string LocalAddress() const;
  std::string NegotiatedProtocol() const;
  int NativeHandle() const;

 private:
  std::shared_ptr<detail::ServerSession> session_;
};

}  // namespace tovik::net::h2
