#include "tests/support/test_edge.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

#include "framework/async/runtime.hpp"
#include "framework/errors/error.hpp"
#include "net/h2/socket_transport.hpp"
#include "net/h2/test_support.hpp"
#include "tests/support/temp_dir.hpp"
#include "tunnel/common/protocol/protocol.hpp"

namespace tovik::test {
namespace {

namespace h2 = net::h2;
namespace protocol = tunnel::common::protocol;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using h2::testing::kTuple;

// Bytes moved per read in each direction of a public connection.
constexpr std::size_t kChunk = 64 * 1024;

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("test edge: " + what); }

// A fresh EC P-256 key and a self-signed certificate for `names`
// (subjectAltName syntax), valid from an hour ago for a week.
struct SelfSigned {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
  std::string pem;
};

SelfSigned MakeSelfSigned(const std::string& names) {
  SelfSigned out;
  out.key.reset(EVP_EC_gen("P-256"));
  out.cert.reset(X509_new());
  if (!out.key || !out.cert) Fail("cannot make a key");
  X509* x = out.cert.get();
  std::uint32_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof(serial));
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>((serial >> 1) | 1));
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
  X509_set_pubkey(x, out.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tovik test edge"), -1,
                             -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  // Its own trust anchor: a client trusts exactly this certificate.
  const std::pair<int, const char*> extensions[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_subject_alt_name, names.c_str()},
  };
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (ext == nullptr || X509_add_ext(x, ext, -1) != 1) Fail("cannot add a certificate extension");
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(x, out.key.get(), EVP_sha256()) == 0) Fail("cannot sign the certificate");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), x) != 1) Fail("cannot encode the certificate");
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  out.pem.assign(data, static_cast<std::size_t>(len));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// EdgeConn

EdgeConn::EdgeConn(h2::TransportPtr transport) : client_(std::move(transport)) {}

Result<h2::ClientStream> EdgeConn::OpenStream(const h2::RequestHead& head, bool end_stream) {
  return client_.OpenStream(head, end_stream);
}

void EdgeConn::Close() { client_.Close(); }
void EdgeConn::Shutdown() { client_.Shutdown(); }

Result<h2::ClientStream> OpenTCPStream(EdgeConn& conn, std::string_view service, std::string_view stream_id) {
  h2::RequestHead head{"POST", "https", std::string(service), std::string(protocol::kTCPPathPrefix) + std::string(stream_id),
                       {}};
  head.header.Set(protocol::kHeaderStreamType, protocol::kStreamTypeTCP);
  head.header.Set(protocol::kHeaderService, service);
  return conn.OpenStream(head, /*end_stream=*/false);
}

// ---------------------------------------------------------------------------
// TestEdge

namespace detail {

struct EdgeState {
  explicit EdgeState(TestEdge::Options o) : options(std::move(o)) {}

  // Declared first, destroyed last: everything below lives on its loop.
  h2::testing::LoopThread loop;
  TestEdge::Options options;
  TempDir dir;
  std::string cert_file;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{loop.io()};
  std::unique_ptr<framework::async::LocalTaskGroup> group = std::make_unique<framework::async::LocalTaskGroup>();

  // Loop only.
  bool stopping = false;
  std::vector<std::unique_ptr<tcp::acceptor>> publics;
  std::unordered_set<tcp::socket*> sockets;  // handshaking agents and public clients, closed on the way out
  std::vector<EdgeConnPtr> released;         // ended connections, destroyed here on the loop at the end
  std::size_t next_conn = 0;
  std::uint64_t next_stream = 0;

  // Shared with the test thread.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<EdgeConnPtr> conns;  // open, oldest first
  std::size_t accepted = 0;
  std::vector<std::string> offered;  // by the latest agent

  asio::any_io_executor Executor() { return loop.io().get_executor(); }

  // Picks the next open agent connection, in turn; null when there is none.
  EdgeConnPtr NextConn() {
    std::lock_guard lock(mu);
    for (std::size_t tried = 0; tried < conns.size(); ++tried) {
      EdgeConnPtr c = conns[next_conn++ % conns.size()];
      if (!c->Closed() && c->client_.CanTakeNewRequest()) return c;
    }
    return nullptr;
  }

