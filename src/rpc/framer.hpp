#pragma once

// Reads and writes whole frames on a connection.
//
//   rpc::Framer framer(conn, 10s);
//   auto frame = co_await framer.Read();          // one reader at a time
//   co_await framer.WriteResponse(id, body, err);  // any number of writers
//
// Each frame is assembled in one buffer and written as a unit; writers wait
// their turn in order, so frames never interleave. A write that fails (or
// times out) closes the connection: a frame cut short is never followed by
// another.
//
// Thread safety: a framer belongs to its connection's executor; every
// operation runs there.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "framework/errors/err.hpp"
#include "rpc/conn.hpp"
#include "rpc/error.hpp"
#include "rpc/frame.hpp"

namespace tovik::rpc {

struct Frame {
  std::uint8_t type = 0;  // a FrameType, or any byte the other side sent
  std::uint64_t id = 0;
  std::string payload;  // a buffer of its own, of exactly the announced size
};

class Framer {
 public:
  // `write_timeout` 0: writes have no deadline.
  explicit Framer(Conn& conn, std::chrono::nanoseconds write_timeout = {});
  Framer(const Framer&) = delete;
  Framer& operator=(const Framer&) = delete;

  // The next frame. Errors: the connection's own (its end of input before a
  // header, "unexpected EOF" inside a frame), "rpc: bad frame magic",
  // "rpc: unsupported protocol version", "rpc: frame exceeds size limit".
  asio::awaitable<Result<Frame>> Read();

  // Errors before anything is written: "rpc: method name too long",
  // "rpc: frame exceeds size limit".
  asio::awaitable<Err> WriteRequest(std::uint64_t id, std::string_view method, std::string_view header_block,
                                    std::string_view body);
  // `err` none: success. A message that alone makes the frame too large is
  // cut to fit; a body above kMaxResponseBody fails.
  asio::awaitable<Err> WriteResponse(std::uint64_t id, std::string_view body, const Error* err);
  asio::awaitable<Err> WriteCancel(std::uint64_t id);

 private:
  class WriteTurn;
  asio::awaitable<bool> TakeTurn();
  void PassTurn();
  // Writes buf_ under the turn: deadline, one write, buffer trimmed, and
  // the connection closed on failure.
  asio::awaitable<Err> WriteBuffered();

  Conn& conn_;
  std::chrono::nanoseconds write_timeout_;
  std::string buf_;  // the frame being written; belongs to the writer whose turn it is
  bool writing_ = false;
  struct Waiter;
  std::deque<std::shared_ptr<Waiter>> waiters_;  // writers in arrival order
};

}  // namespace tovik::rpc
