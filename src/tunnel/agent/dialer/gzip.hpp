#pragma once

// Streaming gzip decoding of an answer's body for both HTTP clients: the
// compressed bytes come from the client's raw body reads through one pooled
// input buffer (taken when input is needed, given back while idle) and are
// inflated straight into the caller's buffer. Several gzip members in a row
// are one body; a body cut short is an error, never an end.
//
//   detail::GzipReader gz(pool);
//   Result<std::size_t> n = co_await gz.Read(raw, buffer);   // raw: a RawSource
//
// Thread safety: one reader at a time, on the answer's executor.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <memory>

#include "framework/errors/err.hpp"
#include "tunnel/common/pool/buffer_pool.hpp"

namespace tovik::tunnel::agent::dialer::detail {

// Where the compressed bytes come from: at least one byte per read, or an
// error (net/stream's end-of-input at the end).
class RawSource {
 public:
  virtual ~RawSource() = default;
  virtual boost::asio::awaitable<Result<std::size_t>> ReadRaw(boost::asio::mutable_buffer buffer) = 0;
};

class GzipReader {
 public:
  explicit GzipReader(common::pool::BufferPool& pool);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Up to buffer.size() decoded bytes (at least one), end-of-input after
  // the last member, or an error ("gzip: ...", or the source's).
  boost::asio::awaitable<Result<std::size_t>> Read(RawSource& src, boost::asio::mutable_buffer buffer);
  // Compressed bytes wait to be inflated: a read would not need the source.
  bool HasInput() const;
  // Gives the input buffer back while nothing waits in it.
  void ReleaseIdle();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tovik::tunnel::agent::dialer::detail
