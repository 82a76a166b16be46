#pragma once

// The completion token of awaited Asio operations whose error is a value to
// look at rather than an exception: `auto [ec, n] = co_await op(kTuple);`.
//
// Deferred rather than use_awaitable: an awaited deferred operation is
// started straight from the awaiting coroutine, while use_awaitable wraps
// each one in a coroutine frame of its own (an allocation per wait, and
// hundreds of bytes held by every connection that waits). It cannot be
// combined with bind_cancellation_slot in this Asio; a bound operation uses
// framework::async::kUseTuple.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>

namespace tovik::net {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::deferred);

}  // namespace tovik::net
