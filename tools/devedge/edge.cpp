/*
 * Accepts agents over TLS, runs an HTTP/2 client session on each connection and carries public
 * clients through those sessions as streams. Listen prepares the certificate, the ALPN choice and
 * the port, Start spawns the accept loop, and ServeAgent takes a socket from its handshake into
 * conns_. Public clients come in through Expose; NextConn picks a connection for each, and
 * Upstream and Downstream copy the bytes. The coroutines share state_ on the executor, while mu_
 * and cv_ serve callers on other threads. Stop has to finish before the edge is destroyed, because
 * the spawned tasks use its members.
 */
#include "tools/devedge/edge.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "framework/async/runtime.hpp"
#include "framework/errors/error.hpp"
#include "framework/logging/logging.hpp"
#include "net/asio/tuple.hpp"
#include "net/h2/socket_transport.hpp"
#include "tunnel/common/protocol/protocol.hpp"

namespace tovik::devedge {

namespace errors = framework::errors;
namespace h2 = net::h2;
namespace logging = framework::logging;
namespace protocol = tunnel::common::protocol;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

using tovik::net::kTuple;
// Bytes moved per read in each direction of a public TCP connection.
constexpr std::size_t kChunk = 64 * 1024;

// Runs an OpenSSL PEM writer against a memory BIO. Failure comes back as an empty string, which
// MakeSelfSigned checks for both the certificate and the key.
std::string PEMOf(int (*write)(BIO*, void*), void* object) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || write(bio.get(), object) != 1) return {};
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  // The data pointer leads into the BIO's own memory, so the bytes are copied before the BIO is
  // freed on return.
  return std::string(data, static_cast<std::size_t>(len));
}

int WriteCert(BIO* bio, void* x) { return PEM_write_bio_X509(bio, static_cast<X509*>(x)); }
// The null cipher leaves the key unencrypted, so loading it needs no passphrase.
int WriteKey(BIO* bio, void* k) {
  return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr);
}

// Opens, binds and listens; the bound port.
Result<std::uint16_t> Bind(tcp::acceptor& acceptor, const std::string& address, std::uint16_t port) {
  // Each step below runs only while ec is clear, so the error reported is that of the first step
  // that failed. The address option has to be set before bind to have an effect.
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) return std::unexpected(errors::Annotated("bad address " + address, errors::FromCode(ec)));
  const tcp::endpoint at(ip, port);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return std::unexpected(
        errors::Annotated("cannot listen on " + address + ":" + std::to_string(port), errors::FromCode(ec)));
  }
  // With port 0 the system chooses the port, so the real number is known only after the bind and
  // is read back here.
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(errors::FromCode(ec));
  return local.port();
}

}  // namespace

Result<SelfSigned> MakeSelfSigned(const std::string& names, const std::string& common_name) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return std::unexpected(errors::Plain("cannot make a key"));
  X509* x = cert.get();
  std::uint32_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof(serial));
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(x, 2);
  // Shifting and setting the low bit keeps the serial positive and nonzero, also where long has 32
  // bits: 0 becomes 1 and 0xFFFFFFFF becomes 0x7FFFFFFF.
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>((serial >> 1) | 1));
  // Validity starts an hour in the past, so a peer whose clock is a little behind still accepts
  // the certificate. It ends seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
  X509_set_pubkey(x, key.get());
  // This pointer leads into the certificate, so adding the CN changes the subject in place. The
  // issuer is a copy of the name and has to be set after that.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  // CA:TRUE lets the certificate act as its own trust root when a client is given it as a CA file.
  const std::pair<int, const char*> extensions[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_subject_alt_name, names.c_str()},
  };
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    // X509_add_ext stores a copy, so the extension made here is freed whether or not it was added.
    // Freeing null is allowed.
    const bool added = ext != nullptr && X509_add_ext(x, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    if (!added) return std::unexpected(errors::Plain("cannot add the certificate extension " + std::string(value)));
  }
  // The signature covers all fields and extensions, so it comes after the last change. X509_sign
  // returns the signature's length, and 0 means failure.
  if (X509_sign(x, key.get(), EVP_sha256()) == 0) return std::unexpected(errors::Plain("cannot sign the certificate"));
  SelfSigned out{PEMOf(&WriteCert, x), PEMOf(&WriteKey, key.get())};
  if (out.cert_pem.empty() || out.key_pem.empty()) return std::unexpected(errors::Plain("cannot encode the certificate"));
  return out;
}

