#pragma once

// Relaying bytes: one direction (Copy) and both directions of a tunnel
// session (BidirectionalCopy), always through buffers of the agent's pool.
//
//   auto r = co_await stream::Copy(pool, src, dst, stream::WithFlush(), stream::WithCloseSrc());
//   if (r.Err) ...;                                  // r.N bytes reached dst
//
//   auto rw = stream::NewReadWriter(&req.Body(), w);  // the HTTP/2 stream as one endpoint
//   net::stream::TcpStream local(socket);
//   auto [a, b] = co_await stream::BidirectionalCopy(pool, rw, local, req.Context());
//   // a: local -> edge, b: edge -> local
//
// Endpoints are the byte-stream roles of net/stream/byte_stream.hpp; the
// optional ones (Flush, CloseWrite, Close) are detected at compile time.
//
// Idle sessions hold no buffer. When the source can say that bytes are
// ready without taking them (a TCP socket: a wait for readability; an
// HTTP/2 request body: BodyReader::WaitReadable), Copy waits for that
// first, then takes a pooled buffer, reads, writes the bytes out and gives
// the buffer back before waiting again. A source that cannot tell keeps one
// buffer for the whole copy. Either way every byte passes through a pooled
// buffer and no chunk allocates.
//
// Half-close: the direction towards the second endpoint, once its source
// ends, half-closes the second endpoint (CloseWrite, or Close when it has
// none); the direction towards the first endpoint closes the first
// endpoint once its source ends, which ends the other direction's read.
//
// Thread safety: a copy runs on the caller's executor; both directions of
// BidirectionalCopy run there as two tasks. The pool is shared.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/this_coro.hpp>

#include <concepts>
#include <cstdint>
#include <optional>
#include <utility>

#include "framework/async/context_await.hpp"
#include "framework/async/runtime.hpp"
#include "framework/context/context.hpp"
#include "framework/errors/err.hpp"
#include "net/stream/byte_stream.hpp"
#include "net/stream/socket_stream.hpp"
#include "tunnel/common/pool/buffer_pool.hpp"

