#pragma once

// The core of an edge for development and tests: a TLS listener for agents,
// an HTTP/2 client session on every agent connection it accepts (the agent
// dials in, the edge opens the streams), the open connections with a round
// robin over those ready for traffic, and public raw TCP ports whose client
// connections each ride one "tcp" stream.
//
//   auto edge = devedge::Edge::Listen(io.get_executor(), {.alpn = {"h2"}});   // Result<unique_ptr<Edge>>
//   (*edge)->SetOnConnect([](devedge::EdgeConnPtr c) -> asio::awaitable<void> { ... c->SetReady(true); ... });
//   (*edge)->Start();
//   auto port = (*edge)->ExposeTCP("echo", 0);                  // plain TCP in, a "tcp" stream out
//   co_await (*edge)->Stop();                                    // closes everything, waits for every task
//
// Without an on-connect hook every agent connection is ready at once (the
// test edge); with one, the hook decides (the dev edge marks a connection
// ready once the agent registered). The hook runs in the edge's task group
// beside the connection's session; the session ending closes the streams
// the hook holds.
//
// A public TCP client connection waits for the agent's answer on its stream
// (anything but 200 is passed to the client, which is then closed), then
// copies both ways with half-close: the client's EOF ends the request body;
// the end of the response body shuts the edge's sending side down, so the
// client reads EOF. An error closes both ends.
//
// Thread safety: Connections, WaitConnections, OpenConnections, Accepted,
// Offered and the EdgeConn's Close, Shutdown, Closed, Ready and GetExecutor
// from any thread; everything else on the edge's executor (one thread).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/errors/err.hpp"
#include "net/h2/client.hpp"
#include "net/http/headers.hpp"

namespace tovik::framework::async {
class LocalTaskGroup;
}  // namespace tovik::framework::async

namespace tovik::devedge {

namespace asio = boost::asio;

class Edge;

// One accepted agent connection: the edge's HTTP/2 client session on it.
//
// Thread safety: see the top of this file.
class EdgeConn {
 public:
  EdgeConn(net::h2::TransportPtr transport, std::string alpn, std::string remote);
  EdgeConn(const EdgeConn&) = delete;
  EdgeConn& operator=(const EdgeConn&) = delete;

  // Opens a stream to the agent; on the edge's executor.
  Result<net::h2::ClientStream> OpenStream(const net::h2::RequestHead& head, bool end_stream);
  // Drops the connection at once (the agent sees it end, no GOAWAY).
  void Close();
  // GOAWAY: open streams finish, then the connection closes.
  void Shutdown();
  // Whether the connection ended.
  bool Closed() const { return closed_.load(); }
  // Whether public traffic may be sent over it.
  bool Ready() const { return ready_.load(); }
  void SetReady(bool ready) { ready_.store(ready); }
  // The protocol the TLS handshake agreed on, and the agent's address.
  const std::string& Alpn() const { return alpn_; }
  const std::string& Remote() const { return remote_; }
  // A number for log records, unique within the edge.
  std::uint64_t ID() const { return id_; }
  asio::any_io_executor GetExecutor() const { return client_.GetExecutor(); }
  net::h2::ClientConn& Client() { return client_; }

 private:
  friend class Edge;
  net::h2::ClientConn client_;
  std::string alpn_;
  std::string remote_;
  std::uint64_t id_ = 0;
  std::atomic<bool> closed_{false};
  std::atomic<bool> ready_{false};
};

using EdgeConnPtr = std::shared_ptr<EdgeConn>;

// Opens the stream a TCP client connection rides on: POST "/tcp/<stream_id>"
// with the stream type "tcp" and the service name. On the edge's executor.
Result<net::h2::ClientStream> OpenTCPStream(EdgeConn& conn, std::string_view service, std::string_view stream_id);

// The head of the "http" stream a public HTTP request rides on: the
// client's method, authority and target; its headers but the hop-by-hop
// ones, those listed in Connection, Host, Expect and any "Zq-" header of the
// client ("Te: trailers" stays); then the stream type, the service and the
// client protocol ("h1" or "h2").
net::h2::RequestHead HTTPStreamHead(std::string method, std::string authority, std::string target,
                                    const net::http::Headers& in, std::string_view service,
                                    std::string_view client_protocol);

// A fresh EC P-256 key and a certificate for `names` (OpenSSL's
// subjectAltName syntax) signed by itself, valid from an hour ago for a
// week, in PEM; it is its own trust anchor. Tests make theirs with it too.
struct SelfSigned {
  std::string cert_pem;
  std::string key_pem;
};
Result<SelfSigned> MakeSelfSigned(const std::string& names, const std::string& common_name = "tovik dev edge");

// The edge; see the top of this file.
class Edge {
 public:
  struct Options {
    // Where agents connect; port 0 picks a free one.
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
    // ALPN protocols the edge is willing to speak, by preference. When the
    // agent offers none of them the handshake completes without a protocol
    // (the agent then refuses the connection) and the edge drops it.
    std::vector<std::string> alpn = {"tovik2", "h2"};
    // False: listen but never accept, so that a dial hangs in the handshake.
    bool accept = true;
    // PEM files of the certificate chain and key; both empty: a
    // certificate signed by itself is made for `cert_names`.
    std::string cert_file;
    std::string key_file;
    std::string cert_names = "IP:127.0.0.1,DNS:localhost";
    // Offer TLS 1.2 at most.
    bool tls12_only = false;
    // The address public ports listen on.
    std::string public_address = "127.0.0.1";
    // Info records for agents connected and gone, Warn for refused
    // handshakes, through the process logger.
    bool log_records = false;
  };
  // Runs once per agent connection after the TLS handshake; see the top.
  using OnConnect = std::function<asio::awaitable<void>(EdgeConnPtr)>;

