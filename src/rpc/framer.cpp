/*
 * Moves whole frames between a connection and memory. Read checks the header before it allocates,
 * then fills the payload. The writers test size limits, wait in TakeTurn, append to the shared
 * buf_ and finish in WriteBuffered, which hands the turn on through PassTurn. A writer that got
 * the turn must therefore reach WriteBuffered, or later writers wait forever. The views given to a
 * writer are still read after that wait and must stay valid until the write completes.
 */
#include "rpc/framer.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/endian/conversion.hpp>

#include <algorithm>
#include <array>
#include <cstring>

#include "framework/async/context_await.hpp"

namespace tovik::rpc {
namespace {

namespace errors = framework::errors;

// A buffer that grew past this for one large frame is given back after it.
constexpr std::size_t kKeptBufferCapacity = 64 * 1024;

const Err& ErrBadMagic() {
  static const Err e = errors::Plain("rpc: bad frame magic");
  return e;
}
const Err& ErrVersion() {
  static const Err e = errors::Plain("rpc: unsupported protocol version");
  return e;
}
const Err& ErrTooLarge() {
  static const Err e = errors::Plain("rpc: frame exceeds size limit");
  return e;
}
Err ErrAborted() { return errors::FromCode(asio::error::operation_aborted); }

const Err& ErrMethodTooLong() {
  static const Err e = errors::Plain("rpc: method name too long");
  return e;
}

}  // namespace

struct Framer::Waiter {
  // The timer is not meant to expire; it is only a wait that cancel() ends.
  explicit Waiter(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;
  bool granted = false;
};

Framer::Framer(Conn& conn, std::chrono::nanoseconds write_timeout) : conn_(conn), write_timeout_(write_timeout) {}

asio::awaitable<Result<Frame>> Framer::Read() {
  std::array<unsigned char, kFrameHeaderSize> header;
  Err err = co_await net::stream::ReadFull(conn_, asio::buffer(header));
  if (err) co_return std::unexpected(std::move(err));
  if (std::memcmp(header.data(), "vfrm", 4) != 0) co_return std::unexpected(ErrBadMagic());
  if (header[4] != kVersion) co_return std::unexpected(ErrVersion());
  std::uint32_t length;
  // Header offsets: magic 0, version 4, type 5, ID 6, length 14.
  std::memcpy(&length, header.data() + 14, sizeof length);
  length = boost::endian::big_to_native(length);
  // Tested before allocating, so a header can't demand a buffer of up to 4 GiB; the payload stays
  // unread.
  if (length > kMaxPayload) co_return std::unexpected(ErrTooLarge());

  Frame frame;
  frame.type = header[5];
  std::memcpy(&frame.id, header.data() + 6, sizeof frame.id);
  frame.id = boost::endian::big_to_native(frame.id);
  // (libstdc++ 12 hands the operation the capacity, not the size asked for.)
  frame.payload.resize_and_overwrite(length, [length](char*, std::size_t) { return std::size_t{length}; });
  err = co_await net::stream::ReadFull(conn_, asio::buffer(frame.payload));
  if (err) co_return std::unexpected(std::move(err));
  co_return frame;
}

asio::awaitable<Err> Framer::WriteRequest(std::uint64_t id, std::string_view method, std::string_view header_block,
                                          std::string_view body) {
  if (method.size() > kMaxMethodLength) co_return ErrMethodTooLong();
  if (method.size() + header_block.size() + body.size() + 4 > kMaxPayload) co_return ErrTooLarge();
  if (!co_await TakeTurn()) co_return ErrAborted();
  AppendRequestFrame(buf_, id, method, header_block, body);
  Err write_err = co_await WriteBuffered();
  co_return write_err;
}

asio::awaitable<Err> Framer::WriteResponse(std::uint64_t id, std::string_view body, const Error* err) {
  const Code code = err ? err->GetCode() : Code::kOK;
  std::string_view message = err ? std::string_view(err->GetMessage()) : std::string_view();
  if (message.size() + body.size() + 8 > kMaxPayload) {
    // Must come before the cut: the sizes are unsigned, so the subtraction would wrap for a larger
    // body. With a body 10 bytes below the limit, 10 message bytes remain.
    if (body.size() > kMaxResponseBody) co_return ErrTooLarge();
    message = message.substr(0, kMaxResponseBody - body.size());
  }
  if (!co_await TakeTurn()) co_return ErrAborted();
  AppendResponseFrame(buf_, id, code, message, body);
  Err write_err = co_await WriteBuffered();
  co_return write_err;
}

asio::awaitable<Err> Framer::WriteCancel(std::uint64_t id) {
  if (!co_await TakeTurn()) co_return ErrAborted();
  AppendCancelFrame(buf_, id);
  Err write_err = co_await WriteBuffered();
  co_return write_err;
}

asio::awaitable<bool> Framer::TakeTurn() {
  if (!writing_) {
    writing_ = true;
    co_return true;
  }
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  waiters_.push_back(waiter);
  (void)co_await waiter->wake.async_wait(framework::async::kUseTuple);
  // A grant counts even if the wait was cancelled too: PassTurn has already taken this waiter off
  // the line, and returning false would leave writing_ set with no owner.
  if (waiter->granted) co_return true;
  // Cancelled while waiting: leave the line.
  std::erase(waiters_, waiter);
  co_return false;
}

void Framer::PassTurn() {
  if (waiters_.empty()) {
    writing_ = false;
    return;
  }
  // writing_ stays true during the hand-over, so a writer that arrives before the waiter resumes
  // queues up instead of taking the turn.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  // Set before the wake-up, because the waiter tells a grant from a cancellation by this flag
  // alone.
  next->granted = true;
  next->wake.cancel();
}

asio::awaitable<Err> Framer::WriteBuffered() {
  const bool timed = write_timeout_.count() > 0 && conn_.HasWriteDeadline();
  if (timed) conn_.SetWriteDeadline(std::chrono::steady_clock::now() + write_timeout_);
  Err err = co_await net::stream::WriteAll(conn_, asio::buffer(buf_));
  if (timed) conn_.SetWriteDeadline(Conn::TimePoint::max());
  // Emptied before PassTurn, since the next writer appends to the same buffer.
  buf_.clear();
  if (buf_.capacity() > kKeptBufferCapacity) std::string().swap(buf_);
  // Closed before the turn passes, so the next writer doesn't send after a partial frame.
  if (err) (void)conn_.Close();
  PassTurn();
  co_return err;
}

}  // namespace tovik::rpc
