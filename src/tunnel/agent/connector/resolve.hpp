#pragma once

// Name lookups that a dial can walk away from, shared by the edge connector
// and the local dialer.
//
//   auto hp = net::http::SplitHostPort("localhost:8080");    // {"localhost", "8080"}
//   auto [ec, endpoints] = co_await connector::Resolve(ctx, hp->host, hp->port);
//
// The system resolver cannot be interrupted once it runs: Resolve returns
// when the answer comes or when ctx ends (or the awaiting task is
// cancelled), whichever is first, with operation_aborted in the latter
// cases; an abandoned lookup finishes on its own.
//
// Thread safety: Resolve runs on the awaiting coroutine's executor.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <utility>

#include "framework/context/context.hpp"
#include "framework/errors/err.hpp"

namespace tovik::tunnel::agent::connector {

boost::asio::awaitable<std::pair<boost::system::error_code, boost::asio::ip::tcp::resolver::results_type>> Resolve(
    const framework::context::Context& ctx, const std::string& host, const std::string& port);

}  // namespace tovik::tunnel::agent::connector
