#pragma once

// The HTTP stream handlers: an "http" stream from the edge carries one end
// client's request, which goes to the named local HTTP service and whose
// answer streams back on the same stream.
//
//   auto h = handler::NewHTTPHandler(cfg);
//   co_await h->Handle(w, r);   // no error once the stream was answered; a body cut short is an error
//
// HTTPHandler checks Zq-s (400 "missing service header"), looks the service
// up (404 with Zq-e "service_not_found"), checks its type (400 "service is
// not HTTP type"), builds the target address (the request's raw path and
// query, byte for byte, against the service's host:port), adds the service
// to the context's log attributes and routes by Zq-p: absent or "h1" to
// HTTP1Handler, "h2" to HTTP2Handler, anything else 400 "unknown client
// protocol".
//
// HTTP1RegularHandler forwards the request over the dialer's pooled
// HTTP/1.1 client: the end client's headers without the hop-by-hop ones,
// the Connection-listed ones and Zq- names; X-Forwarded-Host; the host of
// the end client, or the target when the service rewrites the host;
// Connection keep-alive; the body streamed (none for GET and HEAD). A dial
// or send failure is 502 with Zq-e "origin_unreachable". The answer goes
// back with WriteResponse: headers filtered the same way (Zq- names pass),
// status, an early flush when a body follows, and the body flushed chunk by
// chunk; a body that ends badly is returned as an error, so that the stream
// is reset rather than ended as if complete.
//
// HTTP1WebSocketHandler (Zq-u "ws" on the HTTP/1.1 path) repeats the
// opening request with exactly Connection "Upgrade" and Upgrade
// "websocket"; a 101 becomes 200 with Zq-u "ws" and the service's handshake
// headers, flushed at once, and the raw bytes are then relayed both ways
// over the connection taken out of the HTTP/1.1 client (pooled buffers, no
// frame parsing); any other answer is passed on as it is.
//
// HTTP2Handler (Zq-p "h2") forwards over the dialer's cleartext HTTP/2
// client: the same header rules without Connection, the body always sent
// (GET included) while the answer streams back, and the answer's trailers
// sent after its body. A service that does not speak HTTP/2 gets 502
// "origin_unreachable".
//
// Thread safety: one set of handlers serves every stream of every
// connection and keeps no state between requests; Handle runs on the
// stream's executor.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "framework/context/context.hpp"
#include "framework/errors/err.hpp"
#include "net/h2/server.hpp"
#include "tunnel/agent/handler/config.hpp"

namespace tovik::tunnel::agent::handler {

// Where a request goes: scheme "http", the service's host:port, and the
// end client's path and query exactly as received.
struct TargetURL {
  std::string Host;
  std::string RequestURI;
  std::string String() const { return "http://" + Host + RequestURI; }
};

struct proxyOptions {
  bool rewriteHost = false;
};
using ProxyOption = void (*)(proxyOptions&);
ProxyOption WithRewriteHost();

// Sets X-Forwarded-Host from the incoming host, then the outgoing host: the
// target's when rewriting, otherwise the incoming one.
void applyHostHeaders(dialer::HTTPRequest& out, const std::string& incomingHost, const TargetURL& target,
                      const proxyOptions& opts);

// Whether the answer has a body that is not known to be empty.
bool HasResponseBody(const dialer::HTTPResponse& resp);

// Headers (they move out of `resp`), status, an early flush when a body
// follows, then the body flushed chunk by chunk (drained and closed
// whatever happens). Returns the bytes written to the stream and the copy's
// error.
boost::asio::awaitable<std::pair<std::int64_t, Err>> WriteResponse(common::pool::BufferPool& pool,
                                                                   net::h2::ResponseWriter& w,
                                                                   dialer::HTTPResponse& resp);

class HTTP1RegularHandler {
 public:
  HTTP1RegularHandler(dialer::DialerPtr dialer, common::pool::BufferPoolPtr pool)
      : dialer_(std::move(dialer)), bufferPool_(std::move(pool)) {}
  boost::asio::awaitable<Err> Handle(const framework::context::Context& ctx, net::h2::ResponseWriter& w,
                                     net::h2::Request& r, const TargetURL& target, const proxyOptions& opts);

 private:
  dialer::DialerPtr dialer_;
  common::pool::BufferPoolPtr bufferPool_;
};

class HTTP1WebSocketHandler {
 public:
  HTTP1WebSocketHandler(dialer::DialerPtr dialer, common::pool::BufferPoolPtr pool)
      : dialer_(std::move(dialer)), bufferPool_(std::move(pool)) {}
  // No error but for a refusal of the service whose answer could not be
  // passed on whole.
  boost::asio::awaitable<Err> Handle(const framework::context::Context& ctx, net::h2::ResponseWriter& w,
                                     net::h2::Request& r, const TargetURL& target, const proxyOptions& opts);

 private:
  dialer::DialerPtr dialer_;
  common::pool::BufferPoolPtr bufferPool_;
};

class HTTP1Handler {
 public:
  HTTP1Handler(HTTP1RegularHandler regular, HTTP1WebSocketHandler websocket)
      : regular_(std::move(regular)), websocket_(std::move(websocket)) {}
  boost::asio::awaitable<Err> Handle(const framework::context::Context& ctx, net::h2::ResponseWriter& w,
                                     net::h2::Request& r, const TargetURL& target, const proxyOptions& opts);

 private:
  HTTP1RegularHandler regular_;
  HTTP1WebSocketHandler websocket_;
};

class HTTP2Handler {
 public:
  HTTP2Handler(dialer::DialerPtr dialer, common::pool::BufferPoolPtr pool)
      : dialer_(std::move(dialer)), bufferPool_(std::move(pool)) {}
  boost::asio::awaitable<Err> Handle(const framework::context::Context& ctx, net::h2::ResponseWriter& w,
                                     net::h2::Request& r, const TargetURL& target, const proxyOptions& opts);

 private:
  dialer::DialerPtr dialer_;
  common::pool::BufferPoolPtr bufferPool_;
};

class HTTPHandler {
 public:
  HTTPHandler(HTTP1Handler http1, HTTP2Handler http2, service::RegistryPtr registry)
      : http1_(std::move(http1)), http2_(std::move(http2)), registry_(std::move(registry)) {}
  boost::asio::awaitable<Err> Handle(net::h2::ResponseWriter& w, net::h2::Request& r);

 private:
  HTTP1Handler http1_;
  HTTP2Handler http2_;
  service::RegistryPtr registry_;
};

std::shared_ptr<HTTPHandler> NewHTTPHandler(const Config& config);

}  // namespace tovik::tunnel::agent::handler
