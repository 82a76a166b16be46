#pragma once

// The completion token of awaited Asio operations whose error is a value to
// look at rather than an exception: `auto [ec, n] = co_await op(kTuple);`.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovik::net {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace tovik::net
