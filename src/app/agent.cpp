/*
 * Builds the supervisor from injected parts and routes the streams it serves. Start gives it a
 * callback into ServeHTTP, which picks a handler by header and passes that handler's error back.
 * The TCP and HTTP branches go through wrappers that keep metrics around the handler call; the
 * control and RPC branches call theirs directly. Start needs the injected fields and Runtime in
 * place, while Stop, Kill and the readers tolerate a supervisor that was never made.
 */
#include "app/agent.hpp"

#include <string>
#include <string_view>

#include "framework/context/context.hpp"
#include "framework/di/di.hpp"
#include "framework/logging/logger.hpp"
#include "tunnel/common/protocol/protocol.hpp"
#include "tunnel/common/protocol/reply.hpp"
#include "tunnel/agent/agentmetrics/status_recorder.hpp"
#include "tunnel/common/stream/copy.hpp"

namespace tovik::app {

namespace asio = boost::asio;
namespace logging = framework::logging;
namespace protocol = tunnel::common::protocol;
namespace supervisor = tunnel::agent::supervisor;
using framework::context::Context;

namespace {


// Keeps a gauge raised for as long as it lives.
class GaugeHold {
 public:
  explicit GaugeHold(prometheus::Gauge& gauge) : gauge_(gauge) { gauge_.Increment(); }
  ~GaugeHold() { gauge_.Decrement(); }
  // Not copyable: a second holder would lower the gauge twice for one increment.
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;

 private:
  prometheus::Gauge& gauge_;
};

}  // namespace

AgentApp::~AgentApp() = default;

void AgentApp::InjectFields(framework::di::Fields& fields) {
  fields.Add("TunnelID", TunnelID)
      .Add("ServiceRegistry", ServiceRegistry)
      .Add("Dialer", Dialer)
      .Add("Connector", Connector)
      .Add("ControlHandler", ControlHandler)
      .Add("RPCHandler", RPCHandler)
      .Add("TCPHandler", TCPHandler)
      .Add("HTTPHandler", HTTPHandler)
      .Add("Metrics", Metrics)
      .Add("HAConns", HAConns);
}

Err AgentApp::Start() {
  const Context ctx;
  logging::Info(ctx, "starting tunnel client", logging::String("tunnel_id", TunnelID.value));
  for (const auto& service : ServiceRegistry->List()) {
    logging::Debug(ctx, "service registered", logging::String("name", service.Name),
                   logging::String("type", std::string(service.Type.value)), logging::String("target", service.Target));
  }
  // The callback captures this, so the application has to outlive the streams served. Runtime is
  // dereferenced here.
  supervisor_ = supervisor::New(
      ctx, Connector, [this](net::h2::ResponseWriter& w, net::h2::Request& r) { return ServeHTTP(w, r); }, Metrics,
      HAConns.value, *Runtime);
  // Published before Run, so readers on other threads see the supervisor from the moment it runs.
  // The pointer does not own; supervisor_ keeps the object alive, also after Stop and Kill.
  running_.store(supervisor_.get());
  supervisor_->Run();
  return {};
}

Err AgentApp::Stop() {
  const Context ctx;
  logging::Info(ctx, "shutting down client");
  if (supervisor_) supervisor_->Shutdown(ctx, kShutdownGrace);
  logging::Info(ctx, "client shutdown complete");
  return {};
}

Err AgentApp::Kill() {
  logging::Info(Context(), "killing client");
  if (supervisor_) supervisor_->Kill();
  return {};
}

bool AgentApp::IsReady() const {
  const auto* running = running_.load();
  return running != nullptr && running->IsReady();
}

std::int64_t AgentApp::ActiveConnections() const {
  const auto* running = running_.load();
  return running == nullptr ? 0 : running->ActiveConnections();
}

asio::awaitable<Err> AgentApp::ServeHTTP(net::h2::ResponseWriter& w, net::h2::Request& r) {
  const Context& ctx = r.Context();
  TOVIK_LOG(ctx, logging::kDebug, "received HTTP/2 request from server", logging::String("path", r.Path()),
            logging::String("method", r.Method()));
  const std::string streamType = r.Header().Get(protocol::kHeaderStreamType);
  Err err;
  if (streamType == protocol::kStreamTypeTCP) {
    err = co_await ServeTCP(w, r);
  } else if (streamType == protocol::kStreamTypeHTTP) {
    err = co_await ServeHTTPStream(w, r);
  } else if (streamType == protocol::kStreamTypeControl) {
    err = co_await ControlHandler->Handle(w, r);
  } else if (streamType == protocol::kStreamTypeRPC) {
    err = co_await RPCHandler->Handle(w, r);
  } else {
    logging::Warn(ctx, "unknown stream type", logging::String("stream_type", streamType));
    co_await protocol::WriteError(w, 400, protocol::kMsgUnknownStreamType);
    // A refused stream type is answered, not failed, so the caller gets no error.
    co_return Err{};
  }
  // An expected close is only kept out of the log; the error is still returned.
  if (err && !tunnel::common::stream::IsExpectedCloseError(err)) {
    logging::Error(ctx, "handler error", logging::String("stream_type", streamType), logging::ErrAttr(err));
  }
  co_return err;
}

asio::awaitable<Err> AgentApp::ServeTCP(net::h2::ResponseWriter& w, net::h2::Request& r) {
  const std::string service = r.Header().Get(protocol::kHeaderService);
  // Counted before the handler decides, so a session it refuses counts too.
  Metrics->TCPSessions.Add({{"service", service}}).Increment();
  // Lives in the coroutine frame across the await, so the gauge falls however the handler ends, an
  // exception included.
  GaugeHold active(Metrics->ActiveTCPSessions);
  co_return co_await TCPHandler->Handle(w, r);
}

asio::awaitable<Err> AgentApp::ServeHTTPStream(net::h2::ResponseWriter& w, net::h2::Request& r) {
  const std::string service = r.Header().Get(protocol::kHeaderService);
  GaugeHold active(Metrics->ActiveRequests);
  auto recorder = tunnel::agent::agentmetrics::newStatusRecorder(w);
  // The handler has to write through the recorder; a status sent straight to w would not be
  // recorded.
  Err err = co_await HTTPHandler->Handle(recorder, r);
  // Runs whatever err holds, so a request whose handler failed is counted too.
  tunnel::agent::agentmetrics::RequestCounter(*Metrics, service, recorder.Status()).Increment();
  // Decided by the response header, not the status: a 201 that carries it raises both counters.
  if (!recorder.Header().Get(protocol::kHeaderOriginError).empty()) {
    Metrics->RequestErrors.Add({{"service", service}}).Increment();
  }
  co_return err;
}

}  // namespace tovik::app
