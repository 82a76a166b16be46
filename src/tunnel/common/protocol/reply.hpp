#pragma once

// The agent's plain-text error replies on a tunnel stream.
//
//   co_await protocol::WriteError(w, 400, protocol::kMsgMissingServiceHeader);
//   co_await protocol::writeServiceNotFound(w);     // 404, Zq-e service_not_found
//   co_await protocol::writeOriginUnreachable(w);   // 502, Zq-e origin_unreachable
//
// A reply removes any Content-Length already set, sets Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff", sends
// the status and writes the message followed by one newline. The returned
// error is the body write's; callers that only refuse a stream ignore it.
//
// Thread safety: on the stream's executor, like the writer itself.

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "framework/errors/err.hpp"
#include "net/h2/server.hpp"

namespace tovik::tunnel::common::protocol {

// A plain-text error reply with `status` and `message`.
boost::asio::awaitable<Err> WriteError(net::h2::ResponseWriter& w, int status, std::string_view message);

// Sets Zq-e to `code` (replacing an earlier value), then WriteError.
boost::asio::awaitable<Err> writeOriginError(net::h2::ResponseWriter& w, int status, std::string_view code,
                                             std::string_view message);
// 404, "service_not_found", "service not found".
boost::asio::awaitable<Err> writeServiceNotFound(net::h2::ResponseWriter& w);
// 502, "origin_unreachable", "failed to connect to local service".
boost::asio::awaitable<Err> writeOriginUnreachable(net::h2::ResponseWriter& w);

}  // namespace tovik::tunnel::common::protocol
