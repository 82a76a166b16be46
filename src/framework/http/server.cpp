/*
 * Serves HTTP over plain TCP or TLS with coroutines. Listen binds the socket, Serve starts the
 * accept loop on the executor, and each connection gets a coroutine that reads a request, runs the
 * router, writes the answer and repeats. They share one state object holding the acceptor, the
 * table of open connections and the shutdown flag. Shutdown closes the acceptor and the idle
 * connections, then waits until the rest have left the table or the time is up. Listen has to
 * succeed before Serve is called.
 */
#include "framework/http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>

#include "framework/async/context_await.hpp"
#include "framework/async/runtime.hpp"
#include "framework/logging/logging.hpp"
#include "framework/text/text.hpp"
#include "net/http/hostport.hpp"

namespace tovik::framework::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// The endpoints read no bodies; the limit keeps a client from filling memory.
constexpr std::uint64_t kBodyLimit = 1024 * 1024;
constexpr const char* kPlainText = "text/plain; charset=utf-8";

std::string FormatEndpoint(const tcp::endpoint& ep) {
  return net::http::JoinHostPort(ep.address().to_string(), ep.port());
}

template <class Message>
void AddFields(Message& message, const Headers& header) {
  for (const auto& e : header) {
    // insert adds where set would replace, so a header with several values gives one field line
    // for each.
    for (const auto& value : e.values) message.insert(e.name, value);
  }
}

// These errors concern a single connection or a passing shortage. The accept loop retries after
// them and gives up on others.
bool IsTemporaryAcceptError(const boost::system::error_code& ec) {
  namespace e = asio::error;
  return ec == e::no_descriptors || ec == e::no_buffer_space || ec == e::no_memory || ec == e::connection_aborted ||
         ec == e::interrupted || ec == boost::system::errc::too_many_files_open_in_system;
}

// Requests are parsed and responses serialized by Beast's synchronous
// parser and serializer, which know nothing of the stream; the coroutines
// below only move bytes. That keeps Beast's composed operations from being
// compiled once per stream type.
using RequestParser = bhttp::request_parser<bhttp::string_body>;
constexpr std::size_t kReadSize = 4096;

// Feeds the buffered bytes to the parser; wanting more is not an error.
boost::system::error_code Feed(RequestParser& parser, beast::flat_buffer& buffer) {
  boost::system::error_code ec;
  // Stops at the end of one message, so the first bytes of a following request stay in the buffer
  // for the next parser.
  while (buffer.size() > 0 && !parser.is_done()) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    // The unused bytes stay buffered, so a header line cut in two is offered again together with
    // what is read next.
    if (ec == bhttp::error::need_more) return {};
    if (ec) return ec;
    if (used == 0) break;
  }
  return {};
}

// The parser's verdict when the peer closed the connection.
boost::system::error_code AtEndOfStream(RequestParser& parser) {
  // Closing before the first byte is the usual end of a connection that was kept open. Closing in
  // the middle of a message makes put_eof report a partial message.
  if (!parser.got_some()) return bhttp::error::end_of_stream;
  boost::system::error_code ec;
  parser.put_eof(ec);
  return ec;
}

template <class Body>
std::string Serialize(bhttp::response<Body>& res) {
  bhttp::response_serializer<Body> serializer(res);
  std::string out;
  boost::system::error_code ec;
  do {
    // The serializer hands out its output in pieces and moves on only after consume, so each piece
    // is appended to the string and then consumed in full.
    serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      const std::size_t n = asio::buffer_size(buffers);
      const std::size_t at = out.size();
      out.resize(at + n);
      asio::buffer_copy(asio::buffer(out.data() + at, n), buffers);
      serializer.consume(n);
    });
  } while (!ec && !serializer.is_done());
  return out;
}

// The answer to a request the parser refused, or empty when the connection
// just ends (the peer left, the transport failed).
std::string RefusalFor(const boost::system::error_code& ec) {
  // Errors from outside the parser's category come from the transport and get no answer, nor do a
  // clean end and a message cut short. Of the rest, a body over the limit gives 413 and everything
  // else 400.
  if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category() ||
      ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    return {};
  }
  const bool too_big = ec == bhttp::error::body_limit;
  // Beast writes the version as ten times the major number plus the minor, so 11 is HTTP/1.1.
  bhttp::response<bhttp::string_body> res{too_big ? bhttp::status::payload_too_large : bhttp::status::bad_request, 11};
  res.set(bhttp::field::content_type, kPlainText);
  res.set(bhttp::field::connection, "close");
  res.body() = too_big ? "413 Request Entity Too Large" : "400 Bad Request";
  res.prepare_payload();
  return Serialize(res);
}

