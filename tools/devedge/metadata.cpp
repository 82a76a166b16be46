#include "tools/devedge/metadata.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace tovik::devedge {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

http::response<http::string_body> Answer(const http::request<http::string_body>& req, const std::string& token) {
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.keep_alive(req.keep_alive());
  if (req.method() != http::verb::get) {
    res.result(http::status::method_not_allowed);
    res.body() = "method not allowed\n";
  } else if (req["Metadata"] != "true") {
    res.result(http::status::bad_request);
    res.body() = "missing header Metadata: true\n";
  } else {
    const auto expires = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + std::chrono::hours(1));
    res.set(http::field::content_type, "application/json");
    res.body() = nlohmann::json{{"access_token", token}, {"expires_at", fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", expires)}}.dump();
  }
  res.prepare_payload();
  return res;
}

asio::awaitable<void> Serve(Edge& edge, tcp::socket socket, std::string token) {
  auto tracked = edge.Track(socket);
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(16 * 1024);
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, kTuple);
    if (ec) co_return;
    const auto res = Answer(parser.get(), token);
    auto [wec, w] = co_await http::async_write(socket, res, kTuple);
    if (wec || !res.keep_alive()) co_return;
  }
}

}  // namespace

Edge::ClientHandler MetadataFront(Edge& edge, std::string token) {
  return [&edge, token = std::move(token)](tcp::socket socket, std::string) { return Serve(edge, std::move(socket), token); };
}

}  // namespace tovik::devedge
