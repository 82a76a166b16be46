#include "tunnel/agent/handler/http_handler.hpp"

#include <optional>
#include <string_view>

#include "framework/logging/logging.hpp"
#include "net/http/headers.hpp"
#include "tunnel/agent/handler/http_headers.hpp"
#include "tunnel/common/protocol/protocol.hpp"
#include "tunnel/common/protocol/reply.hpp"
#include "tunnel/common/stream/copy.hpp"
#include "tunnel/common/stream/read_writer.hpp"

namespace tovik::tunnel::agent::handler {

namespace asio = boost::asio;
namespace errors = framework::errors;
namespace logging = framework::logging;
namespace protocol = common::protocol;
namespace stream = common::stream;
using framework::context::Context;

namespace {

// An answer's body as the source of a copy.
class ResponseBody {
 public:
  // Keeps a plain pointer and owns nothing: the response has to outlive this object and the copy
  // that reads through it.
  explicit ResponseBody(dialer::HTTPResponse& resp) : resp_(&resp) {}
  asio::awaitable<Result<std::size_t>> ReadSome(asio::mutable_buffer buffer) { return resp_->ReadSome(buffer); }
  std::optional<Result<std::size_t>> TryReadSome(asio::mutable_buffer buffer) { return resp_->TryReadSome(buffer); }
  asio::awaitable<Err> WaitReadable() { return resp_->WaitReadable(); }
  Err Close() { return resp_->Close(); }