  // The parts of an EdgeConn that only the edge touches.
  static asio::awaitable<void> RunConn(EdgeConn& c) { co_await c.client_.Run(); }
  static void MarkClosed(EdgeConn& c) { c.closed_ = true; }
};

}  // namespace detail

namespace {

using State = detail::EdgeState;

// Keeps a socket on the list the destructor closes, for one scope.
class Tracked {
 public:
  Tracked(State& s, tcp::socket& socket) : s_(s), socket_(socket) { s_.sockets.insert(&socket_); }
  ~Tracked() { s_.sockets.erase(&socket_); }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;

 private:
  State& s_;
  tcp::socket& socket_;
};

// Records the agent's offer and picks the edge's most preferred protocol
// in it.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  auto& s = *static_cast<State*>(arg);
  std::vector<std::string_view> offered;  // views into `in`
  for (unsigned int i = 0; i < inlen && i + 1 + in[i] <= inlen; i += 1 + in[i]) {
    offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), in[i]);
  }
  {
    std::lock_guard lock(s.mu);
    s.offered.assign(offered.begin(), offered.end());
  }
  for (const std::string& wanted : s.options.alpn) {
    const auto it = std::find(offered.begin(), offered.end(), wanted);
    if (it != offered.end()) {
      *out = reinterpret_cast<const unsigned char*>(it->data());
      *outlen = static_cast<unsigned char>(it->size());
      return SSL_TLSEXT_ERR_OK;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;  // go on without a protocol: the agent decides
}

// One agent connection: the TLS handshake, then the HTTP/2 client session
// until it ends.
asio::awaitable<void> ServeAgent(State& s, tcp::socket socket) {
  h2::TlsStream stream(std::move(socket), s.tls);
  {
    Tracked tracked(s, stream.next_layer());
    if (s.stopping) co_return;
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    if (ec) co_return;
  }
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &alpn, &alpn_len);
  if (alpn_len == 0 || s.stopping) co_return;  // no tunnel protocol: drop it

  auto conn = std::make_shared<EdgeConn>(h2::NewTlsTransport(std::move(stream)));
  {
    std::lock_guard lock(s.mu);
    s.conns.push_back(conn);
  }
  s.cv.notify_all();
  co_await State::RunConn(*conn);
  s.released.push_back(conn);
  {
    std::lock_guard lock(s.mu);
    State::MarkClosed(*conn);
    std::erase(s.conns, conn);
  }
  s.cv.notify_all();
}

asio::awaitable<void> AcceptAgents(State& s) {
  for (;;) {
    auto [ec, socket] = co_await s.acceptor.async_accept(kTuple);
    if (ec) co_return;
    {
      std::lock_guard lock(s.mu);
      ++s.accepted;
    }
    s.cv.notify_all();
    s.group->Spawn(s.Executor(), ServeAgent(s, std::move(socket)));
  }
}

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

// Agent -> client, until the end of the response body (true) or an error,
// which closes both sides (false).
asio::awaitable<bool> Downstream(tcp::socket& client, h2::ClientStream& stream, asio::mutable_buffer buf) {
  for (;;) {
    auto n = co_await stream.Read(buf);
    if (!n) {
      if (framework::errors::Is(n.error(), h2::ErrEOF())) co_return true;
      Abort(client, stream);
      co_return false;
    }
    auto [ec, written] = co_await asio::async_write(client, asio::buffer(buf.data(), *n), kTuple);
    if (ec) {
      Abort(client, stream);
      co_return false;
    }
  }
}

// ... and then the edge's sending side: the client reads the end.
asio::awaitable<void> DownstreamHalfClose(tcp::socket& client, h2::ClientStream& stream, asio::mutable_buffer buf) {
  if (co_await Downstream(client, stream, buf)) {
    boost::system::error_code ignored;
    client.shutdown(tcp::socket::shutdown_send, ignored);
  }
}

