#include "tools/devedge/http_front.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <limits>

#include "framework/async/runtime.hpp"
#include "framework/errors/error.hpp"
#include "framework/logging/logging.hpp"
#include "net/http/headers.hpp"
#include "tunnel/common/protocol/protocol.hpp"

namespace tovik::devedge {
namespace {

namespace beast = boost::beast;
namespace errors = framework::errors;
namespace h2 = net::h2;
namespace http = beast::http;
namespace logging = framework::logging;
namespace protocol = tunnel::common::protocol;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// Whether a header of one side stays off the other: hop-by-hop, listed in
// Connection, or the edge's own.
bool Dropped(std::string_view name, const net::http::Headers& all) {
  if (net::http::IsHopByHopHeader(name) || protocol::IsInternalHeader(name)) return true;
  const std::string canonical = net::http::CanonicalHeaderKey(name);
  for (const std::string& value : all.Values("Connection")) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view token = rest.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (!token.empty() && net::http::CanonicalHeaderKey(token) == canonical) return true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return false;
}

asio::awaitable<void> WriteSimple(tcp::socket& socket, unsigned version, http::status status, std::string_view text,
                                  bool keep_alive) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(text) + "\n";
  res.keep_alive(keep_alive);
  res.prepare_payload();
  co_await http::async_write(socket, res, kTuple);
}

// Client -> agent: the request body, then the end of the stream. Marks
// `complete` when the whole body was read from the client.
asio::awaitable<void> Upload(tcp::socket& socket, beast::flat_buffer& buffer,
                             http::request_parser<http::buffer_body>& parser, h2::ClientStream& stream,
                             asio::mutable_buffer chunk, bool& complete) {
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, kTuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      stream.Close();
      co_return;
    }
    const std::size_t got = chunk.size() - parser.get().body().size;
    if (got > 0 && co_await stream.Write(asio::buffer(chunk.data(), got))) co_return;
  }
  complete = true;
  stream.CloseSend();
}

// Agent -> client: the answer's head and body. False when the connection
// cannot go on (a write failed or the body was cut short).
asio::awaitable<bool> Download(tcp::socket& socket, h2::ClientStream& stream, unsigned version, bool head_request,
                               bool& keep_alive, asio::mutable_buffer chunk) {
  const int status = stream.Status();
  http::response<http::buffer_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(status));
  const net::http::Headers& header = stream.Header();
  for (const auto& [name, values] : header) {
    if (Dropped(name, header)) continue;
    for (const std::string& value : values) res.insert(name, value);
  }
  const bool bodiless = head_request || status / 100 == 1 || status == 204 || status == 304;
  if (!header.Has("Content-Length") && !bodiless) {
    if (version >= 11) {
      res.chunked(true);
    } else {
      keep_alive = false;  // an HTTP/1.0 body without a length ends with the connection
    }
  }
  res.keep_alive(keep_alive);
  http::response_serializer<http::buffer_body> sr{res};
  res.body().data = nullptr;
  res.body().more = true;
  {
    auto [ec, n] = co_await http::async_write_header(socket, sr, kTuple);
    if (ec) co_return false;
  }
  for (;;) {
    auto n = co_await stream.Read(chunk);
    if (!n && !errors::Is(n.error(), h2::ErrEOF())) co_return false;
    res.body().data = n ? chunk.data() : nullptr;
    res.body().size = n ? *n : 0;
    res.body().more = n.has_value();
    auto [ec, written] = co_await http::async_write(socket, sr, kTuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return false;
    if (!n) co_return true;
  }
}

asio::awaitable<void> ServeClient(Edge& edge, tcp::socket socket, std::string service) {
  auto tracked = edge.Track(socket);
  beast::flat_buffer buffer;
  // Two fixed buffers for the whole connection, one per direction.
  auto buffers = std::make_unique<char[]>(2 * kChunk);
  const asio::mutable_buffer up(buffers.get(), kChunk), down(buffers.get() + kChunk, kChunk);
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, kTuple);
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      co_return;
    }
    if (ec) {
      const bool too_big = ec == http::error::header_limit;
      co_await WriteSimple(socket, 11, too_big ? http::status::request_header_fields_too_large : http::status::bad_request,
                           too_big ? "request header too large" : "bad request", false);
      co_return;
    }
    const auto& req = parser.get();
    const unsigned version = req.version();
    bool keep_alive = req.keep_alive();
    const bool head_request = req.method() == http::verb::head;

    EdgeConnPtr conn = edge.NextConn();
    if (!conn) {
      logging::Warn({}, "stream refused: no agent connected", logging::String("service", service));
      co_await WriteSimple(socket, version, http::status::bad_gateway, "no agent connected", false);
      co_return;
    }
    net::http::Headers in;
    for (const auto& field : req) in.Add(field.name_string(), field.value());
    boost::system::error_code ignored;
    std::string authority(req[http::field::host]);
    if (authority.empty()) {
      const auto local = socket.local_endpoint(ignored);
      authority = local.address().to_string() + ":" + std::to_string(local.port());
    }
    h2::RequestHead head{std::string(req.method_string()), "http", authority, std::string(req.target()), {}};
    for (const auto& [name, values] : in) {
      if (Dropped(name, in) || name == "Host" || name == "Expect") continue;
      for (const std::string& value : values) head.header.Add(name, value);
    }
    head.header.Set(protocol::kHeaderStreamType, protocol::kStreamTypeHTTP);
    head.header.Set(protocol::kHeaderService, service);
    head.header.Set(protocol::kHeaderClientProtocol, protocol::kClientProtocolHTTP1);
    const bool no_body = parser.is_done();
    const bool expects_continue = !no_body && beast::iequals(req[http::field::expect], "100-continue");

    auto opened = conn->OpenStream(head, no_body);
    if (!opened) {
      co_await WriteSimple(socket, version, http::status::bad_gateway, "agent connection unavailable", false);
      co_return;
    }
    h2::ClientStream stream = std::move(*opened);
    if (expects_continue) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, w] = co_await asio::async_write(socket, asio::buffer(kContinue), kTuple);
      if (wec) co_return;
    }
    bool upload_complete = no_body;
    framework::async::LocalTaskGroup upload;
    if (!no_body) upload.Spawn(edge.GetExecutor(), Upload(socket, buffer, parser, stream, up, upload_complete));

    bool ok = false;
    if (Err err = co_await stream.ReadResponse()) {
      logging::Warn({}, "agent gave no answer", logging::String("service", service), logging::ErrAttr(err));
      stream.Close();
      if (upload_complete) co_await WriteSimple(socket, version, http::status::bad_gateway, "agent gave no answer", false);
    } else {
      if (const std::string& origin = stream.Header().Get(protocol::kHeaderOriginError); !origin.empty()) {
        logging::Warn({}, "stream refused by the agent", logging::String("service", service),
                      logging::Int("status", stream.Status()), logging::String("origin_error", origin));
      }
      ok = co_await Download(socket, stream, version, head_request, keep_alive, down);
    }
    if (!upload_complete) {
      // The answer came before the whole request: the rest is not read.
      keep_alive = false;
      socket.close(ignored);
    }
    co_await upload.Wait();
    if (!ok) {
      socket.close(ignored);  // a body cut short: the client sees the end
      co_return;
    }
    if (!keep_alive || !upload_complete) {
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

}  // namespace

Edge::ClientHandler HTTPFront(Edge& edge) {
  return [&edge](tcp::socket socket, std::string service) { return ServeClient(edge, std::move(socket), std::move(service)); };
}

}  // namespace tovik::devedge
