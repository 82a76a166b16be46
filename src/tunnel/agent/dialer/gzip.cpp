/*
 * Decodes a gzip body with zlib as a pull loop: Read asks the source for bytes only once zlib has
 * used up its input, inflates into the caller's buffer and returns as soon as something comes out.
 * State carries the zlib stream and a few flags from one call to the next, and these tell a clean
 * end from a cut-off one. The stream points into the pooled buffer, so ReleaseIdle gives that back
 * only when no input is left.
 */
#include "tunnel/agent/dialer/gzip.hpp"

#include <zlib.h>

#include <string>
#include <string_view>

#include "net/stream/byte_stream.hpp"

namespace tovik::tunnel::agent::dialer::detail {

namespace asio = boost::asio;
namespace errors = framework::errors;

namespace {
Err GzipError(std::string_view what) { return errors::Plain("gzip: " + std::string(what)); }
}  // namespace

struct GzipReader::State {
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer; a failed init is
  // kept in ok and reported by Read.
  explicit State(common::pool::BufferPool& p) : pool(p) { ok = inflateInit2(&zs, 16 + MAX_WBITS) == Z_OK; }
  ~State() {
    if (ok) inflateEnd(&zs);
    if (in.size() > 0) pool.ReleaseBuffer(std::move(in));
  }
  common::pool::BufferPool& pool;
  z_stream zs{};
  bool ok = false;
  common::pool::Buffer in;
  bool raw_ended = false;
  bool member_ended = false;
  bool seen_input = false;
};

GzipReader::GzipReader(common::pool::BufferPool& pool) : state_(std::make_unique<State>(pool)) {}
GzipReader::~GzipReader() = default;

bool GzipReader::HasInput() const { return state_->zs.avail_in > 0; }

void GzipReader::ReleaseIdle() {
  if (state_->zs.avail_in == 0 && state_->in.size() > 0) {
    state_->pool.ReleaseBuffer(std::move(state_->in));
    state_->in = {};
  }
}

asio::awaitable<Result<std::size_t>> GzipReader::Read(RawSource& src, asio::mutable_buffer buffer) {
  State& st = *state_;
  if (!st.ok) co_return std::unexpected(GzipError("cannot initialise zlib"));
  z_stream& zs = st.zs;
  for (;;) {
    if (zs.avail_in == 0 && !st.raw_ended) {
      if (st.in.size() == 0) st.in = st.pool.AcquireBuffer();
      zs.next_in = nullptr;
      Result<std::size_t> n = co_await src.ReadRaw(asio::buffer(st.in.data(), st.in.size()));
      if (!n) {
        if (!net::stream::IsEOF(n.error())) co_return std::unexpected(n.error());
        st.raw_ended = true;
      } else {
        // Reset only once more bytes have come, so that an end of input right after a member still
        // finds member_ended set.
        if (st.member_ended) {  // another gzip member follows
          inflateReset(&zs);
          st.member_ended = false;
        }
        zs.next_in = reinterpret_cast<Bytef*>(st.in.data());
        zs.avail_in = static_cast<uInt>(*n);
        st.seen_input = true;
      }
    }
    if (zs.avail_in == 0 && st.raw_ended) {
      if (st.member_ended || !st.seen_input) co_return std::unexpected(net::stream::EOFError());
      co_return std::unexpected(GzipError("unexpected EOF"));
    }
    // Here the next member began in input already buffered; inflateReset leaves next_in and
    // avail_in alone.
    if (st.member_ended) {
      inflateReset(&zs);
      st.member_ended = false;
    }
    zs.next_out = static_cast<Bytef*>(buffer.data());
    zs.avail_out = static_cast<uInt>(buffer.size());
    // A bare 10-byte gzip header yields Z_OK but no output, so the loop goes on instead of
    // returning 0.
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = buffer.size() - zs.avail_out;
    if (rc == Z_STREAM_END) {
      st.member_ended = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      co_return std::unexpected(GzipError(zs.msg != nullptr ? zs.msg : "invalid data"));
    }
    if (produced > 0) co_return produced;
  }
}

}  // namespace tovik::tunnel::agent::dialer::detail