  // Sets up TLS and binds the agents' port; nothing is accepted before Start.
  static Result<std::unique_ptr<Edge>> Listen(asio::any_io_executor ex, Options options);
  ~Edge();
  Edge(const Edge&) = delete;
  Edge& operator=(const Edge&) = delete;

  void SetOnConnect(OnConnect hook) { on_connect_ = std::move(hook); }
  // Runs once per agent connection when its session ended.
  using OnClose = std::function<void(const EdgeConnPtr&)>;
  void SetOnClose(OnClose hook) { on_close_ = std::move(hook); }
  void Start();
  // Closes the listener, every public port and connection, and waits for
  // every task of the edge.
  asio::awaitable<void> Stop();

  std::uint16_t Port() const { return port_; }
  // The certificate made at start and its key, in PEM (empty when PEM
  // files were given).
  const std::string& CertPEM() const { return cert_pem_; }
  const std::string& KeyPEM() const { return key_pem_; }

  // Serves one client connection of a public port; the edge's task group
  // holds it. Keep the socket tracked (Track) while it is in use.
  using ClientHandler = std::function<asio::awaitable<void>(asio::ip::tcp::socket, std::string service)>;
  // A port for `service` on `address` (empty: Options::public_address;
  // port 0: a free one) whose every client connection goes to `handler`.
  Result<std::uint16_t> Expose(const std::string& service, std::uint16_t port, ClientHandler handler,
                               const std::string& address = "");
  // A public TCP port for `service`: each client connection one "tcp" stream.
  Result<std::uint16_t> ExposeTCP(const std::string& service, std::uint16_t port);
  // A public WebSocket port for the HTTP service `service`: each client's
  // HTTP/1.1 opening request is carried by CarryWebSocket.
  Result<std::uint16_t> ExposeWebSocket(const std::string& service, std::uint16_t port);
  // Carries the WebSocket opening request of a public HTTP/1.1 client
  // (`head` from HTTPStreamHead) on `conn` as an "http" stream with Zq-u
  // "ws"; `early` holds bytes the client sent after its request head, passed
  // on first. An accepted upgrade is answered 101 with the agent's headers
  // (Zq- names left out) and then carried both ways like a TCP client;
  // anything else is passed to the client, which is then closed. The caller
  // keeps `client` tracked.
  asio::awaitable<void> CarryWebSocket(asio::ip::tcp::socket& client, EdgeConn& conn, const std::string& service,
                                       net::h2::RequestHead head, std::string early);
  // The next ready agent connection, in turn; null when there is none.
  EdgeConnPtr NextConn();
  // A stream ID for log records and TCP paths: "e1", "e2", ...
  std::string NextStreamID();
  // Starts `task` in the edge's task group.
  void Spawn(asio::awaitable<void> task);
  asio::any_io_executor GetExecutor() const { return ex_; }
  const Options& GetOptions() const { return options_; }
  // Whether Stop began.
  bool Stopping() const { return stopping_; }

  // Keeps `socket` on the list Stop closes while the returned guard lives.
  class Tracked;
  Tracked Track(asio::ip::tcp::socket& socket);

  bool WaitConnections(std::size_t n, std::chrono::milliseconds timeout);
  // Waits until every one of `conns` ended.
  bool WaitClosed(const std::vector<EdgeConnPtr>& conns, std::chrono::milliseconds timeout);
  std::size_t OpenConnections() const;
  std::size_t Accepted() const;
  std::vector<EdgeConnPtr> Connections() const;
  std::vector<std::string> Offered() const;

 private:
  struct State;
  Edge(asio::any_io_executor ex, Options options);
  asio::awaitable<void> AcceptAgents();
  asio::awaitable<void> ServeAgent(asio::ip::tcp::socket socket);
  asio::awaitable<void> AcceptClients(asio::ip::tcp::acceptor& acceptor, std::string service, ClientHandler handler);
  asio::awaitable<void> CarryClient(asio::ip::tcp::socket client, std::string service);
  asio::awaitable<void> ServeWebSocketClient(asio::ip::tcp::socket client, std::string service);
  static int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void* arg);

  asio::any_io_executor ex_;
  Options options_;
  std::string cert_pem_;
  std::string key_pem_;
  std::uint16_t port_ = 0;
  OnConnect on_connect_;
  OnClose on_close_;
  std::unique_ptr<State> state_;
  bool stopping_ = false;
  std::size_t next_conn_ = 0;
  std::uint64_t next_stream_ = 0;
  std::uint64_t next_conn_id_ = 0;

  // Shared with other threads.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<EdgeConnPtr> conns_;  // open, oldest first
  std::size_t accepted_ = 0;
  std::vector<std::string> offered_;  // by the latest agent
};

class Edge::Tracked {
 public:
  Tracked(Edge& edge, asio::ip::tcp::socket& socket);
  Tracked(Edge& edge, net::h2::Transport& transport);
  ~Tracked();
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;

 private:
  Edge& edge_;
  const void* key_;
};

}  // namespace tovik::devedge