 private:
  dialer::HTTPResponse* resp_;
};

// Whether the request can be written as an HTTP/1.1 request line: a token
// method and an origin-form (or "*") target without blanks or controls.
bool ValidRequestLine(std::string_view method, std::string_view uri) {
  // A method and a header name share the same token grammar in HTTP, so the header check serves
  // for both; an empty or blank-containing method must not split the request line.
  if (!net::http::IsValidHeaderName(method)) return false;
  if (uri.empty() || (uri.front() != '/' && uri != "*")) return false;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative, compare
  // below the blank and be refused.
  for (unsigned char c : uri) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

// The lambda captures nothing, which is what lets it convert to the plain function pointer
// ProxyOption.
ProxyOption WithRewriteHost() {
  return [](proxyOptions& o) { o.rewriteHost = true; };
}

void applyHostHeaders(dialer::HTTPRequest& out, const std::string& incomingHost, const TargetURL& target,
                      const proxyOptions& opts) {
  // The forwarded host comes from the incoming host even when Host is rewritten, so a service that
  // sees its own address in Host can still learn which name the end client used.
  SetXForwardedHost(out.Header, incomingHost);
  out.Host = opts.rewriteHost ? target.Host : incomingHost;
}

// Only a length of exactly 0 counts as empty here; an answer with a body of unknown length still
// goes through the copy.
bool HasResponseBody(const dialer::HTTPResponse& resp) { return resp.HasBody && resp.ContentLength != 0; }

asio::awaitable<std::pair<std::int64_t, Err>> WriteResponse(common::pool::BufferPool& pool,
                                                            net::h2::ResponseWriter& w, dialer::HTTPResponse& resp) {
  // Fields go in before WriteHeader sends them off. After the move resp.Header must not be read
  // again, while the status, HasBody and ContentLength used below are untouched.
  CopyHeaders(w.Header(), std::move(resp.Header));
  w.WriteHeader(resp.StatusCode);
  if (!HasResponseBody(resp)) {
    // Nothing to stream: the head goes out with the end of the stream.
    (void)resp.Close();
    co_return std::pair<std::int64_t, Err>{0, Err{}};
  }
  (void)w.Flush();
  // Both adapters are locals of this coroutine frame, so they stay alive while the awaited copy
  // uses them.
  ResponseBody body(resp);
  stream::ResponseStream out(w);
  stream::CopyResult r = co_await stream::Copy(pool, body, out, stream::WithDrain(), stream::WithFlush(),
                                               stream::WithCloseSrc());
  co_return std::pair<std::int64_t, Err>{r.N, r.Err};
}

namespace {

// The outgoing request of every path: method, target, the end client's
// headers filtered (they move out of `r`), and the host headers. False
// (after the Error record) when it cannot be sent as a request: the caller
// answers RefuseRequest.
bool BuildRequest(const Context& ctx, net::h2::Request& r, const TargetURL& target, const proxyOptions& opts,
                  dialer::HTTPRequest& out) {
  if (!ValidRequestLine(r.Method(), target.RequestURI)) {
    logging::Error(ctx, "failed to create proxy request",
                   logging::ErrAttr(errors::Plain("invalid method or path for a request")));
    return false;
  }
  out.Ctx = ctx;
  out.Method = r.Method();
  out.Target = target.Host;
  out.URI = target.RequestURI;
  // The host the end client addressed: its Host header is read before the
  // headers move.
  const std::string host_header = r.Authority().empty() ? r.Header().Get(net::http::kHeaderHost) : std::string();
  const std::string& incoming_host = r.Authority().empty() ? host_header : r.Authority();
  CopyHeaders(out.Header, std::move(r.Header()), WithFilterInternalHeaders());
  applyHostHeaders(out, incoming_host, target, opts);
  return true;
}

// Once the request went out, its header storage (the edge's request map's,
// traded by BuildRequest) goes back to the stream, which keeps it for its
// next request.
void GiveBackHeader(net::h2::Request& r, dialer::HTTPRequest& out) {
  r.Header().Swap(out.Header);
  r.Header().Clear();
}

// The 500 is the whole answer, so callers return this result directly and the stream counts as
// handled.
asio::awaitable<Err> RefuseRequest(net::h2::ResponseWriter& w) {
  (void)co_await protocol::WriteError(w, 500, protocol::kMsgProxyRequestFailed);
  co_return Err{};
}

// Logs the url with the service's address but the host as it will be sent, so the two differ
// unless the host is rewritten.
void LogRoundTrip(const Context& ctx, const dialer::HTTPRequest& out, const TargetURL& target) {
  TOVIK_LOG(ctx, logging::kDebug, "calling RoundTrip to local service", logging::String("method", out.Method),
            logging::Int64("content_length", out.ContentLength), logging::String("url", target.String()),
            logging::String("host", out.Host));
}

void LogAnswer(const Context& ctx, const dialer::HTTPResponse& answer) {
  TOVIK_LOG(ctx, logging::kDebug, "received response from local service",
            logging::Int("status_code", answer.StatusCode), logging::Int64("content_length", answer.ContentLength));
}

}  // namespace

asio::awaitable<Err> HTTP1RegularHandler::Handle(const Context& ctx, net::h2::ResponseWriter& w,
                                                 net::h2::Request& r, const TargetURL& target,
                                                 const proxyOptions& opts) {
  dialer::HTTPRequest out;
  if (!BuildRequest(ctx, r, target, opts, out)) co_return co_await RefuseRequest(w);
  out.Header.Set(net::http::kHeaderConnection, "keep-alive");
  // GET and HEAD go without a body; others stream theirs, with the incoming
  // length when it is known and chunked otherwise.
  if (r.Method() != "GET" && r.Method() != "HEAD") {
    out.Body = &r.Body();
    out.ContentLength = r.ContentLength();
  }
  LogRoundTrip(ctx, out, target);

  Result<dialer::HTTPResponsePtr> resp = co_await dialer_->DialHTTP(ctx, out);
  GiveBackHeader(r, out);
  if (!resp) {
    logging::Error(ctx, "failed to proxy request to local service", logging::ErrAttr(resp.error()));
    (void)co_await protocol::writeOriginUnreachable(w);
    co_return Err{};
  }
  dialer::HTTPResponse& answer = **resp;
  LogAnswer(ctx, answer);
  auto [n, err] = co_await WriteResponse(*bufferPool_, w, answer);
  co_return err;
}

asio::awaitable<Err> HTTP1WebSocketHandler::Handle(const Context& ctx, net::h2::ResponseWriter& w,
                                                   net::h2::Request& r, const TargetURL& target,
                                                   const proxyOptions& opts) {
  dialer::HTTPRequest out;
  if (!BuildRequest(ctx, r, target, opts, out)) co_return co_await RefuseRequest(w);
  // Whatever the end client's handshake said about its connection.
  out.Header.Set(net::http::kHeaderConnection, "Upgrade");
  out.Header.Set("Upgrade", "websocket");

  Result<dialer::HTTPResponsePtr> resp = co_await dialer_->DialHTTP(ctx, out);
  GiveBackHeader(r, out);
  if (!resp) {
    logging::Error(ctx, "failed to connect to local service", logging::ErrAttr(resp.error()));
    (void)co_await protocol::writeOriginUnreachable(w);
    co_return Err{};
  }
  dialer::HTTPResponse& answer = **resp;
  if (answer.StatusCode != 101) {
    // A refusal (400, 403, 426 ...) reaches the end client as it is.
    auto [n, err] = co_await WriteResponse(*bufferPool_, w, answer);
    co_return err;
  }
  dialer::UpgradedConnPtr conn = answer.TakeUpgraded();
  if (!conn) {
    (void)answer.Close();
    logging::Error(ctx, "response body is not ReadWriteCloser");
    (void)co_await protocol::WriteError(w, 500, protocol::kMsgUnsupportedConnection);
    co_return Err{};
  }
  CopyHeaders(w.Header(), std::move(answer.Header));
  w.Header().Set(protocol::kHeaderUpgrade, protocol::kUpgradeWebSocket);
  w.WriteHeader(200);
  (void)w.Flush();

  auto rw = stream::NewReadWriter(&r.Body(), w);
  auto [to_client, to_origin] = co_await stream::BidirectionalCopy(*bufferPool_, rw, *conn, ctx);
  if (to_origin.Err && !stream::IsExpectedCloseError(to_origin.Err)) {
    logging::Warn(ctx, "client->origin error", logging::ErrAttr(to_origin.Err));
  }
  if (to_client.Err && !stream::IsExpectedCloseError(to_client.Err)) {
    logging::Warn(ctx, "origin->client error", logging::ErrAttr(to_client.Err));
  }
  logging::Debug(ctx, "WebSocket streaming complete", logging::Int64("to_client", to_client.N),
                 logging::Int64("to_origin", to_origin.N));
  (void)conn->Close();
  co_return Err{};
}

asio::awaitable<Err> HTTP2Handler::Handle(const Context& ctx, net::h2::ResponseWriter& w, net::h2::Request& r,
                                          const TargetURL& target, const proxyOptions& opts) {
  dialer::HTTPRequest out;
  if (!BuildRequest(ctx, r, target, opts, out)) co_return co_await RefuseRequest(w);
  // The body always goes, GET and HEAD included.
  out.Body = &r.Body();
  out.ContentLength = r.ContentLength();
  logging::Debug(ctx, "forwarding HTTP/2 request to local service");

  Result<dialer::HTTPResponsePtr> resp = co_await dialer_->DialHTTP2(ctx, out);
  GiveBackHeader(r, out);
  if (!resp) {
    logging::Error(ctx, "failed to proxy request to local service", logging::ErrAttr(resp.error()));
    (void)co_await protocol::writeOriginUnreachable(w);
    co_return Err{};
  }
  dialer::HTTPResponse& answer = **resp;
  LogAnswer(ctx, answer);
  CopyHeaders(w.Header(), std::move(answer.Header));
  w.WriteHeader(answer.StatusCode);
  stream::CopyResult copied;
  if (HasResponseBody(answer)) {
    (void)w.Flush();
    ResponseBody body(answer);
    stream::ResponseStream to_edge(w);
    copied = co_await stream::Copy(*bufferPool_, body, to_edge, stream::WithFlush(), stream::WithDrain(),
                                   stream::WithCloseSrc());
  }
  co_await answer.Finish();
  CopyTrailers(w.Header(), answer.Trailer);
  if (copied.Err && !stream::IsExpectedCloseError(copied.Err)) {
    logging::Error(ctx, "failed to copy response body", logging::ErrAttr(copied.Err));
  }
  TOVIK_LOG(ctx, logging::kDebug, "HTTP/2 request complete", logging::Int64("response_bytes", copied.N));
  co_return copied.Err;
}

// Not a coroutine: it only picks the handler, whose frame is the request's.
asio::awaitable<Err> HTTP1Handler::Handle(const Context& ctx, net::h2::ResponseWriter& w, net::h2::Request& r,
                                          const TargetURL& target, const proxyOptions& opts) {
  logging::Debug(ctx, "forwarding HTTP/1.1 request to local service");
  // The comparison is exact, and any other value takes the regular path. It has to happen here
  // because BuildRequest later drops the Zq- names.
  if (r.Header().Get(protocol::kHeaderUpgrade) == protocol::kUpgradeWebSocket) {
    logging::Debug(ctx, "routing to WebSocket handler");
    // The returned awaitable still refers to the arguments, so the caller must keep them alive
    // until it has been awaited; HTTPHandler::Handle awaits it in place.
    return websocket_.Handle(ctx, w, r, target, opts);
  }
  logging::Debug(ctx, "routing to regular HTTP/1.1 handler");
  return regular_.Handle(ctx, w, r, target, opts);
}

asio::awaitable<Err> HTTPHandler::Handle(net::h2::ResponseWriter& w, net::h2::Request& r) {
  const Context& rctx = r.Context();
  const std::string name = r.Header().Get(protocol::kHeaderService);
  if (name.empty()) {
    logging::Error(rctx, "missing service header");
    (void)co_await protocol::WriteError(w, 400, protocol::kMsgMissingServiceHeader);
    co_return Err{};
  }
  TOVIK_LOG(rctx, logging::kDebug, "handling HTTP request", logging::String("service", name),
            logging::String("method", r.Method()), logging::String("path", r.Path()));
  auto [entry, found] = registry_->Lookup(name);
  if (!found) {
    logging::Error(rctx, "service not found", logging::String("service", name));
    (void)co_await protocol::writeServiceNotFound(w);
    co_return Err{};
  }
  if (entry.Type != protocol::kServiceTypeHTTP) {
    logging::Error(rctx, "service is not HTTP type", logging::String("service", name),
                   logging::String("type", entry.Type.String()));
    (void)co_await protocol::WriteError(w, 400, protocol::kMsgServiceNotHTTP);
    co_return Err{};
  }
  const TargetURL target{.Host = entry.Target, .RequestURI = r.Path().empty() ? "/" : r.Path()};
  proxyOptions opts;
  if (entry.RewriteHostHeader) WithRewriteHost()(opts);
  const Context ctx = logging::WithStringAttr(rctx, "service", entry.Name);

  logging::Debug(ctx, "routing request by protocol");
  const std::string& proto = r.Header().Get(protocol::kHeaderClientProtocol);
  if (proto.empty() || proto == protocol::kClientProtocolHTTP1) {
    logging::Debug(ctx, "routing to HTTP/1.1 handler");
    co_return co_await http1_.Handle(ctx, w, r, target, opts);
  }
  if (proto == protocol::kClientProtocolHTTP2) {
    logging::Debug(ctx, "routing to HTTP/2 handler");
    co_return co_await http2_.Handle(ctx, w, r, target, opts);
  }
  logging::Error(ctx, "unknown client protocol", logging::String("protocol", proto));
  (void)co_await protocol::WriteError(w, 400, protocol::kMsgUnknownClientProtocol);
  co_return Err{};
}

// The three protocol handlers are built from the same dialer and buffer pool, then moved into the
// one object that serves the streams.
std::shared_ptr<HTTPHandler> NewHTTPHandler(const Config& config) {
  HTTP1RegularHandler regular(config.Dialer, config.BufferPool);
  HTTP1WebSocketHandler websocket(config.Dialer, config.BufferPool);
  HTTP2Handler http2(config.Dialer, config.BufferPool);
  return std::make_shared<HTTPHandler>(HTTP1Handler(std::move(regular), std::move(websocket)), std::move(http2),
                                       config.ServiceRegistry);
}

}  // namespace tovik::tunnel::agent::handler