// The wire form of a handler's answer.
std::string ResponseBytes(ResponseWriter& w, const Request& req, unsigned version, bool keep_alive) {
  // A HEAD answer states the length of the body the handler wrote but leaves the body out, because
  // the client would take those bytes for the start of the next answer.
  if (req.Method == "HEAD") {
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(w.Status()), version};
    AddFields(res, w.Header());
    res.content_length(w.Body().size());
    res.keep_alive(keep_alive);
    return Serialize(res);
  }
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(w.Status()), version};
  AddFields(res, w.Header());
  res.body() = w.Body();
  res.keep_alive(keep_alive);
  // Sets the length from the body, so it has to come after the body is filled in.
  res.prepare_payload();
  return Serialize(res);
}

void NotFound(ResponseWriter& w, Request&) {
  w.Header().Set("Content-Type", kPlainText);
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

}  // namespace

// ----------------------------------------------------------------------------
// Request, ResponseWriter

std::string_view Request::Path() const {
  // Without a question mark find gives npos and the whole target is kept, so "/metrics?x=1" and
  // "/metrics" both give "/metrics".
  std::string_view t = Target;
  return t.substr(0, t.find('?'));
}

void ResponseWriter::WriteHeader(int status) {
  // Zero means that no status has been chosen yet, and the first choice wins.
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view data) {
  // Settles on 200 unless a status was set before, so a handler must call WriteHeader ahead of its
  // first Write to send another one.
  WriteHeader(200);
  body_.append(data);
}

void ResponseWriter::Reset() {
  header_ = Headers();
  // Back to "not chosen", which is what lets the next WriteHeader take effect.
  status_ = 0;
  body_.clear();
}

// ----------------------------------------------------------------------------
// Router

void Router::Use(Middleware middleware) {
  if (!routes_.empty()) {
    std::fprintf(stderr, "http router: all middlewares must be installed before the routes\n");
    std::abort();
  }
  middlewares_.push_back(std::move(middleware));
}

void Router::Handle(std::string path, Handler handler) {
  routes_.emplace_back(std::move(path), Route{std::move(handler), false});
}

void Router::Get(std::string path, Handler handler) {
  routes_.emplace_back(std::move(path), Route{std::move(handler), true});
}

void Router::Dispatch(ResponseWriter& w, Request& r) const {
  const std::string_view path = r.Path();
  // Paths must match exactly, and the first registered match ends the search. A later route with
  // the same path is not tried, even after a 405.
  for (const auto& [p, route] : routes_) {
    if (p != path) continue;
    if (route.get_only && r.Method != "GET") {
      w.Header().Set("Allow", "GET");
      w.WriteHeader(405);
      return;
    }
    route.handler(w, r);
    return;
  }
  NotFound(w, r);
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) {
  // Built on the first request and then kept. The innermost handler captures this, so the router
  // must stay at the same address for as long as the chain is used.
  if (!chain_) {
    Handler h = [this](ResponseWriter& w2, Request& r2) { Dispatch(w2, r2); };
    // Wrapping from last to first leaves the first middleware outermost: installing A then B gives
    // A(B(Dispatch)), so A sees the request first and the answer last.
    for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) h = (*it)(std::move(h));
    chain_ = std::move(h);
  }
  chain_(w, r);
}

// ----------------------------------------------------------------------------
// Server

// Everything in the state is used on the server's executor, except the
// acceptor set up by Listen while nothing is served.
struct Server::State : std::enable_shared_from_this<State> {
  // The acceptor is built from the member, not from the parameter, which has been moved from by
  // then. This relies on ex being declared before acceptor.
  State(std::unique_ptr<Router> r, asio::any_io_executor e) : router(std::move(r)), ex(std::move(e)), acceptor(ex) {}

  std::unique_ptr<Router> router;
  asio::any_io_executor ex;
  tcp::acceptor acceptor;
  async::LocalTaskGroup group;

  struct Conn {
    // Starts out true, so a shutdown also closes a connection that is still in its TLS handshake.
    bool idle = true;
    std::function<void()> close;
  };
  bool shutting_down = false;
  // True from StartServing until the accept loop has ended. Drained checks it because the loop
  // could still add a connection.
  bool accepting = false;
  std::uint64_t next_conn = 1;
  std::unordered_map<std::uint64_t, Conn> conns;
  asio::steady_timer* shutdown_wake = nullptr;  // the timer a running Shutdown waits on

  void Changed() {
    // Cancelling the wait makes a running Shutdown resume and check Drained again.
    if (shutdown_wake != nullptr) shutdown_wake->cancel();
  }

