/*
 * Dials the edge over TCP and TLS and wraps the result as an HTTP/2 server on the outbound
 * connection. The connector's constructor prepares one TLS context for its dials and keeps a setup
 * failure for Connect to return. Connect runs DialOn on the given executor: it resolves, connects
 * and shakes hands under one time-limited context, then Established checks the negotiated protocol
 * and makes the Connection. From there Serve, Shutdown and Close are passed on to the HTTP/2
 * server.
 */
#include "tunnel/agent/connector/connector.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <utility>

#include "framework/async/context_await.hpp"
#include "framework/errors/error.hpp"
#include "framework/logging/logging.hpp"
#include "net/h2/socket_transport.hpp"
#include "net/http/hostport.hpp"
#include "tunnel/agent/connector/resolve.hpp"
#include "tunnel/common/protocol/protocol.hpp"

namespace tovik::tunnel::agent::connector {
namespace {

namespace asio = boost::asio;
namespace async = framework::async;
namespace context = framework::context;
namespace errors = framework::errors;
namespace logging = framework::logging;
namespace protocol = common::protocol;
using tcp = asio::ip::tcp;

// Only the error code matters: PrepareHandshake uses the answer to choose between address and host
// name checks.
bool IsIPAddress(const std::string& s) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(s, ec);
  return !ec;
}

// The ALPN list format: each name follows its length in one byte. "tovik2" and "h2" become 6,
// "tovik2", 2, "h2", ten bytes in all.
std::string AlpnWire(const std::vector<std::string>& protos) {
  std::string wire;
  for (const auto& p : protos) {
    // One byte holds a length up to 255, and ALPN allows no empty name, so such entries are left
    // out of the offer.
    if (p.empty() || p.size() > 255) continue;
    wire.push_back(static_cast<char>(p.size()));
    wire.append(p);
  }
  return wire;
}

class TlsConnector final : public Connector {
 public:
  // Relies on config_ being declared before h2_: the HTTP/2 settings are taken from the
  // configuration after its defaults are filled in.
  explicit TlsConnector(Config config)
      : config_(WithDefaults(std::move(config))), h2_(H2Settings(config_)), tls_(asio::ssl::context::tls_client) {
    auto addr = net::http::SplitHostPort(config_.ServerAddr);
    if (addr) {
      addr_ = *addr;
    } else {
      // A constructor has no result to return, so the error waits here until DialOn reports it.
      setup_error_ = addr.error();
    }
    server_name_ = config_.ServerName.empty() ? addr_.host : config_.ServerName;

    SSL_CTX* ctx = tls_.native_handle();
    // Nothing older than TLS 1.3 is offered.
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    if (config_.InsecureSkipVerify) {
      tls_.set_verify_mode(asio::ssl::verify_none);
    } else {
      boost::system::error_code ec;
      tls_.set_default_verify_paths(ec);
      // An address error found earlier is kept; this one is stored only when there is none.
      if (ec && !setup_error_) setup_error_ = errors::Prefix("load trusted roots: ", errors::FromCode(ec));
      tls_.set_verify_mode(asio::ssl::verify_peer);
    }
    const std::string wire = AlpnWire(config_.NextProtos);
    // OpenSSL copies the list, so the local string may go away afterwards.
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned int>(wire.size()));
  }

  asio::awaitable<Result<ConnectionPtr>> Connect(const context::Context& ctx, asio::any_io_executor ex) override {
    // The dial and the connection live on ex, whatever the caller's executor.
    co_return co_await asio::co_spawn(ex, DialOn(ctx, ex), asio::use_awaitable);
  }

