#pragma once

// Starting a coroutine where it is asked for, for work started once per
// request or stream on the executor it runs on (the HTTP/2 server's
// handlers).
//
//   async::InlineTask Run(Stream* s) {
//     try { ...; co_await Handle(*s); ... } catch (...) { async::AbortOnException(...); }
//   }
//   async::StartInline(executor, Run(s));  // runs Run(s) up to its first suspension
//
// co_spawn dispatches to the executor first (a suspension and a resumption
// even when already there), holds two work guards, and posts once more
// before its completion when the task never suspended: an eighth to a sixth
// of the engine's instructions for a small HTTP/2 exchange. StartInline runs
// the coroutine right away and ends it where it returns.
//
// Rules: call it on a thread running `ex`; the task is started without a
// work guard, so what it awaits keeps `ex` running, as every Asio operation
// does; no exception may leave the task (it would leave io_context::run of
// whatever resumed it), hence the try block above; it cannot be cancelled
// from outside but through what it awaits.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>

#include <type_traits>
#include <utility>

namespace tovik::framework::async {

// The coroutine type of a task StartInline runs: Asio's own entry point of a
// thread of coroutines.
using InlineTask =
    boost::asio::awaitable<boost::asio::detail::awaitable_thread_entry_point, boost::asio::any_io_executor>;

namespace detail {
using InlineThread = boost::asio::detail::awaitable_thread<boost::asio::any_io_executor>;
// Asio's thread of coroutines is not a public type; this breaks the build,
// rather than the program, if a Boost release changes it.
static_assert(std::is_constructible_v<InlineThread, InlineTask, const boost::asio::any_io_executor&,
                                      boost::asio::cancellation_slot, boost::asio::cancellation_state>);
}  // namespace detail

inline void StartInline(const boost::asio::any_io_executor& ex, InlineTask task) {
  detail::InlineThread(std::move(task), ex, {}, {}).launch();
}

}  // namespace tovik::framework::async
