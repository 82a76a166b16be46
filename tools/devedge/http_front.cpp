#include "tools/devedge/http_front.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "framework/async/runtime.hpp"
#include "framework/errors/error.hpp"
#include "framework/logging/logging.hpp"
#include "framework/context/context.hpp"
#include "net/asio/tuple.hpp"
#include "net/h2/server.hpp"
#include "net/h2/socket_transport.hpp"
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

using tovik::net::kTuple;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// What an HTTP/2 client with prior knowledge sends first.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The headers of one side that stay off the other: hop-by-hop, listed in
// Connection, or the edge's own.
class Dropped {
 public:
  explicit Dropped(const net::http::Headers& all) : listed_(net::http::ConnectionHeaderTokens(all)) {}
  bool operator()(const std::string& name) const {
    return net::http::IsHopByHopHeader(name) || protocol::IsInternalHeader(name) || listed_.contains(name);
  }

 private:
  std::set<std::string> listed_;
};

void LogNoAgent(const std::string& service) {
  logging::Warn({}, "stream refused: no agent connected", logging::String("service", service));
}

// The agent answered for the origin with an error of its own.
void LogRefusal(const std::string& service, const h2::ClientStream& stream) {
  if (const std::string& origin = stream.Header().Get(protocol::kHeaderOriginError); !origin.empty()) {
    logging::Warn({}, "stream refused by the agent", logging::String("service", service),
                  logging::Int("status", stream.Status()), logging::String("origin_error", origin));
  }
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

// Once the whole request is read and its answer has taken kWatchAfter: a
// client that closes its connection while its answer is awaited or
// streamed resets the stream, so that the agent gives up its exchange with
// the service, not only when the edge next writes. Bytes the client sends
// meanwhile (a pipelined request) are left for the next read, and the watch
// ends. Marks `gone` when the client went. (Watching every request from its
// start would cost a system call each: a readiness wait is an epoll_ctl in
// Asio.)
constexpr auto kWatchAfter = std::chrono::milliseconds(200);
asio::awaitable<void> WatchClient(tcp::socket& socket, h2::ClientStream& stream, bool& gone) {
  asio::steady_timer grace(socket.get_executor(), kWatchAfter);
  if (auto [ec] = co_await grace.async_wait(kTuple); ec) co_return;
  for (;;) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    char byte;
    const ssize_t n = ec ? -1 : ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) co_return;
    if (n < 0 && !ec && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    gone = true;
    stream.Close();
    co_return;
  }
}