 private:
  // ctx is taken by value, so the coroutine holds its own context across every suspension.
  asio::awaitable<Result<ConnectionPtr>> DialOn(context::Context ctx, asio::any_io_executor ex) {
    // The dial's objects live on the heap: a small coroutine frame.
    auto dial = std::make_unique<Dial>(ctx, config_.DialTimeout, ex);
    // A setup error or a context that has already ended fails here, before any network work.
    if (setup_error_) co_return std::unexpected(dial->Failed(setup_error_));
    if (Err ended = dial->ctx.Err()) co_return std::unexpected(dial->Failed(ended));

    auto [rerr, endpoints] = co_await Resolve(dial->ctx, addr_.host, addr_.port);
    if (rerr) co_return std::unexpected(dial->Failed(errors::Prefix("lookup " + addr_.host + ": ", errors::FromCode(rerr))));
    // Tries the resolved endpoints in turn until one accepts. The token ties the wait to the dial
    // context.
    auto [cerr, endpoint] = co_await asio::async_connect(dial->socket, endpoints, dial->bind.Token());
    if (cerr) {
      co_return std::unexpected(
          dial->Failed(errors::Prefix("dial tcp " + config_.ServerAddr + ": ", errors::FromCode(cerr))));
    }
    auto transport = net::h2::NewTlsTransport(std::move(dial->socket), tls_.native_handle(), net::h2::TlsRole::kClient);
    // Must come before Handshake, whose first message carries the server name.
    PrepareHandshake(transport->Ssl());
    boost::system::error_code herr;
    {
      // The handshake's waits end when the dial context does: it closes the transport.
      auto closing = dial->ctx.OnDone(ex, [t = transport.get()] { t->Close(); });
      herr = co_await transport->Handshake();
    }
    if (herr) {
      // Closing the transport may surface as some other error code; Failed replaces only
      // operation_aborted with the context's reason.
      if (dial->ctx.Err()) herr = asio::error::operation_aborted;  // reported as why the context ended
      co_return std::unexpected(dial->Failed(HandshakeError(herr, transport->Ssl())));
    }
    // Passes the caller's context, since the dial's own is cancelled when this coroutine returns.
    co_return Established(ctx, std::move(transport));
  }

  // One dial: its context (the caller's, bounded by the dial timeout), the
  // binding that cancels every step when that context ends, and the socket.
  struct Dial {
    Dial(const context::Context& parent, std::chrono::nanoseconds timeout, const asio::any_io_executor& ex)
        : ctx_and_cancel(
              context::WithTimeout(parent, ex, std::chrono::duration_cast<context::Clock::duration>(timeout))),
          ctx(ctx_and_cancel.first), bind(ctx, ex), socket(ex) {}
    // Runs on every way out of DialOn, so the dial's context ends after a success too.
    ~Dial() { ctx_and_cancel.second(); }

    // "failed to dial" around the cause; an operation aborted by the dial
    // context reports why the context ended.
    Err Failed(Err cause) const {
      // Both conditions are needed: a refused connection keeps its own cause even if the context
      // has ended in the meantime.
      if (Err ended = ctx.Err(); ended && errors::IsCode(cause, asio::error::operation_aborted)) cause = ended;
      return errors::Wrap(std::move(cause), "failed to dial");
    }

    // Declared first because ctx refers into this pair and bind is built from ctx; members are
    // initialized in declaration order.
    std::pair<context::Context, context::CancelFunc> ctx_and_cancel;
    const context::Context& ctx;
    async::ContextBinding bind;
    tcp::socket socket;
  };

