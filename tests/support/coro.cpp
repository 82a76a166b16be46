/*
 * Runs handlers one at a time, waiting at most 50 ms for each, so the flag and the deadline are
 * checked even when nothing happens.
 */
#include "tests/support/coro.hpp"

#include <gtest/gtest.h>

namespace tovik::test {

void RunUntil(asio::io_context& io, const bool& done, std::chrono::steady_clock::duration cap) {
  const auto deadline = std::chrono::steady_clock::now() + cap;
  io.restart();
  while (!done && std::chrono::steady_clock::now() < deadline) {
    // Zero may just mean a quiet 50 ms; only a context that ran out of work needs restarting.
    if (io.run_one_for(std::chrono::milliseconds(50)) == 0 && io.stopped()) io.restart();
  }
  if (!done) {
    ADD_FAILURE() << "coroutine did not finish within the cap";
    throw std::runtime_error("coroutine did not finish within the cap");
  }
}

}  // namespace tovik::test