  bool Drained() const { return conns.empty() && !accepting; }

  void Fail(const Err& err) {
    logging::Error(context::Background(), "failed to run http server", logging::ErrAttr(err));
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }

  void EndAccepting() {
    accepting = false;
    Changed();
  }

  std::uint64_t Register(std::function<void()> close) {
    const std::uint64_t id = next_conn++;
    conns.emplace(id, Conn{true, std::move(close)});
    return id;
  }

  void Unregister(std::uint64_t id) {
    conns.erase(id);
    Changed();
  }

  // False when the server is shutting down: the connection should end.
  bool SetIdle(std::uint64_t id, bool idle) {
    // Only the step to idle is refused. A request whose first bytes have arrived is still answered
    // during a shutdown.
    if (idle && shutting_down) return false;
    // The id must be registered: the index operator would otherwise add an entry that no
    // connection removes, and Drained would stay false.
    conns[id].idle = idle;
    return true;
  }

  bool ShuttingDown() const { return shutting_down; }

  void CloseIdle(bool all) {
    shutting_down = true;
    // Copied out first, so that nothing is closed while the map is being walked.
    std::vector<std::function<void()>> closers;
    for (auto& [id, c] : conns) {
      if (all || c.idle) closers.push_back(c.close);
    }
    boost::system::error_code ignored;
    // Ends a pending accept with operation_aborted, on which the accept loop leaves.
    acceptor.close(ignored);
    for (auto& close : closers) close();
  }

  void StartServing(std::optional<TLSFiles> tls) {
    shutting_down = false;
    // Set before the loop is spawned, so a Shutdown arriving before the loop's first step still
    // waits for it.
    accepting = true;
    group.Spawn(ex, AcceptLoop(shared_from_this(), std::move(tls)));
  }

  asio::awaitable<Err> Shutdown(std::shared_ptr<State> self, std::chrono::nanoseconds timeout) {
    (void)self;  // keeps the state alive
    // Fixed once, so that repeated wake-ups do not stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    CloseIdle(/*all=*/false);
    asio::steady_timer wake(ex);
    // Points at a local timer, so it has to be null again before this coroutine ends; Changed
    // would otherwise cancel a timer that is gone.
    shutdown_wake = &wake;
    // One wake-up may not be enough: with two connections left, the first to end wakes the loop,
    // which finds the other and waits again for the same deadline.
    while (!Drained() && std::chrono::steady_clock::now() < deadline) {
      wake.expires_at(deadline);
      co_await wake.async_wait(async::kUseTuple);  // woken by every change
    }
    shutdown_wake = nullptr;
    // Busy connections are left running at this point. The shutdown flag stays set, so they end
    // after their current answer.
    if (!Drained()) co_return errors::Plain("timed out");
    co_return Err{};
  }

