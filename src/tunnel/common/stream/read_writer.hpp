#pragma once

// The HTTP/2 side of a tunnel session as one byte stream: the request body
// (data from the edge) joined with the response writer (data to the edge).
//
//   auto rw = stream::NewReadWriter(&req.Body(), w);   // reader may be nullptr
//   co_await stream::BidirectionalCopy(pool, rw, local, req.Context());
//
// ReadWriter<R, W> is generic over a reader R (may be missing) and a writer
// W: ReadSome reads the reader (end of input at once without one), WriteSome
// writes the writer, Close closes the reader when it can (never the
// writer), Flush flushes the writer when it can.
//
// The engine's types are adapted here: BodyStream over h2::BodyReader
// (Read, Close, and WaitReadable: wait for bytes without taking them) and
// ResponseStream over h2::ResponseWriter (its Write takes all or fails, so
// WriteSome reports the whole size or the error; TryWriteSome is its
// TryWrite).
//
// Thread safety: on the stream's executor; one reading and one writing task
// at a time.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <optional>
#include <utility>

#include "framework/errors/err.hpp"
#include "net/h2/server.hpp"
#include "net/stream/byte_stream.hpp"

namespace tovik::tunnel::common::stream {

namespace asio = boost::asio;

// An HTTP/2 request body as a reader.
class BodyStream {
 public:
  explicit BodyStream(net::h2::BodyReader& body) : body_(&body) {}
  asio::awaitable<Result<std::size_t>> ReadSome(asio::mutable_buffer buffer) { return body_->Read(buffer); }
  asio::awaitable<::tovik::Err> WaitReadable() { return body_->WaitReadable(); }
  std::optional<Result<std::size_t>> TryReadSome(asio::mutable_buffer buffer) { return body_->TryRead(buffer); }
  ::tovik::Err Close() { return body_->Close(); }

 private:
  net::h2::BodyReader* body_;
};

// An HTTP/2 response writer as a writer.
class ResponseStream {
 public:
  explicit ResponseStream(net::h2::ResponseWriter& w) : w_(&w) {}
  asio::awaitable<Result<std::size_t>> WriteSome(asio::const_buffer data) {
    if (::tovik::Err err = co_await w_->Write(data)) co_return std::unexpected(std::move(err));
    co_return data.size();
  }
  Result<std::size_t> TryWriteSome(asio::const_buffer data) { return w_->TryWrite(data); }
  ::tovik::Err Flush() { return w_->Flush(); }

 private:
  net::h2::ResponseWriter* w_;
};

template <net::stream::ByteReader R, net::stream::ByteWriter W>
class ReadWriter {
 public:
  ReadWriter(std::optional<R> r, W w) : r_(std::move(r)), w_(std::move(w)) {}

  asio::awaitable<Result<std::size_t>> ReadSome(asio::mutable_buffer buffer) {
    if (!r_) co_return std::unexpected(net::stream::EOFError());
    co_return co_await r_->ReadSome(buffer);
  }
  std::optional<Result<std::size_t>> TryReadSome(asio::mutable_buffer buffer)
    requires net::stream::TryReader<R>
  {
    if (!r_) return std::unexpected(net::stream::EOFError());
    return r_->TryReadSome(buffer);
  }
  // Ready at once without a reader (its end of input) or one that cannot
  // tell.
  asio::awaitable<::tovik::Err> WaitReadable() {
    if constexpr (requires(R& r) { r.WaitReadable(); }) {
      if (r_) co_return co_await r_->WaitReadable();
    }
    co_return ::tovik::Err{};
  }
  asio::awaitable<Result<std::size_t>> WriteSome(asio::const_buffer data) { return w_.WriteSome(data); }
  Result<std::size_t> TryWriteSome(asio::const_buffer data)
    requires net::stream::TryWriter<W>
  {
    return w_.TryWriteSome(data);
  }
  ::tovik::Err Close() {
    if constexpr (net::stream::Closable<R>) {
      if (r_) return r_->Close();
    }
    return {};
  }
  ::tovik::Err Flush() {
    if constexpr (net::stream::Flusher<W>) return w_.Flush();
    return {};
  }

 private:
  std::optional<R> r_;
  W w_;
};

using StreamReadWriter = ReadWriter<BodyStream, ResponseStream>;

// The tunnel-stream endpoint of a session: `body` (may be nullptr) and `w`.
inline StreamReadWriter NewReadWriter(net::h2::BodyReader* body, net::h2::ResponseWriter& w) {
  return StreamReadWriter(body != nullptr ? std::optional<BodyStream>(BodyStream(*body)) : std::nullopt,
                          ResponseStream(w));
}

}  // namespace tovik::tunnel::common::stream