// ---------------------------------------------------------------------------
// EdgeConn

EdgeConn::EdgeConn(h2::TransportPtr transport, std::string alpn, std::string remote)
    : client_(std::move(transport)), alpn_(std::move(alpn)), remote_(std::move(remote)) {}

Result<h2::ClientStream> EdgeConn::OpenStream(const h2::RequestHead& head, bool end_stream) {
  return client_.OpenStream(head, end_stream);
}

void EdgeConn::Close() { client_.Close(); }
void EdgeConn::Shutdown() { client_.Shutdown(); }

// Opens the stream for one raw TCP client. The service name serves as the authority and also goes
// in a header, and the ID ends the path. The request stays open because the client's bytes follow
// as its body.
Result<h2::ClientStream> OpenTCPStream(EdgeConn& conn, std::string_view service, std::string_view stream_id) {
  h2::RequestHead head{"POST", "https", std::string(service),
                       std::string(protocol::kTCPPathPrefix) + std::string(stream_id), {}};
  head.header.Set(protocol::kHeaderStreamType, protocol::kStreamTypeTCP);
  head.header.Set(protocol::kHeaderService, service);
  return conn.OpenStream(head, /*end_stream=*/false);
}

h2::RequestHead HTTPStreamHead(std::string method, std::string authority, std::string target,
                               const net::http::Headers& in, std::string_view service,
                               std::string_view client_protocol) {
  h2::RequestHead head{std::move(method), "http", std::move(authority), std::move(target), {}};
  // Names listed in Connection are hop-by-hop for this one request. With "Connection: keep-alive,
  // X-Hop", a header X-Hop is dropped as well.
  const std::set<std::string> listed = net::http::ConnectionHeaderTokens(in);
  for (const auto& e : in) {
    // Internal headers from a client are dropped, so it can't choose the service or stream type
    // itself. Host is left out because the authority carries it.
    if (net::http::IsHopByHopHeader(e.name) || protocol::IsInternalHeader(e.name) || listed.contains(e.name) ||
        e.name == "Host" || e.name == "Expect") {
      continue;
    }
    for (const std::string& value : e.values) head.header.Add(e.name, value);
  }
  // The one hop-by-hop value a service needs to see (gRPC asks for it).
  for (const std::string& te : in.Values("Te")) {
    if (te == "trailers") head.header.Set("Te", "trailers");
  }
  // Set after the copy, so these values come from the edge alone.
  head.header.Set(protocol::kHeaderStreamType, protocol::kStreamTypeHTTP);
  head.header.Set(protocol::kHeaderService, service);
  head.header.Set(protocol::kHeaderClientProtocol, client_protocol);
  return head;
}

// ---------------------------------------------------------------------------
// Edge

struct Edge::State {
  explicit State(const asio::any_io_executor& ex) : acceptor(ex) {}
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor;
  framework::async::LocalTaskGroup group;
  // Held by pointer, so an acceptor keeps its address when the vector grows; AcceptClients holds a
  // reference to it for as long as it runs.
  std::vector<std::unique_ptr<tcp::acceptor>> publics;
  // Handshaking agents and public clients, closed by Stop.
  std::unordered_map<const void*, std::function<void()>> closers;
  // Ended connections, kept so that they are destroyed with the edge, on
  // its executor, whoever else held them.
  std::vector<EdgeConnPtr> released;
};