  asio::awaitable<void> AcceptLoop(std::shared_ptr<State> self, std::optional<TLSFiles> tls) {
    (void)self;  // keeps the state alive
    // Shared, because TLS connections can go on after this loop has ended and still need the
    // context.
    std::shared_ptr<ssl::context> tls_ctx;
    if (tls) {
      tls_ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
      // Leaves TLS 1.2 and newer.
      tls_ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      boost::system::error_code ec;
      tls_ctx->use_certificate_chain_file(tls->CertFile, ec);
      if (ec) {
        Fail(errors::Annotated(fmt::format("load certificate {}: {}", tls->CertFile, ec.message()), errors::FromCode(ec)));
        // Needed on each way out of this coroutine: with accepting still true, a later Shutdown
        // would wait until its timeout.
        EndAccepting();
        co_return;
      }
      tls_ctx->use_private_key_file(tls->KeyFile, ssl::context::pem, ec);
      if (ec) {
        Fail(errors::Annotated(fmt::format("load private key {}: {}", tls->KeyFile, ec.message()), errors::FromCode(ec)));
        EndAccepting();
        co_return;
      }
    }
    auto ex = co_await asio::this_coro::executor;
    // Delay between retries: 5, 10, 20 milliseconds and so on, doubling up to 640 and then held at
    // 1000. A successful accept sets it back to zero.
    std::chrono::milliseconds backoff{0};
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(async::kUseTuple);
      if (ec) {
        // The flag is checked as well because the acceptor may be closed during a retry delay. The
        // next accept then fails with another code than operation_aborted.
        if (ec == asio::error::operation_aborted || ShuttingDown()) break;
        if (IsTemporaryAcceptError(ec)) {
          // Out of descriptors or memory: wait and try again, as the
          // condition usually passes.
          backoff = std::min<std::chrono::milliseconds>(backoff == backoff.zero() ? std::chrono::milliseconds(5) : backoff * 2,
                                                        std::chrono::seconds(1));
          asio::steady_timer timer(ex, backoff);
          auto [tec] = co_await timer.async_wait(async::kUseTuple);
          if (tec) break;
          continue;
        }
        Fail(errors::Annotated(fmt::format("accept: {}", ec.message()), errors::FromCode(ec)));
        break;
      }
      backoff = backoff.zero();
      boost::system::error_code rec;
      // The form with an error code does not throw when the client has already gone.
      std::string remote = FormatEndpoint(socket.remote_endpoint(rec));
      if (tls_ctx) {
        group.Spawn(ex, Connection(shared_from_this(), ssl::stream<tcp::socket>(std::move(socket), *tls_ctx),
                                   std::move(remote), tls_ctx));
      } else {
        group.Spawn(ex, Connection(shared_from_this(), std::move(socket), std::move(remote), nullptr));
      }
    }
    EndAccepting();
  }

  template <class Stream>
  asio::awaitable<void> Connection(std::shared_ptr<State> self, Stream stream, std::string remote,
                                   std::shared_ptr<ssl::context> keep_tls) {
    (void)self;      // keeps the state alive
    (void)keep_tls;  // the TLS context must outlive the stream
    // The closer refers to the stream in this coroutine's frame, so it may be called only while
    // the id is registered.
    const std::uint64_t id = Register([&stream] {
      boost::system::error_code ignored;
      stream.lowest_layer().close(ignored);
    });
    constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;
    bool ok = true;
    if constexpr (kTls) {
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, async::kUseTuple);
      ok = !ec;
    }
    // A failed handshake skips the requests but still goes through the closing and unregistering
    // below.
    if (ok) co_await ServeRequests(stream, remote, id);
    boost::system::error_code ignored;
    // Tells the client that no more data follows before the socket is closed. Errors are ignored,
    // as the peer may have left first.
    if constexpr (!kTls) stream.shutdown(tcp::socket::shutdown_send, ignored);
    stream.lowest_layer().close(ignored);
    // Comes last, since Shutdown takes an empty table to mean that the connections are closed.
    Unregister(id);
  }

  // Reads one request into `parser`, the bytes already buffered first.
  template <class Stream>
  static asio::awaitable<boost::system::error_code> ReadRequest(Stream& stream, beast::flat_buffer& buffer,
                                                                RequestParser& parser) {
    for (;;) {
      // Parsing goes before reading. A request already complete in the buffer would otherwise wait
      // for bytes that may not come.
      if (auto ec = Feed(parser, buffer)) co_return ec;
      if (parser.is_done()) co_return boost::system::error_code();
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadSize), async::kUseTuple);
      // A TLS peer that drops the connection without a closing message gives stream_truncated,
      // which is handled like a plain end of stream.
      if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return AtEndOfStream(parser);
      if (ec) co_return ec;
      buffer.commit(n);
    }
  }

  template <class Stream>
  asio::awaitable<void> ServeRequests(Stream& stream, const std::string& remote, std::uint64_t id) {
    // Kept across requests, because a client may send the next request before it has read the last
    // answer.
    beast::flat_buffer buffer;
    for (;;) {
      if (buffer.size() == 0) {
        // Idle until the next request's first bytes: a shutdown may close
        // the connection now.
        if (!SetIdle(id, true)) co_return;
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), async::kUseTuple);
        // From here until the answer is written, a shutdown leaves this connection open.
        SetIdle(id, false);
        if (ec) co_return;
        buffer.commit(n);
      }
      // A parser handles a single message, so each request needs a new one.
      RequestParser parser;
      // Makes one put call go on from the header into the body instead of stopping between them.
      parser.eager(true);
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      if (auto ec = co_await ReadRequest(stream, buffer, parser)) {
        const std::string refusal = RefusalFor(ec);
        if (!refusal.empty()) co_await asio::async_write(stream, asio::buffer(refusal), async::kUseTuple);
        co_return;
      }
      auto& msg = parser.get();
      Request req;
      req.Method = std::string(msg.method_string());
      req.Target = std::string(msg.target());
      for (const auto& field : msg) req.Header.Add(std::string(field.name_string()), std::string(field.value()));
      // The body alone is moved out. The header stays intact in msg, where the version and
      // keep-alive are still read below.
      req.Body = std::move(msg.body());
      req.RemoteAddr = remote;
      ResponseWriter w;
      try {
        router->ServeHTTP(w, req);
      } catch (...) {
        // The recovery middleware normally answers first; this keeps the
        // server's worker alive whatever a handler does.
        w.Reset();
        w.WriteHeader(500);
      }
      // A shutdown that began while the request was being read ends the connection after this
      // answer.
      const bool keep_alive = msg.keep_alive() && !ShuttingDown();
      if (!w.Body().empty() && !w.Header().Has("Content-Type")) w.Header().Set("Content-Type", kPlainText);
      const std::string response = ResponseBytes(w, req, msg.version(), keep_alive);
      // The buffer only refers to the string, which stays in the coroutine's frame until the write
      // has finished.
      auto [wec, written] = co_await asio::async_write(stream, asio::buffer(response), async::kUseTuple);
      if (wec || !keep_alive) co_return;
    }
  }
};

