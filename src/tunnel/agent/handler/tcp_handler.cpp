/*
 * Connects one edge stream to a local TCP service. The request is checked step by step, and the
 * first check that fails logs, replies and returns before the service is dialed. Failures are
 * answered on the stream and never returned as an error. Once the 200 is out the status can no
 * longer change, so errors while copying are just logged.
 */
#include "tunnel/agent/handler/tcp_handler.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <string>

#include "framework/logging/logging.hpp"
#include "net/stream/socket_stream.hpp"
#include "tunnel/common/protocol/protocol.hpp"
#include "tunnel/common/protocol/reply.hpp"
#include "tunnel/common/stream/copy.hpp"
#include "tunnel/common/stream/read_writer.hpp"

namespace tovik::tunnel::agent::handler {

namespace asio = boost::asio;
namespace logging = framework::logging;
namespace protocol = common::protocol;
namespace stream = common::stream;

// Handle uses all three without a null check, so the config must supply each of them.
TCPHandler::TCPHandler(const Config& config)
    : dialer_(config.Dialer), registry_(config.ServiceRegistry), bufferPool_(config.BufferPool) {}

std::shared_ptr<TCPHandler> NewTCPHandler(const Config& config) { return std::make_shared<TCPHandler>(config); }

namespace {

// One direction's end: Warn with the error, Debug without.
void LogCopy(const framework::context::Context& ctx, const char* msg, const stream::CopyResult& r) {
  if (r.Err) {
    logging::Warn(ctx, msg, logging::Int64("bytes", r.N), logging::ErrAttr(r.Err));
  } else {
    logging::Debug(ctx, msg, logging::Int64("bytes", r.N));
  }
}

}  // namespace

asio::awaitable<Err> TCPHandler::Handle(net::h2::ResponseWriter& w, net::h2::Request& r) {
  const framework::context::Context& ctx = r.Context();
  // "/tcp/abc" gives "abc", and "/tcp/" gives an empty ID, which is refused. The string is kept
  // for the closing log record.
  const std::string stream_id(protocol::StreamIDFromPath(r.Path()));
  if (stream_id.empty()) {
    logging::Error(ctx, "missing stream ID");
    (void)co_await protocol::WriteError(w, 400, protocol::kMsgMissingStreamID);
    co_return Err{};
  }
  const std::string service = r.Header().Get(protocol::kHeaderService);
  if (service.empty()) {
    logging::Error(ctx, "missing service header");
    (void)co_await protocol::WriteError(w, 400, protocol::kMsgMissingServiceHeader);
    co_return Err{};
  }
  TOVIK_LOG(ctx, logging::kDebug, "handling TCP request", logging::String("stream_id", stream_id),
            logging::String("service", service));

  // entry is a copy, so it stays valid across the awaits below.
  auto [entry, found] = registry_->Lookup(service);
  if (!found) {
    logging::Error(ctx, "service not found", logging::String("service", service));
    (void)co_await protocol::writeServiceNotFound(w);
    co_return Err{};
  }
  if (entry.Type != protocol::kServiceTypeTCP) {
    logging::Error(ctx, "service is not TCP type", logging::String("service", service),
                   logging::String("type", entry.Type.String()));
    (void)co_await protocol::WriteError(w, 400, protocol::kMsgServiceNotTCP);
    co_return Err{};
  }

  // Dialed before any status is written, so a failure can still be answered as an unreachable
  // origin.
  Result<asio::ip::tcp::socket> conn = co_await dialer_->DialTCP(ctx, entry.Target);
  if (!conn) {
    logging::Error(ctx, "failed to connect to local service", logging::ErrAttr(conn.error()));
    (void)co_await protocol::writeOriginUnreachable(w);
    co_return Err{};
  }
  asio::ip::tcp::socket local = std::move(*conn);  // closed when Handle returns, whatever the path
  TOVIK_LOG(ctx, logging::kDebug, "connected to local service", logging::String("target", entry.Target));

  // The engine's writer can always flush, so "streaming not supported" has
  // no case here. The status goes out before any data flows.
  w.WriteHeader(200);
  (void)w.Flush();

  // Joins the two halves of the edge stream: reads take the request body, writes go to the
  // response.
  auto rw = stream::NewReadWriter(&r.Body(), w);
  net::stream::TcpStream local_stream(local);
  // The first result counts bytes sent to the edge, the second bytes sent to the local service;
  // swapping them would mislabel the records below.
  auto [to_edge, to_local] = co_await stream::BidirectionalCopy(*bufferPool_, rw, local_stream, ctx);

  LogCopy(ctx, "server->local copy finished", to_local);
  LogCopy(ctx, "server<-local copy finished", to_edge);
  TOVIK_LOG(ctx, logging::kDebug, "TCP stream complete", logging::String("stream_id", stream_id));
  // Both directions have ended, so an error from closing has no one left to act on it.
  boost::system::error_code ignored;
  local.close(ignored);
  co_return Err{};
}

}  // namespace tovik::tunnel::agent::handler