// Registers a way for Stop to close the socket, keyed by the socket's address. The closure keeps a
// reference, so the socket has to outlive this object and must not be moved to another place
// meanwhile.
Edge::Tracked::Tracked(Edge& edge, tcp::socket& socket) : edge_(edge), key_(&socket) {
  edge_.state_->closers.emplace(key_, [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
}
Edge::Tracked::Tracked(Edge& edge, h2::Transport& transport) : edge_(edge), key_(&transport) {
  edge_.state_->closers.emplace(key_, [&transport] { transport.Close(); });
}
// Removes the entry while the socket or transport still exists, so Stop never calls a closure
// whose target is gone.
Edge::Tracked::~Tracked() { edge_.state_->closers.erase(key_); }
Edge::Tracked Edge::Track(tcp::socket& socket) { return Tracked(*this, socket); }

Edge::Edge(asio::any_io_executor ex, Options options)
    : ex_(std::move(ex)), options_(std::move(options)), state_(std::make_unique<State>(ex_)) {}

Edge::~Edge() = default;

// Makes an edge that is bound but accepts nothing until Start. A failure at any step returns the
// error, and the half-built edge goes with its unique_ptr.
Result<std::unique_ptr<Edge>> Edge::Listen(asio::any_io_executor ex, Options options) {
  std::unique_ptr<Edge> edge(new Edge(std::move(ex), std::move(options)));
  const Options& o = edge->options_;
  SSL_CTX* ctx = edge->state_->tls.native_handle();
  // True when exactly one of the two names is given. With neither, a certificate is made below.
  if (o.cert_file.empty() != o.key_file.empty()) {
    return std::unexpected(errors::Plain("a certificate file needs its key file and the other way round"));
  }
  if (o.cert_file.empty()) {
    auto id = MakeSelfSigned(o.cert_names);
    if (!id) return std::unexpected(id.error());
    boost::system::error_code ec;
    edge->state_->tls.use_certificate_chain(asio::buffer(id->cert_pem), ec);
    if (!ec) edge->state_->tls.use_private_key(asio::buffer(id->key_pem), ssl::context::pem, ec);
    if (ec) return std::unexpected(errors::Annotated("cannot load the certificate", errors::FromCode(ec)));
    // The PEM texts are moved only after the TLS context has read them.
    edge->cert_pem_ = std::move(id->cert_pem);
    edge->key_pem_ = std::move(id->key_pem);
  } else {
    boost::system::error_code ec;
    edge->state_->tls.use_certificate_chain_file(o.cert_file, ec);
    if (ec) return std::unexpected(errors::Annotated("cannot load the certificate " + o.cert_file, errors::FromCode(ec)));
    edge->state_->tls.use_private_key_file(o.key_file, ssl::context::pem, ec);
    if (ec) return std::unexpected(errors::Annotated("cannot load the key " + o.key_file, errors::FromCode(ec)));
  }
  if (o.tls12_only) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  // The callback gets a plain pointer to the edge. It stays valid when the unique_ptr is handed
  // on, since the edge itself doesn't move.
  SSL_CTX_set_alpn_select_cb(ctx, &Edge::SelectAlpn, edge.get());

  auto port = Bind(edge->state_->acceptor, o.address, o.port);
  if (!port) return std::unexpected(port.error());
  edge->port_ = *port;
  return edge;
}

// With the accept option off, the port stays bound and listening but no agent is taken from it.
void Edge::Start() {
  if (options_.accept) Spawn(AcceptAgents());
}

void Edge::Spawn(asio::awaitable<void> task) { state_->group.Spawn(ex_, std::move(task)); }

// The counter goes up first, so the IDs run "e1", "e2" and so on, without repeats within one edge.
std::string Edge::NextStreamID() { return "e" + std::to_string(++next_stream_); }

// Records the agent's offer and picks the edge's most preferred protocol in it.
int Edge::SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                     unsigned int inlen, void* arg) {
  // The offer is a list of length-prefixed names. For "h2" and "tovik2" it is 10 bytes long: the
  // first entry starts at 0, the next at 3, and 3 + 1 + 6 = 10 still fits. An entry that would run
  // past the end stops the loop.
  auto& edge = *static_cast<Edge*>(arg);
  std::vector<std::string_view> offered;  // views into `in`
  for (unsigned int i = 0; i < inlen && i + 1 + in[i] <= inlen; i += 1 + in[i]) {
    offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), in[i]);
  }
  {
    // The handshake runs on the executor while Offered may be called from another thread. The
    // names are copied because the views end with this call.
    std::lock_guard lock(edge.mu_);
    edge.offered_.assign(offered.begin(), offered.end());
  }
  // The outer loop follows the edge's list, so its order decides and not the agent's. With
  // "tovik2" before "h2" here, an agent offering both gets "tovik2".
  for (const std::string& wanted : edge.options_.alpn) {
    const auto it = std::find(offered.begin(), offered.end(), wanted);
    if (it != offered.end()) {
      *out = reinterpret_cast<const unsigned char*>(it->data());
      *outlen = static_cast<unsigned char>(it->size());
      // The result points into the client's offer, which OpenSSL allows; the bytes only have to
      // last until the callback returns.
      return SSL_TLSEXT_ERR_OK;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;  // go on without a protocol: the agent decides
}

asio::awaitable<void> Edge::AcceptAgents() {
  for (;;) {
    auto [ec, socket] = co_await state_->acceptor.async_accept(kTuple);
    if (ec) {
      if (stopping_ || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: the listener stays, the agent retries.
      if (options_.log_records) logging::Warn({}, "cannot accept an agent connection", logging::ErrAttr(errors::FromCode(ec)));
      continue;
    }
    {
      std::lock_guard lock(mu_);
      // Counts sockets as they are accepted, so agents that later fail the handshake are included.
      ++accepted_;
    }
    cv_.notify_all();
    Spawn(ServeAgent(std::move(socket)));
  }
}

// One agent connection: the TLS handshake, then the HTTP/2 client session
// (and the on-connect hook) until it ends.
asio::awaitable<void> Edge::ServeAgent(tcp::socket socket) {
  boost::system::error_code ignored;
  const auto peer = socket.remote_endpoint(ignored);
  const std::string remote = peer.address().to_string() + ":" + std::to_string(peer.port());
  auto transport = h2::NewTlsTransport(std::move(socket), state_->tls.native_handle(), h2::TlsRole::kServer);
  {
    Tracked tracked(*this, *transport);
    // Stop may have gone through the closers before this task first ran. Its socket would then be
    // closed by nobody, so the flag is checked before the handshake starts.
    if (stopping_) co_return;
    if (auto ec = co_await transport->Handshake()) {
      if (options_.log_records && !stopping_) {
        logging::Warn({}, "agent TLS handshake failed", logging::String("remote", remote),
                      logging::ErrAttr(errors::FromCode(ec)));
      }
      co_return;
    }
  }
  std::string alpn = transport->NegotiatedProtocol();
  // An empty protocol means the handshake went through without a common one. Such a connection is
  // dropped here and never enters conns_.
  if (alpn.empty() || stopping_) {
    if (options_.log_records && alpn.empty()) {
      logging::Warn({}, "agent connection refused: no tunnel protocol in common", logging::String("remote", remote));
    }
    co_return;
  }
  auto conn = std::make_shared<EdgeConn>(std::move(transport), std::move(alpn), remote);
  conn->id_ = ++next_conn_id_;
  // Without a hook nothing else would mark the connection ready. With one, it stays out of
  // NextConn's choice until it is marked ready.
  if (!on_connect_) conn->SetReady(true);
  {
    std::lock_guard lock(mu_);
    conns_.push_back(conn);
  }
  cv_.notify_all();
  if (options_.log_records) {
    logging::Info({}, "agent connected", logging::Uint64("conn", conn->ID()), logging::String("remote", remote),
                  logging::String("alpn", conn->Alpn()));
  }
  if (on_connect_) {
    // The hook lives beside the session; the session's end ends the hook's streams.
    Spawn(on_connect_(conn));
  }
  // Returns when the session is over, so everything below is teardown. The connection stops being
  // ready first and then leaves conns_.
  co_await conn->client_.Run();
  conn->SetReady(false);
  state_->released.push_back(conn);
  {
    std::lock_guard lock(mu_);
    // The flag and the removal change under one lock, so a waiting thread sees both or neither.
    conn->closed_ = true;
    std::erase(conns_, conn);
  }
  cv_.notify_all();
  if (options_.log_records) logging::Info({}, "agent connection ended", logging::Uint64("conn", conn->ID()));
  // Called last, when Connections no longer lists this connection.
  if (on_close_) on_close_(conn);
}

// Chooses connections in turn and tries each at most once. With three connections and next_conn_
// at 4, it looks at indexes 1, 2 and 0. It returns null when none is open, ready and able to take
// a request; with no connections the loop body, and so the modulo, never runs.
EdgeConnPtr Edge::NextConn() {
  std::lock_guard lock(mu_);
  for (std::size_t tried = 0; tried < conns_.size(); ++tried) {
    EdgeConnPtr c = conns_[next_conn_++ % conns_.size()];
    if (!c->Closed() && c->Ready() && c->client_.CanTakeNewRequest()) return c;
  }
  return nullptr;
}

namespace {

// Ends a public connection on an error: both sides go at once.
void Abort(tcp::socket& client, h2::ClientStream& stream) {
  boost::system::error_code ignored;
  client.close(ignored);
  stream.Close();
}

// Client -> agent: the client's end of input ends the request body. When
// the stream can take no more (the agent ended it, maybe after a complete
// answer that is still being passed on) the other direction decides how
// the connection ends.
asio::awaitable<void> Upstream(tcp::socket& client, h2::ClientStream& stream, asio::mutable_buffer buf) {
  for (;;) {
    // The next read starts only after the previous chunk was written to the stream, so the single
    // buffer is enough and a slow stream slows the client down.
    auto [ec, n] = co_await client.async_read_some(buf, kTuple);
    if (ec == asio::error::eof) {
      stream.CloseSend();
      co_return;
    }
    if (ec) {
      Abort(client, stream);
      co_return;
    }
    if (co_await stream.Write(asio::buffer(buf.data(), n))) co_return;
  }
}

// Agent -> client until the end of the response body, then the edge's
// sending side is shut down: the client reads the end. An error closes both.
asio::awaitable<void> Downstream(tcp::socket& client, h2::ClientStream& stream, asio::mutable_buffer buf) {
  for (;;) {
    auto n = co_await stream.Read(buf);
    if (!n) {
      // A complete body also arrives as an error value, ErrEOF. Only other errors cut the
      // connection off.
      if (!errors::Is(n.error(), h2::ErrEOF())) {
        Abort(client, stream);
        co_return;
      }
      boost::system::error_code ignored;
      // Only the sending half is closed, so Upstream can still pass on what the client sends.
      client.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    auto [ec, written] = co_await asio::async_write(client, asio::buffer(buf.data(), *n), kTuple);
    if (ec) {
      Abort(client, stream);
      co_return;
    }
  }
}

}  // namespace

// Carries one raw TCP client from accept to close. It owns the socket, so each early return closes
// the client's connection. Nothing is read from the client until the agent has answered the
// stream.
asio::awaitable<void> Edge::CarryClient(tcp::socket client, std::string service) {
  Tracked tracked(*this, client);
  EdgeConnPtr conn = NextConn();
  if (!conn) {
    if (options_.log_records) logging::Warn({}, "stream refused: no agent connected", logging::String("service", service));
    co_return;  // the client sees its connection close
  }
  auto opened = OpenTCPStream(*conn, service, NextStreamID());
  if (!opened) co_return;
  h2::ClientStream stream = std::move(*opened);
  if (co_await stream.ReadResponse()) co_return;
  // Two fixed buffers for the whole connection, one per direction.
  auto buffers = std::make_unique<char[]>(2 * kChunk);
  const asio::mutable_buffer up(buffers.get(), kChunk), down(buffers.get() + kChunk, kChunk);
  if (stream.Status() != 200) {
    if (options_.log_records) {
      logging::Warn({}, "stream refused by the agent", logging::String("service", service),
                    logging::Int("status", stream.Status()),
                    logging::String("origin_error", stream.Header().Get(protocol::kHeaderOriginError)));
    }
    // A refusal: the client gets what the agent said, then the end.
    stream.CloseSend();
    // Only the agent's answer is passed on; no Upstream runs, so the client's bytes are left
    // unread.
    co_await Downstream(client, stream, down);
    co_return;
  }
  // The directions end on their own: at their ends, on an error (which
  // closes both sides), or when Stop closes the sockets and connections.
  framework::async::LocalTaskGroup directions;
  directions.Spawn(ex_, Upstream(client, stream, up));
  directions.Spawn(ex_, Downstream(client, stream, down));
  // Both tasks use the socket, stream and buffers of this coroutine by reference, so it must not
  // return before they are done.
  co_await directions.Wait();
}

// A client of a WebSocket port: its opening request read as it is (nothing
// may follow it before the answer), then carried.
asio::awaitable<void> Edge::ServeWebSocketClient(tcp::socket client, std::string service) {
  Tracked tracked(*this, client);
  EdgeConnPtr conn = NextConn();
  if (!conn) co_return;
  std::string raw;
  std::size_t end = std::string::npos;
  char piece[4096];
  // Reads until the blank line that ends the head. The size is checked before each read, so the
  // loop stops once 64 KiB have come without one.
  while ((end = raw.find("\r\n\r\n")) == std::string::npos && raw.size() < 64 * 1024) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(piece), kTuple);
    if (ec) co_return;
    raw.append(piece, n);
  }
  // The blank line must be the last thing received; four is the length of its two line breaks.
  if (end == std::string::npos || end + 4 != raw.size()) co_return;  // no bytes before the answer
  const std::size_t line_end = raw.find("\r\n");
  const std::string line = raw.substr(0, line_end);
  // The target lies between the first and the last space. In "GET /chat HTTP/1.1" these are at 3
  // and 9, which gives five characters from 4, "/chat". A line with fewer than two spaces is
  // refused.
  const std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 <= sp1) co_return;
  net::http::Headers fields;
  // `end` is where the last field's line break begins, so that field is still found whole and the
  // loop then stops. A request without fields starts past `end` and skips the loop.
  for (std::size_t at = line_end + 2; at < end;) {
    const std::size_t eol = raw.find("\r\n", at);
    const std::string field = raw.substr(at, eol - at);
    at = eol + 2;
    const std::size_t colon = field.find(':');
    if (colon == std::string::npos) co_return;
    std::string value = field.substr(colon + 1);
    // For a value of spaces only, the search finds nothing and the erase clears the whole string.
    value.erase(0, value.find_first_not_of(' '));
    fields.Add(field.substr(0, colon), value);
  }
  h2::RequestHead head = HTTPStreamHead(line.substr(0, sp1), fields.Get("Host"), line.substr(sp1 + 1, sp2 - sp1 - 1),
                                        fields, service, protocol::kClientProtocolHTTP1);
  // The connection is passed by reference; the shared pointer in this coroutine keeps it alive
  // until the carrying ends.
  co_await CarryWebSocket(client, *conn, service, std::move(head), {});
}