  void PrepareHandshake(SSL* ssl) const {
    if (ssl == nullptr) return;  // the handshake reports it
    const bool ip_name = IsIPAddress(server_name_);
    // Like browsers, no SNI for an address literal.
    if (!ip_name) SSL_set_tlsext_host_name(ssl, server_name_.c_str());
    // Without certificate verification there is no expected name to set.
    if (config_.InsecureSkipVerify) return;
    // An address is matched against the certificate's IP entries, a host name against its DNS
    // names. Chain verification alone would also accept a valid certificate issued for another
    // host.
    if (ip_name) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name_.c_str());
    } else {
      SSL_set1_host(ssl, server_name_.c_str());
    }
  }

  static Err HandshakeError(const boost::system::error_code& ec, SSL* ssl) {
    std::string text = "tls handshake: " + ec.message();
    // Adds the certificate check's own reason when there is one, as in "tls handshake: ...:
    // certificate has expired". Without an SSL object the result counts as X509_V_OK and nothing
    // is added.
    if (const long v = ssl == nullptr ? X509_V_OK : SSL_get_verify_result(ssl); v != X509_V_OK) {
      text += ": ";
      text += X509_verify_cert_error_string(v);
    }
    return errors::Annotated(std::move(text), errors::FromCode(ec));
  }

  // After the handshake: keep-alive, the protocol check, the HTTP/2 server.
  Result<ConnectionPtr> Established(const context::Context& ctx, std::unique_ptr<net::h2::TlsTransport> transport) const {
    // Keep-alive is optional: a failure is logged and the connection is used all the same.
    if (Err err = Apply(*transport, config_.KeepAlive)) {
      logging::Debug(ctx, "failed to set TCP keepalive", logging::ErrAttr(err));
    }
    const std::string negotiated = transport->NegotiatedProtocol();
    // A completed handshake does not prove agreement on a protocol, since a server may ignore the
    // ALPN offer.
    if (!protocol::IsAgentProtocol(negotiated)) {
      transport->Close();
      return std::unexpected(
          errors::New("server did not negotiate a tunnel protocol", errors::WithKV("negotiated", negotiated)));
    }
    logging::Debug(ctx, "TLS connected", logging::String("alpn", negotiated));

    return std::make_shared<Connection>(std::move(transport), h2_);
  }

  Config config_;
  net::h2::Settings h2_;
  net::http::HostPort addr_;
  std::string server_name_;
  asio::ssl::context tls_;
  // Set only in the constructor; once set, every Connect fails with it.
  Err setup_error_;
};

}  // namespace

// Copies the values as they are, zeros included, so WithDefaults has to run first.
net::h2::Settings H2Settings(const Config& c) {
  net::h2::Settings s;
  s.MaxReadFrameSize = c.MaxReadFrameSize;
  s.MaxConcurrentStreams = c.MaxConcurrentStreams;
  s.ReadIdleTimeout = c.ReadIdleTimeout;
  s.PingTimeout = c.PingTimeout;
  s.IdleTimeout = c.IdleTimeout;
  return s;
}

// Zero counts as unset for the fields handled here. IdleTimeout is passed through, because its 0
// already has a meaning.
Config WithDefaults(Config c) {
  if (c.DialTimeout.count() == 0) c.DialTimeout = kDefaultDialTimeout;
  if (c.MaxReadFrameSize == 0) c.MaxReadFrameSize = kDefaultMaxReadFrameSize;
  if (c.MaxConcurrentStreams == 0) c.MaxConcurrentStreams = kDefaultMaxConcurrentStreams;
  if (c.ReadIdleTimeout.count() == 0) c.ReadIdleTimeout = kDefaultReadIdleTimeout;
  if (c.PingTimeout.count() == 0) c.PingTimeout = kDefaultPingTimeout;
  // Idle decides for the whole record: an idle time of 0 with an interval of 5 s and a count of 9
  // becomes 30 s, 10 s and 3.
  if (c.KeepAlive.Idle.count() == 0) {
    c.KeepAlive = connector::KeepAlive{kDefaultKeepAliveIdle, kDefaultKeepAliveInterval, kDefaultKeepAliveCount};
  }
  if (c.NextProtos.empty()) {
    c.NextProtos = {std::string(protocol::kProtocolTovik2), std::string(protocol::kProtocolH2)};
  }
  return c;
}

ConnectorPtr New(Config config) { return std::make_shared<TlsConnector>(std::move(config)); }

// Takes over the transport and keeps its own copy of the settings for the H2Settings accessor.
Connection::Connection(net::h2::TransportPtr conn, net::h2::Settings settings)
    : settings_(settings), server_(std::move(conn), settings) {}

Connection::~Connection() = default;

asio::awaitable<Err> Connection::Serve(context::Context ctx, net::h2::Handler handler) {
  logging::Debug(ctx, "serving HTTP/2, waiting for requests from server");
  // Suspends here for the connection's whole life; how it ended is not passed to the caller.
  co_await server_.Serve(std::move(ctx), std::move(handler));
  co_return Err{};
}

// The context has no effect, because the call only starts the shutdown and does not wait for open
// streams.
Err Connection::Shutdown(const context::Context& ctx) {
  (void)ctx;
  server_.Shutdown();
  return {};
}

Err Connection::Close() {
  server_.Close();
  return {};
}

}  // namespace tovik::tunnel::agent::connector
