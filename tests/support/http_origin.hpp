#pragma once

// A local HTTP/1.1 service for proxy tests on 127.0.0.1:0: every request is
// read whole (Beast; header lists up to 1 MiB), recorded, and answered by
// the test's reply function, which writes raw bytes so that any answer can
// be made, well-formed or not.
//
//   test::HTTPOrigin origin(loop.io(), [](const test::OriginRequest& req, test::OriginConn& c)
//                                          -> asio::awaitable<bool> {
//     co_await c.Write(test::Answer(200, "X-A: 1\r\n", "hello"));
//     co_return true;                                   // false: close the connection
//   });
//   origin.Target();   origin.Accepted();   origin.Requests()[0].header.Get("X-Forwarded-Host");
//
// Thread safety: the reply function and the connections run on `io`;
// Target, Accepted and Requests may be called from any thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/headers.hpp"

namespace tovik::test {

struct OriginRequest {
  std::string method;
  std::string target;  // as on the request line
  net::http::Headers header;
  std::string body;              // empty when the origin keeps no bodies
  std::uint64_t body_size = 0;   // bytes of the body
  std::uint64_t body_sum = 0;    // test::Checksum of the body
  bool chunked = false;  // the body came with chunked coding
  int conn = 0;          // 1 for the first accepted connection, ...
};

// The connection a reply writes to.
class OriginConn {
 public:
  explicit OriginConn(boost::asio::ip::tcp::socket& s) : socket_(s) {}
  // Writes all of `raw`; false when the peer is gone.
  boost::asio::awaitable<bool> Write(std::string_view raw);
  // Waits on the connection's executor (for pieces sent apart).
  boost::asio::awaitable<void> Pause(std::chrono::milliseconds d);
  boost::asio::ip::tcp::socket& Socket() { return socket_; }

 private:
  boost::asio::ip::tcp::socket& socket_;
};

using OriginReply = std::function<boost::asio::awaitable<bool>(const OriginRequest&, OriginConn&)>;

// A complete answer: status line, `headers` (each ending in CRLF), a
// Content-Length for `body`, and the body.
std::string Answer(int status, std::string_view headers, std::string_view body);
// gzip of `data` (zlib, one member).
std::string Gzip(std::string_view data);

class HTTPOrigin {
 public:
  // With `keep_bodies` false, request bodies are only counted and summed
  // (for bodies larger than memory should hold).
  HTTPOrigin(boost::asio::io_context& io, OriginReply reply, bool keep_bodies = true);
  ~HTTPOrigin();  // closes the acceptor and every open connection, on the io_context
  std::string Target() const;
  int Accepted() const;
  // Connections that ended (either side closed them).
  int Closed() const;
  std::vector<OriginRequest> Requests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tovik::test