// One client of a public port, carried over one TCP stream.
asio::awaitable<void> CarryClient(State& s, tcp::socket client, std::string service) {
  Tracked tracked(s, client);
  EdgeConnPtr conn = s.NextConn();
  if (!conn) co_return;  // no agent: the client sees its connection close
  auto opened = OpenTCPStream(*conn, service, "e" + std::to_string(++s.next_stream));
  if (!opened) co_return;
  h2::ClientStream stream = std::move(*opened);
  if (co_await stream.ReadResponse()) co_return;
  // Two fixed buffers for the whole connection, one per direction.
  auto buffers = std::make_unique<char[]>(2 * kChunk);
  const asio::mutable_buffer up(buffers.get(), kChunk), down(buffers.get() + kChunk, kChunk);
  if (stream.Status() != 200) {
    // A refusal: the client gets what the agent said, then the end.
    stream.CloseSend();
    co_await DownstreamHalfClose(client, stream, down);
    co_return;
  }
  // The directions end on their own: at their ends, on an error (which
  // closes both sides), or when the edge closes the sockets and connections.
  framework::async::LocalTaskGroup directions;
  directions.Spawn(s.Executor(), Upstream(client, stream, up));
  directions.Spawn(s.Executor(), DownstreamHalfClose(client, stream, down));
  co_await directions.Wait();
}

// One WebSocket client of a public port: its HTTP/1.1 opening request goes
// to the agent as an "http" stream with Zq-u "ws"; a 200 with Zq-u "ws"
// becomes 101 towards the client, and the bytes are then carried both ways.
// Any other answer reaches the client with Connection close.
asio::awaitable<void> CarryWebSocket(State& s, tcp::socket client, std::string service) {
  Tracked tracked(s, client);
  EdgeConnPtr conn = s.NextConn();
  if (!conn) co_return;
  std::string raw;
  std::size_t end = std::string::npos;
  char piece[4096];
  while ((end = raw.find("\r\n\r\n")) == std::string::npos && raw.size() < 64 * 1024) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(piece), kTuple);
    if (ec) co_return;
    raw.append(piece, n);
  }
  if (end == std::string::npos || end + 4 != raw.size()) co_return;  // no bytes before the answer
  // Request line and fields, folded into the stream's head.
  h2::RequestHead head{"", "https", "", "", {}};
  std::size_t line_end = raw.find("\r\n");
  const std::string line = raw.substr(0, line_end);
  const std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 <= sp1) co_return;
  head.method = line.substr(0, sp1);
  head.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  for (std::size_t at = line_end + 2; at < end;) {
    const std::size_t eol = raw.find("\r\n", at);
    const std::string field = raw.substr(at, eol - at);
    at = eol + 2;
    const std::size_t colon = field.find(':');
    if (colon == std::string::npos) co_return;
    std::string name = field.substr(0, colon), value = field.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (h2::CanonicalHeaderKey(name) == "Host") {
      head.authority = value;
    } else {
      head.header.Add(name, value);
    }
  }
  head.header.Set(protocol::kHeaderStreamType, protocol::kStreamTypeHTTP);
  head.header.Set(protocol::kHeaderService, service);
  head.header.Set(protocol::kHeaderClientProtocol, protocol::kClientProtocolHTTP1);
  head.header.Set(protocol::kHeaderUpgrade, protocol::kUpgradeWebSocket);
  auto opened = conn->OpenStream(head, false);
  if (!opened) co_return;
  h2::ClientStream stream = std::move(*opened);
  if (Err err = co_await stream.ReadResponse()) co_return;
  const bool upgraded = stream.Status() == 200 && stream.Header().Get(protocol::kHeaderUpgrade) == protocol::kUpgradeWebSocket;
  std::string answer = upgraded ? "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                : "HTTP/1.1 " + std::to_string(stream.Status()) + " Refused\r\nConnection: close\r\n";
  for (const auto& entry : stream.Header()) {
    if (entry.name.starts_with("Zq-")) continue;
    for (const auto& v : entry.values) answer += entry.name + ": " + v + "\r\n";
  }
  answer += "\r\n";
  if (auto [ec, n] = co_await asio::async_write(client, asio::buffer(answer), kTuple); ec) co_return;
  auto buffers = std::make_unique<char[]>(2 * kChunk);
  const asio::mutable_buffer up(buffers.get(), kChunk), down(buffers.get() + kChunk, kChunk);
  if (!upgraded) {
    stream.CloseSend();
    co_await DownstreamHalfClose(client, stream, down);
    co_return;
  }
  framework::async::LocalTaskGroup directions;
  directions.Spawn(s.Executor(), Upstream(client, stream, up));
  directions.Spawn(s.Executor(), DownstreamHalfClose(client, stream, down));
  co_await directions.Wait();
}

