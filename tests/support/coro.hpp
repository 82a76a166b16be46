#pragma once

// Runs a coroutine to completion on a fresh io_context in a test, with a cap
// on wall time so that a hang fails the test instead of the whole run.
//
//   int n = test::RunCoro([&]() -> asio::awaitable<int> { co_return 42; });
//
// Exceptions thrown by the coroutine are rethrown to the test.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>

namespace tovik::test {

namespace asio = boost::asio;

// Runs the io_context until `done` or the cap; fails the test on the cap.
void RunUntil(asio::io_context& io, const bool& done, std::chrono::steady_clock::duration cap);

// Completion of a coroutine a test starts beside its main one: its
// exception reaches the test.
inline void Rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

template <class Factory>
auto RunCoro(asio::io_context& io, Factory factory,
             std::chrono::steady_clock::duration cap = std::chrono::seconds(20)) {
  using Awaitable = std::invoke_result_t<Factory>;
  using T = typename Awaitable::value_type;
  bool done = false;
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, factory(), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    RunUntil(io, done, cap);
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> result;
    asio::co_spawn(io, factory(), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) result.emplace(std::move(value));
      done = true;
    });
    RunUntil(io, done, cap);
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

template <class Factory>
auto RunCoro(Factory factory, std::chrono::steady_clock::duration cap = std::chrono::seconds(20)) {
  asio::io_context io;
  return RunCoro(io, std::move(factory), cap);
}

}  // namespace tovik::test
