#pragma once

// The local dialer: raw TCP connections and HTTP/1.1 exchanges with local
// services, both over one connection routine.
//
//   auto d = dialer::New({});                                   // every default
//   Result<tcp::socket> conn = co_await d->DialTCP(ctx, "127.0.0.1:5432");
//
//   dialer::HTTPRequest req{.Ctx = ctx, .Method = "GET", .Target = "127.0.0.1:8080", .URI = "/a?b"};
//   auto resp = co_await d->DialHTTP(ctx, req);                // status and headers read
//   co_await (*resp)->ReadSome(buf) ... (*resp)->Close();       // body streamed
//
// DialTCP resolves and connects on the awaiting coroutine's executor (the
// connection lives there), bounded by DialTimeout and by ctx, then switches
// TCP keep-alive on with the settings (a failure there is only a Debug
// record). A failed dial writes the Error record "failed to dial TCP"
// (target, err) with ctx's logger and returns the error.
//
// DialHTTP (see http1_client.hpp for the details) runs one exchange over a
// pooled keep-alive connection of the calling worker: idle connections are
// kept per worker and target, bounded in total and per target, and closed
// after IdleConnTimeout; no proxy; gzip is asked for and decoded when the
// caller did not ask for an encoding itself.
//
// DialHTTP2 (see http2_client.hpp) does the same over cleartext HTTP/2 with
// prior knowledge: one multiplexed connection per worker and target.
//
// Thread safety: a Dialer is shared by all streams on all workers; DialTCP,
// DialHTTP and DialHTTP2 may be called from any executor at once; an HTTPResponse
// belongs to the executor that dialled it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>

#include <cstdint>

#include "framework/context/context.hpp"
#include "framework/errors/err.hpp"
#include "net/h2/server.hpp"
#include "net/http/headers.hpp"
#include "tunnel/agent/connector/keepalive.hpp"
#include "tunnel/common/pool/buffer_pool.hpp"

namespace tovik::tunnel::agent::dialer {

inline constexpr std::chrono::seconds kDefaultDialTimeout{10};
inline constexpr int kDefaultMaxIdleConns = 100;
inline constexpr int kDefaultMaxIdleConnsPerHost = 10;
inline constexpr std::chrono::seconds kDefaultIdleConnTimeout{90};

// A zero field takes its default; KeepAlive is defaulted as a whole when its
// Idle is zero (30 s, 10 s, 3).
struct Settings {
  std::chrono::nanoseconds DialTimeout{0};      // one TCP connect; 10 s
  int MaxIdleConns = 0;                         // idle HTTP/1.1 connections in total; 100
  int MaxIdleConnsPerHost = 0;                  // ... per target; 10
  std::chrono::nanoseconds IdleConnTimeout{0};  // an idle HTTP/1.1 connection closes after; 90 s
  connector::KeepAlive KeepAlive{};
  // Transfer buffers for request bodies and compressed input; a pool of its
  // own when missing.
  common::pool::BufferPoolPtr BufferPool{};
};

// One HTTP/1.1 request to a local service. The body, when present, is read
// to its end while the request is sent; it is never closed by the client.
struct HTTPRequest {
  framework::context::Context Ctx{};        // cancels the exchange, body reads included
  std::string Method;
  std::string Target;                       // host:port to connect to
  std::string URI;                          // origin form: escaped path and query, sent as is
  std::string Host;                         // the Host header
  net::http::Headers Header{};              // Host, Content-Length and Transfer-Encoding are ignored
  std::int64_t ContentLength = -1;          // -1: unknown (sent chunked when there is a body)
  net::h2::BodyReader* Body = nullptr;      // none: no body
};

// A connection taken over after 101 Switching Protocols: the bytes that
// came with the answer are read first, then the socket's. It offers no
// half-close; Close ends both directions and a read waiting in another task.
//
// Thread safety: on the executor it was dialled on; one reading and one
// writing task at a time.
class UpgradedConn {
 public:
  UpgradedConn(boost::asio::ip::tcp::socket socket, std::string early)
      : socket_(std::move(socket)), early_(std::move(early)) {}
  boost::asio::awaitable<Result<std::size_t>> ReadSome(boost::asio::mutable_buffer buffer);
  // Ready when early bytes are left or the socket has some.
  boost::asio::awaitable<Err> WaitReadable();
  boost::asio::awaitable<Result<std::size_t>> WriteSome(boost::asio::const_buffer data);
  Err Close();