namespace tovik::tunnel::common::stream {

namespace asio = boost::asio;
namespace bs = net::stream;

// The outcome of one copy direction: bytes written to the destination, and
// the error that ended the copy (none when the source simply ended).
struct CopyResult {
  std::int64_t N = 0;
  ::tovik::Err Err;
};

// The flags of one copy, all off by default.
struct CopyOptions {
  bool flush = false;      // flush a flushable destination after every write
  bool drain = false;      // afterwards, read the source to its end, discarding
  bool close_src = false;  // afterwards, close a closable source
};
using CopyOption = void (*)(CopyOptions&);

CopyOption WithFlush();
CopyOption WithDrain();
CopyOption WithCloseSrc();

// The error of a write that took fewer bytes than offered without an error.
const ::tovik::Err& ErrShortWrite();

// A source that can wait until a read would not suspend, without taking any
// bytes: co_await WaitReadable() -> Err (an error ends the copy with it).
template <class S>
concept ReadinessWaiter = requires(S& s) {
  { s.WaitReadable() } -> std::same_as<asio::awaitable<::tovik::Err>>;
};

namespace detail {

// Readiness of a source: its own WaitReadable, or the socket's for a TCP
// stream view.
template <class S>
inline constexpr bool kCanWaitReadable = ReadinessWaiter<S> || std::same_as<S, bs::TcpStream>;

asio::awaitable<::tovik::Err> WaitSocketReadable(bs::TcpStream& s);

template <class S>
asio::awaitable<::tovik::Err> WaitReadable(S& s) {
  if constexpr (std::same_as<S, bs::TcpStream>) {
    return WaitSocketReadable(s);
  } else {
    return s.WaitReadable();
  }
}

// Gives the buffer back to the pool whatever way the copy ends.
class Lease {
 public:
  explicit Lease(pool::BufferPool& p) : pool_(p), buffer_(p.AcquireBuffer()) {}
  ~Lease() { pool_.ReleaseBuffer(std::move(buffer_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  asio::mutable_buffer Buffer() const { return asio::buffer(buffer_.data(), buffer_.size()); }

 private:
  pool::BufferPool& pool_;
  pool::Buffer buffer_;
};

// Writes `data` fully to dst, counting into `n`, then flushes when asked.
template <bs::ByteWriter Dst>
asio::awaitable<::tovik::Err> WriteChunk(Dst& dst, asio::const_buffer data, bool flush, std::int64_t& n) {
  while (data.size() > 0) {
    Result<std::size_t> w = co_await dst.WriteSome(data);
    if (!w) co_return w.error();
    if (*w == 0) co_return ErrShortWrite();
    n += static_cast<std::int64_t>(*w);
    data += *w;
  }
  if constexpr (bs::Flusher<Dst>) {
    if (flush) (void)dst.Flush();  // a failed flush shows in the next write
  }
  co_return ::tovik::Err{};
}

// Gives `data` to a destination that takes bytes without waiting, as far as
// it takes them, counting into `n`; `data` keeps what is left.
template <bs::ByteWriter Dst>
::tovik::Err WriteAtOnce(Dst& dst, asio::const_buffer& data, std::int64_t& n) {
  if constexpr (bs::TryWriter<Dst>) {
    while (data.size() > 0) {
      Result<std::size_t> w = dst.TryWriteSome(data);
      if (!w) return w.error();
      if (*w == 0) break;
      n += static_cast<std::int64_t>(*w);
      data += *w;
    }
  }
  return {};
}

template <bs::ByteReader Src, bs::ByteWriter Dst>
asio::awaitable<CopyResult> CopyWith(pool::BufferPool& pool, Src& src, Dst& dst, CopyOptions opts) {
  CopyResult result;
  // A source that can say when bytes are ready gets one buffer per chunk,
  // taken once they are, so that an idle copy holds none; any other keeps
  // one buffer for the whole copy. Bytes that are there already are taken
  // and passed on without a suspension where both ends can (a body that
  // came with its head, a burst): first of all, and again into the buffer
  // of the last chunk before it goes back.
  std::optional<Lease> lease;
  for (;;) {
    std::optional<Result<std::size_t>> r;
    if constexpr (bs::TryReader<Src>) {
      if (!lease) lease.emplace(pool);
      r = src.TryReadSome(lease->Buffer());
    }
    if (!r) {
      if constexpr (kCanWaitReadable<Src>) {
        lease.reset();
        if (::tovik::Err err = co_await WaitReadable(src)) {
          result.Err = std::move(err);
          break;
        }
      }
      if (!lease) lease.emplace(pool);
      if constexpr (bs::TryReader<Src>) r = src.TryReadSome(lease->Buffer());
      if (!r) r = co_await src.ReadSome(lease->Buffer());
    }
    if (!*r) {
      if (!bs::IsEOF(r->error())) result.Err = r->error();
      break;
    }
    asio::const_buffer data = asio::buffer(lease->Buffer().data(), **r);
    if (::tovik::Err err = WriteAtOnce(dst, data, result.N)) {
      result.Err = std::move(err);
      break;
    }
    if (data.size() > 0) {
      if (::tovik::Err err = co_await WriteChunk(dst, data, opts.flush, result.N)) {
        result.Err = std::move(err);
        break;
      }
    } else if constexpr (bs::Flusher<Dst>) {
      if (opts.flush) (void)dst.Flush();  // a failed flush shows in the next write
    }
    if constexpr (kCanWaitReadable<Src> && !bs::TryReader<Src>) lease.reset();
  }
  if (opts.drain) {
    if (!lease) lease.emplace(pool);
    for (;;) {
      std::optional<Result<std::size_t>> r;
      if constexpr (bs::TryReader<Src>) r = src.TryReadSome(lease->Buffer());
      if (!r) r = co_await src.ReadSome(lease->Buffer());
      if (!*r) break;
    }
  }
  if constexpr (bs::Closable<Src>) {
    if (opts.close_src) (void)src.Close();
  }
  co_return result;
}

// Direction A: second -> first, then first is closed.
template <class First, class Second>
asio::awaitable<void> TowardsFirst(pool::BufferPool& pool, First& first, Second& second, CopyResult& out) {
  out = co_await CopyWith(pool, second, first, CopyOptions{.flush = true});
  (void)first.Close();
}

// Direction B: first -> second, then second is half-closed (or closed).
template <class First, class Second>
asio::awaitable<void> TowardsSecond(pool::BufferPool& pool, First& first, Second& second, CopyResult& out) {
  out = co_await CopyWith(pool, first, second, CopyOptions{.flush = true});
  if constexpr (bs::CloseWriter<Second>) {
    (void)second.CloseWrite();
  } else if constexpr (bs::Closable<Second>) {
    (void)second.Close();
  }
}

}  // namespace detail

// Copies src to dst until src ends or a read or write fails, through one
// pooled buffer at a time; then drains and closes the source as the options
// say (applied in order).
template <bs::ByteReader Src, bs::ByteWriter Dst, std::convertible_to<CopyOption>... Options>
asio::awaitable<CopyResult> Copy(pool::BufferPool& pool, Src& src, Dst& dst, Options... options) {
  CopyOptions opts;
  (static_cast<CopyOption>(options)(opts), ...);
  return detail::CopyWith(pool, src, dst, opts);
}

// Both directions at once, as two tasks on the caller's executor; returns
// once both have ended: {second -> first, first -> second}. When `ctx` ends
// first (the stream was reset, the connection went away), both tasks are
// cancelled: what they wait in ends with operation_aborted.
template <class First, class Second>
  requires bs::ByteStream<First> && bs::Closable<First> && bs::ByteStream<Second>
asio::awaitable<std::pair<CopyResult, CopyResult>> BidirectionalCopy(pool::BufferPool& pool, First& first,
                                                                     Second& second,
                                                                     framework::context::Context ctx = {}) {
  auto ex = co_await asio::this_coro::executor;
  std::pair<CopyResult, CopyResult> results;
  framework::async::LocalTaskGroup group(ctx);
  group.Spawn(ex, detail::TowardsFirst(pool, first, second, results.first));
  group.Spawn(ex, detail::TowardsSecond(pool, first, second, results.second));
  {
    auto ended = ctx.OnDone(ex, [&group] { group.Cancel(); });
    co_await group.Wait();
  }
  co_return results;
}

// Whether err marks an ordinary end of a connection rather than a fault:
// end of input (also a truncated TLS stream), a cancelled context, an
// operation on a closed or aborted connection, a reset, a broken pipe, or
// one of the HTTP/2 engine's stream-end errors ("response body closed",
// "body closed by handler", "stream closed", "client disconnected",
// "client connection lost"), wrapped or not.
bool IsExpectedCloseError(const ::tovik::Err& err);

}  // namespace tovik::tunnel::common::stream
