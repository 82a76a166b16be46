#pragma once

// The pooled HTTP/1.1 client behind Dialer::DialHTTP; internal to the dialer
// (Beast stays in the .cpp).
//
//   detail::HTTP1Client client(settings, connect);     // connect: the dialer's local connection routine
//   Result<HTTPResponsePtr> r = co_await client.Do(req);
//
// Pools. Every worker (io_context) has a pool of its own with the idle
// connections per target, so that a stream only touches connections of its
// own worker and a request takes no lock: the worker's pool is found through
// a one-entry thread-local cache, and the lock of the pool list is taken only
// on a miss (a worker's first request, or a thread alternating clients).
// MaxIdleConns bounds the idle connections of all workers together and
// MaxIdleConnsPerHost those of one target over all workers (atomic counts;
// a worker looks a target's count up once). A connection handed back while
// its target is full is closed; one handed back while the total is full
// evicts the worker's oldest idle one, or is closed when the worker has
// none. One timer per pool closes connections idle for
// IdleConnTimeout. An idle connection keeps its socket and a read buffer of
// at most kKeptReadBuffer bytes.
//
// An exchange. Take an idle connection (one that the service closed or wrote
// to while idle is dropped: a non-blocking peek) or dial one; send the head
// (the caller's headers without Host, Content-Length and Transfer-Encoding;
// Host, a length or chunked coding, Accept-Encoding gzip and a User-Agent as
// the rules say) and stream the body; then read the response head, skipping
// informational answers other than 101. A reused connection that fails
// before any response byte arrived, for a request without a body, is retried
// once on a new connection (the service closed it while it was idle).
//
// The body is read into the caller's buffer straight from the parser, and a
// gzip body that the client asked for is inflated into it with zlib through
// one pooled input buffer. A body read to its end on a keep-alive answer
// hands the connection back to its pool; any other end closes it.
//
// 101 Switching Protocols: the response is returned with HasBody false and
// the connection still attached; TakeUpgraded hands it over (socket and the
// bytes read past the head), out of the pool for good, and Close without it
// closes the connection.
//
// Thread safety: Do may run on every worker at once; CloseIdle from any
// thread (it posts to each pool's worker). The client must be destroyed
// while the io_contexts it served still exist; its pools are released on
// their own workers.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <cstdint>

#include "framework/context/context.hpp"
#include "framework/errors/err.hpp"
#include "tunnel/agent/dialer/dialer.hpp"

namespace tovik::tunnel::agent::dialer::detail {

// Largest response head accepted (status line, fields, blank line): a
// 64 KiB header list with room for the status line.
inline constexpr std::size_t kMaxResponseHeaderBytes = 64 * 1024 + 1024;
// Read buffer an idle connection may keep.
inline constexpr std::size_t kKeptReadBuffer = 16 * 1024;
// Sent when the caller's request carries no User-Agent.
inline constexpr const char* kDefaultUserAgent = "tovik-agent/1.0.0";

// Whether the client asks for gzip itself (and so decodes the answer): the
// request names no Accept-Encoding and no Range and is not HEAD.
bool AsksGzip(const HTTPRequest& req);
// A Content-Length value, -1 when missing or not a number.
std::int64_t ParseContentLength(std::string_view v);

using ConnectFunc = std::function<boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>>(
    const framework::context::Context&, const std::string&)>;

class HTTP1Client {
 public:
  // `settings` with its defaults filled in and a buffer pool set.
  HTTP1Client(const Settings& settings, ConnectFunc connect);
  ~HTTP1Client();
  HTTP1Client(const HTTP1Client&) = delete;
  HTTP1Client& operator=(const HTTP1Client&) = delete;

  boost::asio::awaitable<Result<HTTPResponsePtr>> Do(HTTPRequest& req);
  // Closes every idle connection (posted to each pool's worker).
  void CloseIdle();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tovik::tunnel::agent::dialer::detail