Server::Server(std::unique_ptr<Router> router, const asio::any_io_executor& ex)
    : state_(std::make_shared<State>(std::move(router), ex)) {}

Server::~Server() {
  // Posted because the state belongs to the executor. The captured pointer keeps it alive after
  // the server is gone, and the destructor does not wait for the closing to happen.
  asio::post(state_->ex, [s = state_] {
    s->CloseIdle(/*all=*/true);
    s->group.Cancel();
  });
}

Router& Server::GetRouter() { return *state_->router; }

Result<std::string> Server::Listen(const std::string& address) {
  auto fail = [&](std::string_view op, const boost::system::error_code& ec) -> Result<std::string> {
    return std::unexpected(
        errors::Annotated(fmt::format("listen tcp {}: {}: {}", address, op, ec.message()), errors::FromCode(ec)));
  };
  auto split = net::http::SplitHostPort(address);
  if (!split) return fail("address", asio::error::invalid_argument);
  auto port_number = net::http::ParsePort(split->port);
  if (!port_number) return fail("address", asio::error::invalid_argument);
  const std::string& host = split->host;
  const std::string& port = split->port;

  tcp::endpoint endpoint;
  boost::system::error_code ec;
  if (host.empty()) {
    // The IPv6 wildcard. Turning v6_only off further down lets the same socket take IPv4 clients
    // too.
    endpoint = tcp::endpoint(tcp::v6(), *port_number);
  } else if (auto ip = asio::ip::make_address(host, ec); !ec) {
    endpoint = tcp::endpoint(ip, *port_number);
  } else {
    tcp::resolver resolver(state_->ex);
    auto results = resolver.resolve(host, port, ec);
    if (ec || results.empty()) return fail("lookup " + host, ec ? ec : asio::error::host_not_found);
    endpoint = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        endpoint = r.endpoint();
        break;
      }
    }
  }

  tcp::acceptor& acceptor = state_->acceptor;
  // Drops the listener of an earlier run, because an acceptor that is already open cannot be
  // opened again.
  acceptor.close(ec);
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail("socket", ec);
  // Allows binding while old connections on the port are still in TIME_WAIT, as after a quick
  // restart.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (host.empty()) acceptor.set_option(asio::ip::v6_only(false), ec);
  boost::system::error_code ignored;
  if (acceptor.bind(endpoint, ec); ec) {
    acceptor.close(ignored);
    return fail("bind", ec);
  }
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    acceptor.close(ignored);
    return fail("listen", ec);
  }
  // Read back from the socket, so a requested port 0 comes out as the port the system picked.
  tcp::endpoint bound = acceptor.local_endpoint(ec);
  return FormatEndpoint(bound);
}

void Server::Serve(std::optional<TLSFiles> tls) {
  // Returns before the loop has begun, so a later failure, such as an unreadable key file, shows
  // up in the log and not here.
  asio::post(state_->ex, [s = state_, tls = std::move(tls)]() mutable { s->StartServing(std::move(tls)); });
}

Err Server::Shutdown(std::chrono::nanoseconds timeout) {
  // The state is also passed as an argument, which gives the coroutine its own reference while it
  // runs.
  return async::RunBlocking(state_->ex, state_->Shutdown(state_, timeout));
}

std::unique_ptr<Server> NewServer(const std::function<void(Router&)>& register_routes,
                                  const asio::any_io_executor& ex) {
  auto router = std::make_unique<Router>();
  // The order matters. Recoverer is outermost and so catches what the others throw, and RequestID
  // comes before RequestIDAttr, which reads its result. Routes follow, because Use aborts once a
  // route exists.
  router->Use(Recoverer());
  router->Use(RealIP());
  router->Use(RequestID());
  router->Use(InjectTrace());
  router->Use(RequestIDAttr());
  if (register_routes) register_routes(*router);
  return std::make_unique<Server>(std::move(router), ex);
}

}  // namespace tovik::framework::http