// Client -> agent: the request body, then the end of the stream (already
// sent with the head when there is no body) and the watch for the client's
// end. Marks `complete` when the whole body was read from the client.
asio::awaitable<void> Upload(tcp::socket& socket, beast::flat_buffer& buffer,
                             http::request_parser<http::buffer_body>& parser, h2::ClientStream& stream,
                             asio::mutable_buffer chunk, bool& complete, bool& gone) {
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
  co_await WatchClient(socket, stream, gone);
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
  const Dropped dropped(header);
  for (const auto& e : header) {
    if (dropped(e.name)) continue;
    for (const std::string& value : e.values) res.insert(e.name, value);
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
  // The head leaves with the body bytes (or the end) already here, in one
  // write; alone when the body must be waited for, so that a streamed
  // answer shows its head at once, or when the stream failed.
  std::optional<Result<std::size_t>> first = stream.TryRead(chunk);
  if (!first || (!*first && !errors::Is(first->error(), h2::ErrEOF()))) {
    first.reset();
    res.body().data = nullptr;
    res.body().more = true;
    auto [ec, n] = co_await http::async_write_header(socket, sr, kTuple);
    if (ec) co_return false;
  }
  for (;;) {
    // (No co_await inside a conditional expression: GCC 12 miscompiles it.)
    Result<std::size_t> n = std::size_t{0};
    if (first) {
      n = std::move(*first);
      first.reset();
    } else {
      n = co_await stream.Read(chunk);
    }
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

// HTTP/1.1 requests on one client connection until it ends; `buffer`
// holds what was read of it already.
asio::awaitable<void> ServeHTTP1(Edge& edge, tcp::socket& socket, beast::flat_buffer& buffer, const std::string& service) {
  auto tracked = edge.Track(socket);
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
      LogNoAgent(service);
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
    h2::RequestHead head = HTTPStreamHead(std::string(req.method_string()), std::move(authority),
                                          std::string(req.target()), in, service, protocol::kClientProtocolHTTP1);
    if (net::http::ConnectionHeaderTokens(in).contains("Upgrade") && beast::iequals(in.Get("Upgrade"), "websocket")) {
      // The connection becomes the WebSocket's; what the client sent after
      // its request head goes first.
      const auto rest = buffer.data();
      std::string early(static_cast<const char*>(rest.data()), rest.size());
      buffer.consume(buffer.size());
      co_await edge.CarryWebSocket(socket, *conn, service, std::move(head), std::move(early));
      co_return;
    }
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
    bool client_gone = false;
    // The client's side of the exchange: its body (if any), then the watch for its end.
    framework::async::LocalTaskGroup client;
    client.Spawn(edge.GetExecutor(), Upload(socket, buffer, parser, stream, up, upload_complete, client_gone));

    bool ok = false;
    if (Err err = co_await stream.ReadResponse()) {
      if (!client_gone) {
        logging::Warn({}, "agent gave no answer", logging::String("service", service), logging::ErrAttr(err));
      }
      stream.Close();
      if (upload_complete && !client_gone) {
        co_await WriteSimple(socket, version, http::status::bad_gateway, "agent gave no answer", false);
      }
    } else {
      LogRefusal(service, stream);
      ok = co_await Download(socket, stream, version, head_request, keep_alive, down);
    }
    if (!upload_complete) {
      // The answer came before the whole request: the rest is not read.
      keep_alive = false;
      socket.close(ignored);
    }
    client.Cancel();  // the watch (an upload cut short ended with the socket)
    co_await client.Wait();
    if (!ok || client_gone) {
      socket.close(ignored);  // a body cut short: the client sees the end
      co_return;
    }
    if (!keep_alive || !upload_complete) {
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

// The bytes a client connection began with, held back for the HTTP/2
// session: handed out before the socket is read again.
class Replay final : public h2::Transport {
 public:
  Replay(h2::TransportPtr inner, std::string ahead) : inner_(std::move(inner)), ahead_(std::move(ahead)) {}

  asio::any_io_executor GetExecutor() override { return inner_->GetExecutor(); }
  asio::awaitable<boost::system::error_code> WaitReadable() override {
    if (taken_ < ahead_.size()) co_return boost::system::error_code();
    co_return co_await inner_->WaitReadable();
  }
  IoResult TryReadSome(asio::mutable_buffer buffer) override {
    if (taken_ >= ahead_.size()) return inner_->TryReadSome(buffer);
    const std::size_t n = std::min(buffer.size(), ahead_.size() - taken_);
    std::memcpy(buffer.data(), ahead_.data() + taken_, n);
    taken_ += n;
    if (taken_ == ahead_.size()) {
      std::string().swap(ahead_);
      taken_ = 0;
    }
    return {boost::system::error_code(), n};
  }
  asio::awaitable<IoResult> Write(std::span<const asio::const_buffer> buffers) override {
    return inner_->Write(buffers);
  }
  IoResult TryWrite(std::span<const asio::const_buffer> buffers) override { return inner_->TryWrite(buffers); }
  bool HasQueuedOutput() const override { return inner_->HasQueuedOutput(); }
  bool WantsGather() const override { return inner_->WantsGather(); }
  void ReleaseBuffers() override { inner_->ReleaseBuffers(); }
  void Close() override { inner_->Close(); }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }
  std::string LocalAddress() const override { return inner_->LocalAddress(); }
  int NativeHandle() override { return inner_->NativeHandle(); }

 private:
  h2::TransportPtr inner_;
  std::string ahead_;
  std::size_t taken_ = 0;
};

asio::awaitable<Err> AnswerSimple(h2::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  const std::string body = std::string(text) + "\n";
  co_return co_await w.Write(asio::buffer(body));
}

// Client -> agent for one HTTP/2 request: the body, then its end with the
// client's trailers. `done` once nothing more will be sent.
asio::awaitable<void> UploadH2(h2::Request& r, h2::ClientStream& stream, bool& done) {
  auto chunk = std::make_unique<char[]>(kChunk);
  for (;;) {
    auto n = co_await r.Read(asio::buffer(chunk.get(), kChunk));
    if (!n) {
      if (errors::Is(n.error(), h2::ErrEOF())) {
        stream.CloseSend(r.Trailer());
      } else {
        stream.Close();
      }
      break;
    }
    if (co_await stream.Write(asio::buffer(chunk.get(), *n))) break;
  }
  done = true;
}

// Agent -> client for one HTTP/2 request: the body, then the trailers. An
// error when the body was cut short (the client's stream is then reset).
asio::awaitable<Err> DownloadH2(h2::ClientStream& stream, h2::ResponseWriter& w) {
  auto chunk = std::make_unique<char[]>(kChunk);
  for (;;) {
    auto n = co_await stream.Read(asio::buffer(chunk.get(), kChunk));
    if (!n) {
      if (!errors::Is(n.error(), h2::ErrEOF())) co_return n.error();
      for (const auto& e : stream.Trailer()) {
        if (protocol::IsInternalHeader(e.name)) continue;
        for (const std::string& value : e.values) w.Trailer().Add(e.name, value);
      }
      co_return Err{};
    }
    if (Err err = co_await w.Write(asio::buffer(chunk.get(), *n))) co_return err;
  }
}

// One request of an HTTP/2 client: one "http" stream to a ready agent
// connection, bodies and trailers carried both ways.
asio::awaitable<Err> ServeH2Request(Edge& edge, const std::string& service, h2::ResponseWriter& w, h2::Request& r) {
  EdgeConnPtr conn = edge.NextConn();
  if (!conn) {
    LogNoAgent(service);
    co_return co_await AnswerSimple(w, 502, "no agent connected");
  }
  const bool no_body = r.ContentLength() == 0;
  auto opened = conn->OpenStream(
      HTTPStreamHead(r.Method(), r.Authority(), r.Path(), r.Header(), service, protocol::kClientProtocolHTTP2), no_body);
  if (!opened) co_return co_await AnswerSimple(w, 502, "agent connection unavailable");
  h2::ClientStream stream = std::move(*opened);
  // The client's reset, or its connection's end, ends the exchange with the
  // agent (destroyed before the stream).
  auto ended = r.Context().OnDone(edge.GetExecutor(), [&stream] { stream.Close(); });
  bool uploaded = no_body;
  framework::async::LocalTaskGroup upload;
  if (!no_body) upload.Spawn(edge.GetExecutor(), UploadH2(r, stream, uploaded));

  Err result;
  if (Err err = co_await stream.ReadResponse()) {
    if (!r.Context().IsDone()) {
      logging::Warn({}, "agent gave no answer", logging::String("service", service), logging::ErrAttr(err));
    }
    result = co_await AnswerSimple(w, 502, "agent gave no answer");
  } else {
    LogRefusal(service, stream);
    const Dropped dropped(stream.Header());
    for (const auto& e : stream.Header()) {
      if (dropped(e.name)) continue;
      for (const std::string& value : e.values) w.Header().Add(e.name, value);
    }
    w.WriteHeader(stream.Status());
    result = co_await DownloadH2(stream, w);
  }
  if (!uploaded) {
    // The answer came before the whole request: the rest is not wanted.
    r.Close();
    stream.Close();
  }
  co_await upload.Wait();
  co_return result;
}

// An HTTP/2 client with prior knowledge, served by the engine's server
// session; `ahead` holds the bytes already read.
asio::awaitable<void> ServeH2C(Edge& edge, tcp::socket socket, std::string ahead, const std::string& service) {
  h2::ServerConn conn(std::make_unique<Replay>(h2::NewTcpTransport(std::move(socket)), std::move(ahead)));
  co_await conn.Serve(framework::context::Background(), [&edge, &service](h2::ResponseWriter& w, h2::Request& r) {
    return ServeH2Request(edge, service, w, r);
  });
}

// A public client connection: its first bytes tell an HTTP/2 client with
// prior knowledge from an HTTP/1.1 one.
asio::awaitable<void> ServeClient(Edge& edge, tcp::socket socket, std::string service) {
  beast::flat_buffer buffer;
  auto seen = [&buffer] {
    const auto data = buffer.data();
    return std::string_view(static_cast<const char*>(data.data()), data.size());
  };
  {
    auto tracked = edge.Track(socket);
    while (seen().size() < kPreface.size() && kPreface.starts_with(seen())) {
      auto [ec, n] = co_await socket.async_read_some(buffer.prepare(kPreface.size() - seen().size()), kTuple);
      if (ec) co_return;
      buffer.commit(n);
    }
  }
  if (seen() == kPreface) {
    co_await ServeH2C(edge, std::move(socket), std::string(seen()), service);
  } else {
    co_await ServeHTTP1(edge, socket, buffer, service);
  }
}

}  // namespace

Edge::ClientHandler HTTPFront(Edge& edge) {
  return [&edge](tcp::socket socket, std::string service) { return ServeClient(edge, std::move(socket), std::move(service)); };
}

}  // namespace tovik::devedge
