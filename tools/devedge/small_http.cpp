/*
 * Serves small HTTP/1 exchanges held whole in memory: a request is read completely, given to the
 * callback and answered before the next is read, so answers keep their order. The loop goes on
 * while the response allows keep-alive, which Reply copies from the request.
 */
#include "tools/devedge/small_http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "net/asio/tuple.hpp"

namespace tovik::devedge {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using tovik::net::kTuple;
constexpr std::uint32_t kLimit = 16 * 1024;

asio::awaitable<void> Serve(Edge& edge, tcp::socket socket, SmallAnswer answer) {
  auto tracked = edge.Track(socket);
  // Outlives each request, since a read may already hold the start of the next one.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser takes a single message, so each request gets a new one.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kLimit);
    parser.body_limit(kLimit);
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, kTuple);
    // A closed connection, a malformed request and one over kLimit all end here without an answer.
    if (ec) co_return;
    const SmallResponse res = co_await answer(parser.get());
    auto [wec, w] = co_await http::async_write(socket, res, kTuple);
    if (wec || !res.keep_alive()) co_return;
  }
}

}  // namespace

Edge::ClientHandler SmallHTTPFront(Edge& edge, SmallAnswer answer) {
  return [&edge, answer = std::move(answer)](tcp::socket socket, std::string) {
    // Copied, not moved, because the handler serves many connections.
    return Serve(edge, std::move(socket), answer);
  };
}

SmallResponse Reply(const SmallRequest& req, http::status status, std::string body, std::string_view content_type) {
  SmallResponse res{status, req.version()};
  res.keep_alive(req.keep_alive());
  res.set(http::field::content_type, content_type);
  res.body() = std::move(body);
  // Comes after the body is set, as Content-Length is computed from it.
  res.prepare_payload();
  return res;
}

}  // namespace tovik::devedge
