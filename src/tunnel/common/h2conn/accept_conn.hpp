#pragma once

// A served HTTP/2 request as a plain connection: reads take the request
// body (what the edge sends), writes go to the response body and are pushed
// out at once. The status 200 goes out before any data, so that the edge
// can start its side of the protocol.
//
//   auto conn = h2conn::Accept(w, r);
//   if (!conn) return errors::Wrap(conn.error(), "accept rpc stream");
//   rpc::Peer peer(**conn, rpc::Proto(), &router, ex);
//
// Close ends a read or write blocked in another task at once (both stream
// deadlines are set to now) and gives up the request body; only the first
// call acts.
//
// Thread safety: the stream's executor; one reader, writers serialized by
// their caller (the framer), Close at any time.

#include <memory>
#include <string>

#include "framework/errors/err.hpp"
#include "net/h2/client.hpp"
#include "net/h2/server.hpp"
#include "rpc/conn.hpp"

namespace tovik::tunnel::common::h2conn {

namespace asio = boost::asio;

class AcceptConn final : public rpc::Conn {
 public:
  AcceptConn(net::h2::ResponseWriter& w, net::h2::Request& r) : w_(w), r_(r) {}

  asio::awaitable<Result<std::size_t>> ReadSome(asio::mutable_buffer buffer) override;
  asio::awaitable<Result<std::size_t>> WriteSome(asio::const_buffer data) override;
  Err Close() override;
  bool HasWriteDeadline() const override { return true; }
  void SetWriteDeadline(TimePoint deadline) override { (void)w_.SetWriteDeadline(deadline); }
  void SetReadDeadline(TimePoint deadline) { (void)w_.SetReadDeadline(deadline); }

  // "h2conn-accept", and the request's remote address; both of network "h2conn".
  static constexpr std::string_view kNetwork = "h2conn";
  std::string LocalAddr() const { return "h2conn-accept"; }
  std::string RemoteAddr() const { return r_.RemoteAddr(); }

 private:
  net::h2::ResponseWriter& w_;
  net::h2::Request& r_;
  bool closed_ = false;
};

// The opening side of such a stream (the edge's): reads take the response
// body, writes go to the request body.
class OpenedConn final : public rpc::Conn {
 public:
  explicit OpenedConn(net::h2::ClientStream stream) : stream_(std::move(stream)) {}

  asio::awaitable<Result<std::size_t>> ReadSome(asio::mutable_buffer buffer) override { return stream_.Read(buffer); }
  asio::awaitable<Result<std::size_t>> WriteSome(asio::const_buffer data) override;
  // Resets the stream unless it completed.
  Err Close() override {
    stream_.Close();
    return {};
  }
  bool HasWriteDeadline() const override { return true; }
  void SetWriteDeadline(TimePoint deadline) override { (void)stream_.SetWriteDeadline(deadline); }
  net::h2::ClientStream& Stream() { return stream_; }

 private:
  net::h2::ClientStream stream_;
};

// Clears both stream deadlines and sends the 200 now. Errors: "stream has
// no write deadline support", "stream has no read deadline support",
// "flush response headers" (each with its cause).
Result<std::unique_ptr<AcceptConn>> Accept(net::h2::ResponseWriter& w, net::h2::Request& r);

}  // namespace tovik::tunnel::common::h2conn