 private:
  boost::asio::ip::tcp::socket socket_;
  std::string early_;
  std::size_t taken_ = 0;  // early bytes already read
};
using UpgradedConnPtr = std::unique_ptr<UpgradedConn>;

// The answer of a local service: status and headers read, the body still
// streaming from the connection.
class HTTPResponse {
 public:
  virtual ~HTTPResponse() = default;
  int StatusCode = 0;
  net::http::Headers Header;
  std::int64_t ContentLength = -1;  // -1: unknown
  // False for a known-empty body (HEAD, 1xx, 204, 304).
  bool HasBody = false;
  // Up to buffer.size() body bytes (at least one) or an error; the end of
  // the body is the end-of-input error of net/stream. A body cut short, a
  // malformed one or a lying length is an error, never an end.
  virtual boost::asio::awaitable<Result<std::size_t>> ReadSome(boost::asio::mutable_buffer buffer) = 0;
  // What ReadSome would give when that needs no wait (bytes already
  // received, the end, an error); nullopt, taking nothing, when it would
  // wait. The default always says it would.
  virtual std::optional<Result<std::size_t>> TryReadSome(boost::asio::mutable_buffer buffer) {
    (void)buffer;
    return std::nullopt;
  }
  // Waits until ReadSome would not wait, taking nothing, so that a copy takes
  // a buffer only once bytes are there. The default returns at once.
  virtual boost::asio::awaitable<Err> WaitReadable() { co_return Err{}; }
  // Gives up the rest of the body; a connection whose body was read to its
  // end goes back to the pool, any other is closed. Never fails.
  virtual Err Close() = 0;
  // After a 101 answer: the connection, taken out of the client for good,
  // with the bytes read past the head. nullptr for any other answer or when
  // the exchange cannot hand its connection over; once only.
  virtual UpgradedConnPtr TakeUpgraded() { return nullptr; }
  // Closes, then waits until every task of the exchange has ended (the
  // HTTP/2 client's request body upload): the request and its body are not
  // touched once it returns. Call it before the request goes away.
  virtual boost::asio::awaitable<void> Finish() {
    (void)Close();
    co_return;
  }
  // The answer's trailers, complete once the body was read to its end
  // (HTTP/2 only; always empty on HTTP/1.1).
  net::http::Headers Trailer;
};
using HTTPResponsePtr = std::unique_ptr<HTTPResponse>;

// The settings with every default filled in.
Settings WithDefaults(Settings s);

// The local dialer interface.
//
// Thread safety: see the top of this file.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // Closes idle pooled connections; always no error.
  virtual Err Close() = 0;
  // A new TCP connection to `target` (host:port) on the caller's executor.
  virtual boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> DialTCP(
      const framework::context::Context& ctx, const std::string& target) = 0;
  // One HTTP/1.1 exchange on the caller's executor; req.Ctx governs it.
  virtual boost::asio::awaitable<Result<HTTPResponsePtr>> DialHTTP(const framework::context::Context& ctx,
                                                                   HTTPRequest& req) = 0;
  // One cleartext HTTP/2 exchange on the caller's executor, multiplexed over
  // the worker's connection to the target; req.Ctx governs it. The body is
  // sent while the answer is awaited and read; call Finish on the response
  // before the request goes away. req.Header is taken (left empty).
  virtual boost::asio::awaitable<Result<HTTPResponsePtr>> DialHTTP2(const framework::context::Context& ctx,
                                                                    HTTPRequest& req) = 0;
};

using DialerPtr = std::shared_ptr<Dialer>;

DialerPtr New(Settings settings = {});

}  // namespace tovik::tunnel::agent::dialer
