#pragma once

// Dials the edge over TLS and serves HTTP/2 on that outbound connection: the
// agent is the TLS client and the HTTP/2 server; the edge opens the streams.
//
//   auto connector = connector::New({.ServerAddr = "edge.example:443"});
//   auto conn = co_await connector->Connect(ctx, rt.Executor(slot));  // TLS 1.3, ALPN tovik2/h2, keep-alive
//   if (!conn) return errors::Wrap(conn.error(), "failed to connect");
//   co_await (*conn)->Serve(serve_ctx, handler);           // until the connection ends
//   // from another task: (*conn)->Shutdown(ctx) (GOAWAY, streams finish) or (*conn)->Close()
//
// Connect dials on the executor it is given (slot i of the supervisor: a
// runtime worker, i mod N), whatever the caller's, and the connection stays
// there: its timers, its dial deadline and every stream handler run on it
// (net/h2 server.hpp describes streams and handlers).
//
// Errors: "failed to dial" wrapping the TCP, TLS or timeout cause (the
// dial and the handshake together are bounded by DialTimeout and by the
// context); "server did not negotiate a tunnel protocol" with attribute
// `negotiated` when the edge chose neither "tovik2" nor "h2".
//
// Thread safety: a Connector is immutable and may be used by any number of
// tasks at once. Shutdown, Close, Conn's address accessors and Stats of a
// Connection may be called from any thread while Serve runs.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/context/context.hpp"
#include "framework/errors/err.hpp"
#include "net/h2/server.hpp"
#include "net/h2/transport.hpp"
#include "tunnel/agent/connector/keepalive.hpp"

namespace tovik::tunnel::agent::connector {

inline constexpr std::chrono::seconds kDefaultDialTimeout{30};
inline constexpr std::uint32_t kDefaultMaxReadFrameSize = 1 << 20;
inline constexpr std::uint32_t kDefaultMaxConcurrentStreams = 250;
inline constexpr std::chrono::seconds kDefaultReadIdleTimeout{15};
inline constexpr std::chrono::seconds kDefaultPingTimeout{5};

struct Config {
  std::string ServerAddr{};                   // host:port of the edge
  std::string ServerName{};                   // SNI and certificate name; empty: the host of ServerAddr
  bool InsecureSkipVerify = false;            // accept any certificate
  std::chrono::nanoseconds DialTimeout{0};    // TCP connect + TLS handshake; 0: 30 s
  std::uint32_t MaxReadFrameSize = 0;         // 0: 1 MiB
  std::uint32_t MaxConcurrentStreams = 0;     // 0: 250
  std::chrono::nanoseconds ReadIdleTimeout{0};  // PING after this long without frames; 0: 15 s
  std::chrono::nanoseconds PingTimeout{0};    // close when the PING is unanswered; 0: 5 s
  std::chrono::nanoseconds IdleTimeout{0};    // close without open streams; 0: never
  connector::KeepAlive KeepAlive{};           // Idle 0: the whole record becomes 30 s, 10 s, 3
  std::vector<std::string> NextProtos{};      // ALPN offer; empty: "tovik2", "h2"
};

// The configuration with the defaults above filled in.
Config WithDefaults(Config config);
// The HTTP/2 settings of a configuration with its defaults filled in; a
// connector converts its configuration once.
net::h2::Settings H2Settings(const Config& config);

// An established connection to the edge, serving HTTP/2.
//
// Thread safety: see the top of this file.
class Connection {
 public:
  // Serves HTTP/2 on an established connection (Connect makes one; tests may
  // wrap any transport).
  Connection(net::h2::TransportPtr conn, net::h2::Settings settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves until the connection ends (edge closed it, read failure,
  // unanswered PING, Close, completed Shutdown) and every handler returned.
  // `ctx` is the parent of every request's context. Always no error.
  boost::asio::awaitable<Err> Serve(framework::context::Context ctx, net::h2::Handler handler);
  // Starts a graceful end and returns at once: GOAWAY, no new streams, open
  // streams finish, the connection closes about a second after the last.
  Err Shutdown(const framework::context::Context& ctx);
  // Closes the network connection at once.
  Err Close();
  // The network connection (addresses, negotiated protocol).
  net::h2::Transport& Conn() { return server_.GetTransport(); }
  const net::h2::Settings& H2Settings() const { return settings_; }
  net::h2::SessionStats Stats() const { return server_.Stats(); }

 private:
  net::h2::Settings settings_;
  net::h2::ServerConn server_;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// Makes connections to the edge, one per call.
//
// Thread safety: see the top of this file.
class Connector {
 public:
  virtual ~Connector() = default;
  // Dials on `ex`; the connection belongs to `ex`.
  virtual boost::asio::awaitable<Result<ConnectionPtr>> Connect(const framework::context::Context& ctx,
                                                                boost::asio::any_io_executor ex) = 0;
};

using ConnectorPtr = std::shared_ptr<Connector>;

// A TLS connector with the defaults of WithDefaults. The trusted roots are
// OpenSSL's defaults (SSL_CERT_FILE / SSL_CERT_DIR when set), read here.
ConnectorPtr New(Config config);

}  // namespace tovik::tunnel::agent::connector
