#pragma once

// The byte stream an HTTP/2 session runs on: a plain TCP socket or a TLS
// stream, behind one small interface so that the session code is compiled
// once. Make one with NewTcpTransport / NewTlsTransport
// (net/h2/socket_transport.hpp), or implement it for any other stream.
//
// Reading is readiness-based: the session waits until bytes can be read,
// then takes them with TryReadSome into a buffer it only borrows for that
// moment, so an idle connection pins no large read buffer (the socket
// transports wait with a receive into 256 bytes of their own).
//
// Thread safety: a Transport belongs to one session and is used only on its
// executor; at most one WaitReadable and one Write are outstanding at a
// time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace tovik::net::h2 {

namespace asio = boost::asio;

class Transport {
 public:
  using IoResult = std::pair<boost::system::error_code, std::size_t>;

  virtual ~Transport() = default;

  // The executor every operation of the session runs on.
  virtual asio::any_io_executor GetExecutor() = 0;
  // Waits until TryReadSome may have bytes, the end of the stream or an
  // error to report.
  virtual asio::awaitable<boost::system::error_code> WaitReadable() = 0;
  // Reads bytes that are already there, without waiting:
  // asio::error::would_block when there are none, asio::error::eof at the
  // end of the stream.
  virtual IoResult TryReadSome(asio::mutable_buffer buffer) = 0;
  // Writes all the bytes of all the buffers, and first any bytes TryWrite
  // left queued (so an empty Write sends just those).
  virtual asio::awaitable<IoResult> Write(std::span<const asio::const_buffer> buffers) = 0;
  // Writes what the socket takes now, without waiting, and tells how many
  // bytes of `buffers` it took; the caller writes the rest later. It may
  // take bytes it could not send yet (TLS encrypts a whole batch at once):
  // they stay queued, HasQueuedOutput() tells, and the next Write sends
  // them first. A transport that cannot write without waiting takes none.
  virtual IoResult TryWrite(std::span<const asio::const_buffer> buffers) {
    (void)buffers;
    return {};
  }
  virtual bool HasQueuedOutput() const { return false; }
  // Whether Write takes many small buffers as cheaply as one (a plain
  // socket's gathered write). When false the session hands it one buffer.
  virtual bool WantsGather() const { return false; }
  // The session is idle: buffers kept between writes may go.
  virtual void ReleaseBuffers() {}
  // Closes at once (the peer sees the end of the stream); pending operations
  // complete with operation_aborted. Idempotent.
  virtual void Close() = 0;
  // "ip:port" of the peer and of this end; empty when unknown.
  virtual std::string RemoteAddress() const = 0;
  virtual std::string LocalAddress() const = 0;
  // The negotiated ALPN protocol; empty for plain TCP or when none.
  virtual std::string NegotiatedProtocol() const { return {}; }
  // The socket descriptor, or -1.
  virtual int NativeHandle() = 0;
};

using TransportPtr = std::unique_ptr<Transport>;

}  // namespace tovik::net::h2