asio::awaitable<void> Edge::CarryWebSocket(tcp::socket& client, EdgeConn& conn, const std::string& service,
                                           h2::RequestHead head, std::string early) {
  // HTTPStreamHead drops the client's Upgrade and Connection headers, so the wish to upgrade
  // travels in this internal one.
  head.header.Set(protocol::kHeaderUpgrade, protocol::kUpgradeWebSocket);
  auto opened = conn.OpenStream(head, false);
  if (!opened) co_return;
  h2::ClientStream stream = std::move(*opened);
  // Bytes already read from the client go out first, ahead of anything Upstream will read.
  if (!early.empty() && co_await stream.Write(asio::buffer(early))) co_return;
  if (Err err = co_await stream.ReadResponse()) co_return;
  // Both signs are needed: a 200 without the upgrade header is an ordinary answer and counts as a
  // refusal.
  const bool upgraded =
      stream.Status() == 200 && stream.Header().Get(protocol::kHeaderUpgrade) == protocol::kUpgradeWebSocket;
  if (!upgraded && options_.log_records) {
    logging::Warn({}, "WebSocket upgrade refused by the agent", logging::String("service", service),
                  logging::Int("status", stream.Status()),
                  logging::String("origin_error", stream.Header().Get(protocol::kHeaderOriginError)));
  }
  // The stream's 200 becomes the 101 that a WebSocket client expects. A refusal keeps its number,
  // so 403 is sent as "HTTP/1.1 403 Refused" with its body after it.
  std::string answer = upgraded ? "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                : "HTTP/1.1 " + std::to_string(stream.Status()) + " Refused\r\nConnection: close\r\n";
  for (const auto& entry : stream.Header()) {
    if (protocol::IsInternalHeader(entry.name)) continue;
    for (const auto& v : entry.values) answer += entry.name + ": " + v + "\r\n";
  }
  answer += "\r\n";
  // The whole head is written before the directions start, so no stream bytes can get ahead of it.
  if (auto [ec, n] = co_await asio::async_write(client, asio::buffer(answer), kTuple); ec) co_return;
  auto buffers = std::make_unique<char[]>(2 * kChunk);
  const asio::mutable_buffer up(buffers.get(), kChunk), down(buffers.get() + kChunk, kChunk);
  if (!upgraded) {
    stream.CloseSend();
    co_await Downstream(client, stream, down);
    co_return;
  }
  framework::async::LocalTaskGroup directions;
  directions.Spawn(ex_, Upstream(client, stream, up));
  directions.Spawn(ex_, Downstream(client, stream, down));
  co_await directions.Wait();
}

