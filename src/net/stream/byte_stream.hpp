#pragma once

// Byte streams: the one shape every relay endpoint takes, whatever carries
// the bytes (a TCP or TLS socket, an HTTP/2 stream's request body and
// response writer, a test pipe).
//
//   template <stream::ByteReader Src, stream::ByteWriter Dst>
//   asio::awaitable<Err> Pump(Src& src, Dst& dst, std::span<char> buf) {
//     for (;;) {
//       auto n = co_await src.ReadSome(asio::buffer(buf));
//       if (!n) co_return stream::IsEOF(n.error()) ? Err{} : n.error();
//       TOVIK_CO_RETURN_IF_ERROR(co_await stream::WriteAll(dst, asio::buffer(buf.data(), *n)));
//       if constexpr (stream::Flusher<Dst>) TOVIK_CO_RETURN_IF_ERROR(dst.Flush());
//     }
//   }
//
// The roles, each a set of members detected with `requires`:
//   ByteReader   co_await ReadSome(mutable_buffer) -> Result<size_t>: at
//                least one byte (for a non-empty buffer) or an error; the
//                end of the input is an error for which IsEOF holds.
//   ByteWriter   co_await WriteSome(const_buffer) -> Result<size_t>: at least
//                one byte taken (for a non-empty buffer) or an error; may
//                take fewer than offered (WriteAll loops).
//   Flusher      Flush() -> Err: push buffered output to the peer now.
//   CloseWriter  CloseWrite() -> Err: no more output (the peer reads its end
//                of input) while input still arrives: TCP's shutdown(send),
//                the end of an HTTP/2 response body.
//   Closable     Close() -> Err: both directions end; a read waiting in
//                another task ends.
//   TryReader    TryReadSome(mutable_buffer) -> optional<Result<size_t>>:
//                what ReadSome would give when that needs no wait (bytes
//                already there, the end of input, an error); nullopt when
//                it would wait, having taken nothing.
//   TryWriter    TryWriteSome(const_buffer) -> Result<size_t>: the bytes
//                taken without waiting, 0 when WriteSome would have to
//                wait, or an error.
// Data operations suspend; the control operations (Flush, CloseWrite,
// Close) and the two Try operations never wait: they start what is needed
// and return. A relay tries first and suspends only when it must, which
// spares a chunk that is already there a suspension and its coroutine
// frame on each side.
//
// Thread safety: a stream belongs to its executor. One read and one write
// may be outstanding at once (in two tasks), and Close or CloseWrite may be
// called while they are.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include <concepts>
#include <cstddef>
#include <optional>

#include "framework/errors/err.hpp"

namespace tovik::net::stream {

namespace asio = boost::asio;

template <class S>
concept ByteReader = requires(S& s, asio::mutable_buffer b) {
  { s.ReadSome(b) } -> std::same_as<asio::awaitable<Result<std::size_t>>>;
};

template <class S>
concept ByteWriter = requires(S& s, asio::const_buffer b) {
  { s.WriteSome(b) } -> std::same_as<asio::awaitable<Result<std::size_t>>>;
};

template <class S>
concept ByteStream = ByteReader<S> && ByteWriter<S>;

template <class S>
concept TryReader = requires(S& s, asio::mutable_buffer b) {
  { s.TryReadSome(b) } -> std::same_as<std::optional<Result<std::size_t>>>;
};

template <class S>
concept TryWriter = requires(S& s, asio::const_buffer b) {
  { s.TryWriteSome(b) } -> std::same_as<Result<std::size_t>>;
};

template <class S>
concept Flusher = requires(S& s) {
  { s.Flush() } -> std::same_as<Err>;
};

template <class S>
concept CloseWriter = requires(S& s) {
  { s.CloseWrite() } -> std::same_as<Err>;
};

template <class S>
concept Closable = requires(S& s) {
  { s.Close() } -> std::same_as<Err>;
};

// The end of the input: the system end-of-file code (asio::error::eof),
// wrapped or not.
inline bool IsEOF(const Err& err) { return framework::errors::IsCode(err, asio::error::eof); }
// The error a reader returns at the end of its input: made once, as every
// body that is read to its end returns it.
inline Err EOFError() {
  static const Err err = framework::errors::FromCode(asio::error::eof);
  return err;
}

// The error of an input that ends inside a unit of known length (a frame
// header, a payload). One node, so that callers may test for it with Is.
inline Err UnexpectedEOFError() {
  static const Err err = framework::errors::Plain("unexpected EOF");
  return err;
}

// Fills all of `buffer`, ReadSome after ReadSome. An input that ends before
// the first byte gives the reader's end-of-input error unchanged; one that
// ends later gives UnexpectedEOFError().
template <ByteReader R>
asio::awaitable<Err> ReadFull(R& r, asio::mutable_buffer buffer) {
  bool started = false;
  while (buffer.size() > 0) {
    Result<std::size_t> n = co_await r.ReadSome(buffer);
    if (!n) co_return (started && IsEOF(n.error())) ? UnexpectedEOFError() : n.error();
    started = true;
    buffer += *n;
  }
  co_return Err{};
}

// Writes all of `data`, WriteSome after WriteSome.
template <ByteWriter W>
asio::awaitable<Err> WriteAll(W& w, asio::const_buffer data) {
  while (data.size() > 0) {
    Result<std::size_t> n = co_await w.WriteSome(data);
    if (!n) co_return n.error();
    data += *n;
  }
  co_return Err{};
}

}  // namespace tovik::net::stream
