#pragma once

// The TCP stream handler: splices a "tcp" stream from the edge to the named
// local TCP service.
//
//   auto h = handler::NewTCPHandler(cfg);
//   co_await h->Handle(w, r);          // always no error
//
// It checks the stream ID (the path without "/tcp/") and the Zq-s service,
// looks the service up, dials it, answers 200 and flushes, then copies both
// ways until both directions ended: the request body to the local
// connection (its end half-closes the local side), the local connection to
// the response body (its end closes the request body). Refusals are the
// plain-text replies of tunnel/common/protocol. The session ends early when
// the request context ends (stream reset, connection gone).
//
// Thread safety: one TCPHandler serves every stream of every connection and
// keeps no state between streams; Handle runs on the stream's executor.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "framework/errors/err.hpp"
#include "net/h2/server.hpp"
#include "tunnel/agent/handler/config.hpp"

namespace tovik::tunnel::agent::handler {

class TCPHandler {
 public:
  explicit TCPHandler(const Config& config);
  boost::asio::awaitable<Err> Handle(net::h2::ResponseWriter& w, net::h2::Request& r);

 private:
  dialer::DialerPtr dialer_;
  service::RegistryPtr registry_;
  common::pool::BufferPoolPtr bufferPool_;
};

std::shared_ptr<TCPHandler> NewTCPHandler(const Config& config);

}  // namespace tovik::tunnel::agent::handler