// The service and handler are taken by value because this loop outlives the Expose call that
// spawned it. Each client gets its own task, so a slow one doesn't hold up the next accept.
asio::awaitable<void> Edge::AcceptClients(tcp::acceptor& acceptor, std::string service, ClientHandler handler) {
  for (;;) {
    auto [ec, client] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (stopping_ || ec == asio::error::operation_aborted) co_return;
      continue;
    }
    client.set_option(tcp::no_delay(true), ec);
    Spawn(handler(std::move(client), service));
  }
}

// The lambda only passes its arguments on to CarryClient, which takes them by value, so the
// running task needs the edge but not the lambda.
Result<std::uint16_t> Edge::ExposeTCP(const std::string& service, std::uint16_t port) {
  return Expose(service, port,
                [this](tcp::socket client, std::string name) { return CarryClient(std::move(client), std::move(name)); });
}

Result<std::uint16_t> Edge::ExposeWebSocket(const std::string& service, std::uint16_t port) {
  return Expose(service, port, [this](tcp::socket client, std::string name) {
    return ServeWebSocketClient(std::move(client), std::move(name));
  });
}

Result<std::uint16_t> Edge::Expose(const std::string& service, std::uint16_t port, ClientHandler handler,
                                   const std::string& address) {
  auto acceptor = std::make_unique<tcp::acceptor>(ex_);
  // An empty address falls back to the public address of the options. The bind happens before
  // anything is stored or spawned, so a port in use leaves no trace in the edge.
  auto bound_port = Bind(*acceptor, address.empty() ? options_.public_address : address, port);
  if (!bound_port) return std::unexpected(errors::Prefix(service + ": ", bound_port.error()));
  const std::uint16_t bound = *bound_port;
  tcp::acceptor& a = *state_->publics.emplace_back(std::move(acceptor));
  Spawn(AcceptClients(a, service, std::move(handler)));
  return bound;
}

