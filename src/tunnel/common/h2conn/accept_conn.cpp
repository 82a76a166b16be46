/*
 * Adapts HTTP/2 streams to the byte connection that the RPC layer reads and writes. Accept
 * prepares a served stream and sends its status, after which reads and writes pass straight to the
 * request and response bodies.
 */
#include "tunnel/common/h2conn/accept_conn.hpp"

#include "framework/errors/error.hpp"

namespace tovik::tunnel::common::h2conn {

namespace errors = framework::errors;
namespace h2 = net::h2;

asio::awaitable<Result<std::size_t>> AcceptConn::ReadSome(asio::mutable_buffer buffer) {
  return r_.Body().Read(buffer);
}

asio::awaitable<Result<std::size_t>> AcceptConn::WriteSome(asio::const_buffer data) {
  if (Err err = co_await w_.Write(data)) co_return std::unexpected(std::move(err));
  // Without the flush a small frame could stay buffered while the peer waits for it.
  if (Err err = w_.Flush()) co_return std::unexpected(std::move(err));
  co_return data.size();
}

Err AcceptConn::Close() {
  if (closed_) return {};
  closed_ = true;
  const auto now = h2::Clock::now();
  (void)w_.SetReadDeadline(now);
  (void)w_.SetWriteDeadline(now);
  (void)r_.Body().Close();
  return {};
}

asio::awaitable<Result<std::size_t>> OpenedConn::WriteSome(asio::const_buffer data) {
  if (Err err = co_await stream_.Write(data)) co_return std::unexpected(std::move(err));
  co_return data.size();
}

Result<std::unique_ptr<AcceptConn>> Accept(h2::ResponseWriter& w, h2::Request& r) {
  // Both deadlines are cleared before the header is sent, so a failure here is returned before the
  // response has started.
  if (Err err = w.SetWriteDeadline(h2::Deadline{})) {
    return std::unexpected(errors::Wrap(err, "stream has no write deadline support"));
  }
  if (Err err = w.SetReadDeadline(h2::Deadline{})) {
    return std::unexpected(errors::Wrap(err, "stream has no read deadline support"));
  }
  w.WriteHeader(200);
  if (Err err = w.Flush()) return std::unexpected(errors::Wrap(err, "flush response headers"));
  return std::make_unique<AcceptConn>(w, r);
}

}  // namespace tovik::tunnel::common::h2conn
