/*
 * Accepts connections in one coroutine and serves each in another, reading a request in pieces,
 * recording it and then handing it to the test's reply function. The coroutines share a State
 * through shared_ptr, so it outlives the HTTPOrigin while any of them is still finishing.
 * Destruction closes the sockets, which makes pending operations fail and the coroutines run to
 * their end.
 */
#include "tests/support/http_origin.hpp"

#include <zlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/buffer_body.hpp>

#include <atomic>
#include <future>
#include <list>
#include <mutex>
#include <tuple>
#include <utility>

#include "net/asio/tuple.hpp"
#include "tests/support/loopback.hpp"

namespace tovik::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
using tovik::net::kTuple;
}  // namespace

// The counters are atomic and the requests are locked because tests read them from other threads.
// The list of open sockets has no lock and must only be touched on the io_context.
struct HTTPOrigin::State {
  State(asio::io_context& io, OriginReply r, bool keep)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), reply(std::move(r)), keep_bodies(keep) {}
  tcp::acceptor acceptor;
  OriginReply reply;
  bool keep_bodies;
  std::atomic<int> accepted{0};
  std::atomic<int> closed{0};
  std::list<tcp::socket*> open;  // on the io_context
  mutable std::mutex mu;
  std::vector<OriginRequest> requests;  // guarded by mu
};

namespace {

asio::awaitable<void> Serve(std::shared_ptr<HTTPOrigin::State> st, tcp::socket s, int id) {
  // Stores the address of a socket that lives in this coroutine's frame, so the entry has to be
  // erased before the coroutine ends.
  auto it = st->open.insert(st->open.end(), &s);
  // Kept across requests, because a read may already have taken in bytes of the next one.
  beast::flat_buffer buffer;
  std::string chunk(64 * 1024, '\0');
  OriginConn conn(s);
  for (;;) {
    // A Beast parser handles a single message, so each request gets a new one.
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(1 << 20);
    // Lifts Beast's default limit on request bodies, which large uploads would exceed.
    parser.body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read_header(s, buffer, parser, kTuple);
    if (ec) break;
    OriginRequest req;
    req.body_sum = kChecksumStart;
    while (!ec && !parser.is_done()) {
      // The parser advances these fields as it fills the chunk, so they are reset before each
      // read. Afterwards size holds the space left: 55536 left of 65536 means 10000 bytes arrived.
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      std::tie(ec, n) = co_await bhttp::async_read(s, buffer, parser, kTuple);
      // need_buffer only says that the chunk is full, so the loop goes on with an empty one.
      if (ec == bhttp::error::need_buffer) ec = {};
      const std::size_t got = chunk.size() - parser.get().body().size;
      const std::string_view piece(chunk.data(), got);
      req.body_size += got;
      req.body_sum = Checksum(piece, req.body_sum);
      if (st->keep_bodies) req.body.append(piece);
    }
    // A request whose body breaks off is neither recorded nor answered.
    if (ec) break;
    auto& msg = parser.get();
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& f : msg) req.header.Add(f.name_string(), f.value());
    req.chunked = parser.chunked();
    req.conn = id;
    {
      // Recorded before the reply, so a client that has its answer will find its request in
      // Requests(). The lock is released before the coroutine suspends.
      std::lock_guard lock(st->mu);
      st->requests.push_back(req);
    }
    if (!co_await st->reply(req, conn)) break;
  }
  st->open.erase(it);
  boost::system::error_code ignored;
  s.close(ignored);
  ++st->closed;
}

asio::awaitable<void> Accept(std::shared_ptr<HTTPOrigin::State> st) {
  for (;;) {
    auto [ec, s] = co_await st->acceptor.async_accept(kTuple);
    // Closing the acceptor in the destructor ends the loop here.
    if (ec) co_return;
    const int id = ++st->accepted;
    // Test-only: the reply functions throw nothing.
    asio::co_spawn(st->acceptor.get_executor(), Serve(st, std::move(s), id), asio::detached);
  }
}

}  // namespace

asio::awaitable<bool> OriginConn::Write(std::string_view raw) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(raw.data(), raw.size()), kTuple);
  co_return !ec;
}

asio::awaitable<void> OriginConn::Pause(std::chrono::milliseconds d) {
  asio::steady_timer t(socket_.get_executor(), d);
  co_await t.async_wait(kTuple);
}

std::string Answer(int status, std::string_view headers, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  out += headers;
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Sized for the worst case, so one deflate call with Z_FINISH can complete. The string is then
  // cut to the bytes produced.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

HTTPOrigin::HTTPOrigin(asio::io_context& io, OriginReply reply, bool keep_bodies)
    : state_(std::make_shared<State>(io, std::move(reply), keep_bodies)) {
  asio::co_spawn(io, Accept(state_), asio::detached);
}

// Closes the sockets on the io_context, where they are used, and waits for that. The context must
// therefore be running on another thread; destroying the origin from a handler on its only thread
// would wait forever.
HTTPOrigin::~HTTPOrigin() {
  std::promise<void> closed;
  asio::post(state_->acceptor.get_executor(), [&] {
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
    // The failed reads resume their coroutines later, not inside this loop, so the list doesn't
    // change during the walk.
    for (tcp::socket* s : state_->open) s->close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
}

std::string HTTPOrigin::Target() const {
  return "127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port());
}

int HTTPOrigin::Accepted() const { return state_->accepted.load(); }

int HTTPOrigin::Closed() const { return state_->closed.load(); }

std::vector<OriginRequest> HTTPOrigin::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

}  // namespace tovik::test