asio::awaitable<void> AcceptClients(State& s, tcp::acceptor& acceptor, std::string service, bool websocket) {
  for (;;) {
    auto [ec, client] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    client.set_option(tcp::no_delay(true), ec);
    if (websocket) {
      s.group->Spawn(s.Executor(), CarryWebSocket(s, std::move(client), service));
    } else {
      s.group->Spawn(s.Executor(), CarryClient(s, std::move(client), service));
    }
  }
}

asio::awaitable<void> StopEdge(State& s) {
  s.stopping = true;
  boost::system::error_code ignored;
  s.acceptor.close(ignored);
  for (auto& a : s.publics) a->close(ignored);
  for (tcp::socket* socket : s.sockets) socket->close(ignored);
  {
    std::lock_guard lock(s.mu);
    for (auto& c : s.conns) c->Close();
  }
  s.group->Cancel();
  co_await s.group->Wait();
}

}  // namespace

TestEdge::TestEdge() : TestEdge(Options{}) {}

TestEdge::TestEdge(Options options) : state_(std::make_unique<State>(std::move(options))) {
  State& s = *state_;
  SelfSigned id = MakeSelfSigned(s.options.cert_names);
  s.cert_file = s.dir.Write("edge.crt", id.pem);
  SSL_CTX* ctx = s.tls.native_handle();
  if (SSL_CTX_use_certificate(ctx, id.cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, id.key.get()) != 1) {
    Fail("cannot load the certificate");
  }
  if (s.options.tls12_only) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_alpn_select_cb(ctx, &SelectAlpn, &s);
  const tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(any.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(any);
  s.acceptor.listen();
  port_ = s.acceptor.local_endpoint().port();
  if (s.options.accept) Spawn(AcceptAgents(s));
}

TestEdge::~TestEdge() {
  State& s = *state_;
  s.loop.Run(StopEdge(s));
  s.loop.Call([&s] {
    s.group.reset();
    s.publics.clear();
    s.released.clear();
    return 0;
  });
}

std::string TestEdge::Addr() const { return "127.0.0.1:" + std::to_string(port_); }
const std::string& TestEdge::CertFile() const { return state_->cert_file; }

bool TestEdge::WaitConnections(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->conns.size() >= n; });
}

std::size_t TestEdge::OpenConnections() const {
  std::lock_guard lock(state_->mu);
  return state_->conns.size();
}

std::size_t TestEdge::Accepted() const {
  std::lock_guard lock(state_->mu);
  return state_->accepted;
}

std::vector<EdgeConnPtr> TestEdge::Connections() const {
  std::lock_guard lock(state_->mu);
  return state_->conns;
}

void TestEdge::DropAll() {
  const auto conns = Connections();
  for (const auto& c : conns) c->Close();
  std::unique_lock lock(state_->mu);
  const bool gone = state_->cv.wait_for(lock, std::chrono::seconds(30), [&] {
    return std::all_of(conns.begin(), conns.end(), [](const EdgeConnPtr& c) { return c->Closed(); });
  });
  if (!gone) Fail("connections did not close");
}

std::vector<std::string> TestEdge::Offered() const {
  std::lock_guard lock(state_->mu);
  return state_->offered;
}

std::uint16_t TestEdge::Expose(const std::string& service, bool websocket) {
  State& s = *state_;
  return s.loop.Call([&s, service, websocket] {
    auto& acceptor = *s.publics.emplace_back(std::make_unique<tcp::acceptor>(
        s.loop.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    s.group->Spawn(s.Executor(), AcceptClients(s, acceptor, service, websocket));
    return acceptor.local_endpoint().port();
  });
}

std::uint16_t TestEdge::ExposeTCP(const std::string& service) { return Expose(service, false); }
std::uint16_t TestEdge::ExposeWebSocket(const std::string& service) { return Expose(service, true); }

h2::testing::LoopThread& TestEdge::Loop() { return state_->loop; }
asio::io_context& TestEdge::io() { return state_->loop.io(); }
asio::any_io_executor TestEdge::GetExecutor() { return state_->Executor(); }

void TestEdge::Spawn(asio::awaitable<void> task) {
  State& s = *state_;
  asio::post(s.loop.io(), [&s, task = std::move(task)]() mutable { s.group->Spawn(s.Executor(), std::move(task)); });
}

}  // namespace tovik::test