asio::awaitable<void> Edge::Stop() {
  // Set before anything is closed, so the accept loops and handshakes that wake up know the edge
  // is ending.
  stopping_ = true;
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
  for (auto& a : state_->publics) a->close(ignored);
  for (const auto& [key, close] : state_->closers) close();
  // Connections returns a copy, so mu_ isn't held while the sessions are closed.
  for (const auto& c : Connections()) c->Close();
  state_->group.Cancel();
  // The tasks still have to run to their ends after being closed and cancelled. Waiting here lets
  // them release what they use of the edge.
  co_await state_->group.Wait();
}

// Blocks the calling thread, so it must not be called on the only thread that runs the executor:
// no connection could be added then. False means the time ran out first.
bool Edge::WaitConnections(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return conns_.size() >= n; });
}

// Holds for connections no longer in conns_, since the caller's pointers keep them alive. An empty
// list is true at once.
bool Edge::WaitClosed(const std::vector<EdgeConnPtr>& conns, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return std::all_of(conns.begin(), conns.end(), [](const EdgeConnPtr& c) { return c->Closed(); });
  });
}

std::size_t Edge::OpenConnections() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

std::size_t Edge::Accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

std::vector<EdgeConnPtr> Edge::Connections() const {
  std::lock_guard lock(mu_);
  return conns_;
}

// The offer of the latest handshake that carried one. OpenSSL skips the callback for a client
// without ALPN, so such a handshake leaves the earlier offer in place.
std::vector<std::string> Edge::Offered() const {
  std::lock_guard lock(mu_);
  return offered_;
}

}  // namespace tovik::devedge
