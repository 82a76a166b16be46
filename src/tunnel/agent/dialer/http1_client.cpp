#include "tunnel/agent/dialer/http1_client.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/read.hpp>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/async/context_await.hpp"
#include "framework/errors/err.hpp"
#include "framework/text/text.hpp"
#include "net/stream/byte_stream.hpp"
#include "net/stream/socket_stream.hpp"
#include "tunnel/agent/dialer/gzip.hpp"
#include "tunnel/agent/dialer/per_worker.hpp"

namespace tovik::tunnel::agent::dialer::detail {

namespace asio = boost::asio;
namespace async = framework::async;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace context = framework::context;
namespace errors = framework::errors;
namespace pool = common::pool;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {
// Informational answers skipped before a final one, at most.
constexpr int kMaxInformational = 5;
// Read buffer of a connection while it carries a response body.
constexpr std::size_t kBodyReadBuffer = 64 * 1024;
}  // namespace

namespace {

// A response parser that keeps the fields in the agent's header map (no
// limit per field beyond the head's, no exceptions) and puts body bytes
// straight into the buffer the reader gave.
class ResponseParser final : public bhttp::basic_parser<false> {
 public:
  int Status() const { return status_; }
  net::http::Headers& Header() { return header_; }
  // Where the next body bytes go.
  void SetBuffer(asio::mutable_buffer b) {
    out_ = static_cast<char*>(b.data());
    left_ = b.size();
  }
  // Bytes put into the buffer since SetBuffer.
  std::size_t Left() const { return left_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int, beast::error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, beast::error_code&) override { status_ = code; }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    header_.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    if (left_ == 0) {
      ec = bhttp::error::need_buffer;
      return 0;
    }
    const std::size_t n = std::min(left_, body.size());
    std::memcpy(out_, body.data(), n);
    out_ += n;
    left_ -= n;
    return n;
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  int status_ = 0;
  net::http::Headers header_;
  char* out_ = nullptr;
  std::size_t left_ = 0;
};

// The receive buffer of a connection to a local service, fixed. A body is
// read a transfer buffer at a time, as fast as the edge takes it, so under
// load the socket's buffer stays nearly full; with the kernel's own sizing
// it grows to megabytes, and the window a read of 64 KiB frees is then too
// small a part of it to be announced at once: a service that corks its
// sends (nginx with tcp_nopush) stalls for tens of milliseconds. Measured
// with 1 MiB answers eight at a time: p99 21 to 40 ms, and nginx spending
// three times the CPU per answer; with this buffer p99 7 to 9 ms. The
// kernel doubles the figure for its bookkeeping.
constexpr int kLocalReceiveBuffer = 1024 * 1024;

// One connection to a local service with the bytes read past the last
// message.
struct Conn {
  Conn(tcp::socket s, std::string t) : socket(std::move(s)), target(std::move(t)) {
    buffer.reserve(kKeptReadBuffer);
    boost::system::error_code ignored;  // a socket that refuses keeps the kernel's sizing
    socket.set_option(asio::socket_base::receive_buffer_size(kLocalReceiveBuffer), ignored);
  }
  tcp::socket socket;
  beast::flat_buffer buffer;
  std::string target;
  Clock::time_point idle_since{};
  bool reused = false;
  bool reusable = true;  // false once a request went out incomplete
};
using ConnPtr = std::unique_ptr<Conn>;

// Whether an idle connection can carry a request: the service has neither
// closed it nor sent anything unasked.
bool StillIdle(Conn& c) {
  char b;
  const ssize_t n = ::recv(c.socket.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void CloseConn(Conn& c) {
  boost::system::error_code ignored;
  c.socket.close(ignored);
}

}  // namespace

// What all workers' pools share.
struct SharedState {
  Settings settings;
  ConnectFunc connect;
  std::atomic<int> idle_total{0};

  // The count of idle connections to `target` over all workers; a worker
  // asks once per target it keeps connections for.
  std::shared_ptr<std::atomic<int>> TargetCount(const std::string& target) {
    std::lock_guard lock(mu);
    auto& count = per_target[target];
    if (!count) count = std::make_shared<std::atomic<int>>(0);
    return count;
  }

 private:
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<std::atomic<int>>> per_target;  // guarded by mu
};

namespace {

// The idle connections of one worker.
//
// Thread safety: everything on the worker's executor.
class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
  // Idle connections of one target on this worker, oldest first, and the
  // target's count over all workers.
  struct Idle {
    std::deque<ConnPtr> conns;
    std::shared_ptr<std::atomic<int>> total;
  };

 public:
  WorkerPool(asio::any_io_executor ex, std::shared_ptr<SharedState> shared)
      : ex_(std::move(ex)), shared_(std::move(shared)), timer_(ex_) {}
  ~WorkerPool() { CloseIdle(); }

  const asio::any_io_executor& Executor() const { return ex_; }

  // The most recently used live idle connection to `target`, or nullptr.
  ConnPtr Get(const std::string& target) {
    auto it = idle_.find(target);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second.conns;
    while (!list.empty()) {
      ConnPtr c = std::move(list.back());
      list.pop_back();
      Forget(it->second, 1);
      if (StillIdle(*c)) {
        c->reused = true;
        return c;
      }
      CloseConn(*c);
    }
    return nullptr;
  }

  // Keeps a connection whose last exchange ended cleanly, within the limits.
  void Put(ConnPtr c) {
    if (!c->socket.is_open() || !c->reusable || c->buffer.size() != 0) return CloseConn(*c);
    Idle& entry = idle_[c->target];
    if (!entry.total) entry.total = shared_->TargetCount(c->target);
    if (entry.total->fetch_add(1) >= shared_->settings.MaxIdleConnsPerHost) {
      entry.total->fetch_sub(1);
      return CloseConn(*c);
    }
    if (shared_->idle_total.fetch_add(1) >= shared_->settings.MaxIdleConns) {
      if (!EvictOldest()) {
        shared_->idle_total.fetch_sub(1);
        entry.total->fetch_sub(1);
        return CloseConn(*c);
      }
    }
    auto& list = entry.conns;
    if (c->buffer.capacity() > kKeptReadBuffer) {
      c->buffer.shrink_to_fit();
      c->buffer.reserve(kKeptReadBuffer);
    }
    c->idle_since = Clock::now();
    list.push_back(std::move(c));
    ++count_;
    Arm();
  }

  void CloseIdle() {
    for (auto& [target, entry] : idle_) {
      for (auto& c : entry.conns) CloseConn(*c);
      Forget(entry, static_cast<int>(entry.conns.size()));
      entry.conns.clear();
    }
    timer_.cancel();
    armed_ = false;
  }

 private:
  void Forget(Idle& entry, int n) {
    count_ -= n;
    shared_->idle_total.fetch_sub(n);
    entry.total->fetch_sub(n);
  }

  // Closes the oldest idle connection of this worker; false when none.
  bool EvictOldest() {
    Idle* oldest = nullptr;
    for (auto& [target, entry] : idle_) {
      if (!entry.conns.empty() &&
          (oldest == nullptr || entry.conns.front()->idle_since < oldest->conns.front()->idle_since)) {
        oldest = &entry;
      }
    }
    if (oldest == nullptr) return false;
    CloseConn(*oldest->conns.front());
    oldest->conns.pop_front();
    Forget(*oldest, 1);
    return true;
  }

  // One pending wait at a time, for the earliest expiry; the sweep arms the
  // next one.
  void Arm() {
    if (armed_ || count_ == 0) return;
    Clock::time_point earliest = Clock::time_point::max();
    for (auto& [target, entry] : idle_) {
      if (!entry.conns.empty()) earliest = std::min(earliest, entry.conns.front()->idle_since);
    }
    armed_ = true;
    timer_.expires_at(earliest + std::chrono::duration_cast<Clock::duration>(shared_->settings.IdleConnTimeout));
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      if (auto self = weak.lock()) self->Sweep();
    });
  }

  void Sweep() {
    armed_ = false;
    const auto limit = Clock::now() - std::chrono::duration_cast<Clock::duration>(shared_->settings.IdleConnTimeout);
    for (auto& [target, entry] : idle_) {
      while (!entry.conns.empty() && entry.conns.front()->idle_since <= limit) {
        CloseConn(*entry.conns.front());
        entry.conns.pop_front();
        Forget(entry, 1);
      }
    }
    Arm();
  }

  asio::any_io_executor ex_;
  std::shared_ptr<SharedState> shared_;
  std::unordered_map<std::string, Idle> idle_;
  int count_ = 0;
  asio::steady_timer timer_;
  bool armed_ = false;
};

// The body of one answer, streamed from its connection.
class Response final : public HTTPResponse, private RawSource {
 public:
  // `binding` is the exchange's, which the body's reads go on under.
  Response(std::shared_ptr<WorkerPool> pool, ConnPtr conn, std::unique_ptr<ResponseParser> parser,
           std::unique_ptr<async::ContextBinding> binding, pool::BufferPool& buffers)
      : pool_(std::move(pool)),
        conn_(std::move(conn)),
        parser_(std::move(parser)),
        binding_(std::move(binding)),
        buffers_(buffers) {}

  ~Response() override { (void)Close(); }

  // Decode a gzip body into the caller's buffers.
  void Gunzip() { gzip_.emplace(buffers_); }
  void Attach(std::unique_ptr<ResponseParser> parser) { parser_ = std::move(parser); }

  asio::awaitable<Result<std::size_t>> ReadSome(asio::mutable_buffer buffer) override {
    if (gzip_) co_return co_await gzip_->Read(*this, buffer);
    co_return co_await ReadRaw(buffer);
  }

  // Inflating goes through reads of its own, which may wait.
  std::optional<Result<std::size_t>> TryReadSome(asio::mutable_buffer buffer) override {
    if (gzip_) return std::nullopt;
    return TryRaw(buffer);
  }

  // Ready when bytes are buffered (in the connection or, for gzip, not yet
  // inflated) or the socket has some; compressed input not needed while
  // waiting goes back to the pool.
  asio::awaitable<Err> WaitReadable() override {
    if (pending_ || !conn_ || !parser_ || parser_->is_done() || conn_->buffer.size() > 0) co_return Err{};
    if (gzip_) {
      if (gzip_->HasInput()) co_return Err{};
      gzip_->ReleaseIdle();
    }
    auto [ec] = co_await conn_->socket.async_wait(tcp::socket::wait_read, binding_->Token());
    if (ec) {
      Err err = errors::Prefix("http: reading response body: ", errors::FromCode(ec));
      if (Err ended = binding_->Ctx().Err(); ended && ec == asio::error::operation_aborted) err = ended;
      co_return err;
    }
    co_return Err{};
  }

  UpgradedConnPtr TakeUpgraded() override {
    if (StatusCode != 101 || !conn_ || pending_) return nullptr;
    // The bytes the service sent right behind its 101 answer come first.
    auto data = conn_->buffer.data();
    std::string early(static_cast<const char*>(data.data()), data.size());
    auto up = std::make_unique<UpgradedConn>(std::move(conn_->socket), std::move(early));
    conn_.reset();
    return up;
  }

  Err Close() override {
    if (gzip_) gzip_->ReleaseIdle();
    if (!conn_) return {};
    if (parser_ && parser_->is_done() && !parser_->need_eof() && parser_->keep_alive() && parser_->Status() != 101) {
      pool_->Put(std::move(conn_));
    } else {
      CloseConn(*conn_);
      conn_.reset();
    }
    return {};
  }

 private:
  // Body bytes that came with the head (or with the last read) are parsed
  // without suspending: the caller then writes them before the engine
  // sends the head it has just flushed, and one write carries both. Nullopt
  // when the socket must be read.
  std::optional<Result<std::size_t>> TryRaw(asio::mutable_buffer buffer) {
    if (pending_) return std::unexpected(pending_);
    if (!conn_ || !parser_) return std::unexpected(errors::Plain("http: read on closed response body"));
    if (parser_->is_done()) return std::unexpected(net::stream::EOFError());
    if (conn_->buffer.size() == 0) return std::nullopt;
    parser_->SetBuffer(buffer);
    beast::error_code ec;
    conn_->buffer.consume(parser_->put(conn_->buffer.data(), ec));
    if (ec == bhttp::error::need_more) ec = {};
    Result<std::size_t> took = Took(buffer, ec);
    if (!took || *took > 0) return took;
    if (parser_->is_done()) return std::unexpected(net::stream::EOFError());
    return std::nullopt;
  }

  asio::awaitable<Result<std::size_t>> ReadRaw(asio::mutable_buffer buffer) override {
    if (std::optional<Result<std::size_t>> r = TryRaw(buffer)) co_return std::move(*r);
    for (;;) {
      if (parser_->is_done()) co_return std::unexpected(net::stream::EOFError());
      // Beast reads at most the free room of the connection's buffer: a
      // body gets room for a whole transfer buffer per read, unless the
      // rest of it fits already (the buffer would only grow here to shrink
      // again when the connection goes back to its pool).
      if (conn_->buffer.capacity() < kBodyReadBuffer && !RestFits()) conn_->buffer.reserve(kBodyReadBuffer);
      parser_->SetBuffer(buffer);
      auto [ec, n] = co_await bhttp::async_read_some(conn_->socket, conn_->buffer, *parser_, binding_->Token());
      Result<std::size_t> took = Took(buffer, ec);
      if (!took || *took > 0) co_return took;
    }
  }

  // What one parse into `buffer` gave: the bytes put there, or the error
  // that ended the connection (kept for the next read when bytes came
  // first).
  Result<std::size_t> Took(asio::mutable_buffer buffer, beast::error_code ec) {
    const std::size_t got = buffer.size() - parser_->Left();
    parser_->SetBuffer({});
    if (ec == bhttp::error::need_buffer) ec = {};
    if (!ec) return got;
    Err err = errors::Prefix("http: reading response body: ", errors::FromCode(ec));
    if (Err ended = binding_->Ctx().Err(); ended && ec == asio::error::operation_aborted) err = ended;
    CloseConn(*conn_);
    conn_.reset();
    pending_ = err;
    if (got > 0) return got;
    return std::unexpected(err);
  }

  // Whether the rest of a body of known length fits the connection's buffer
  // as it is.
  bool RestFits() const {
    const auto rest = parser_->content_length_remaining();
    return rest && *rest <= conn_->buffer.capacity();
  }

  std::shared_ptr<WorkerPool> pool_;
  ConnPtr conn_;
  std::unique_ptr<ResponseParser> parser_;
  std::unique_ptr<async::ContextBinding> binding_;
  pool::BufferPool& buffers_;
  Err pending_;
  std::optional<GzipReader> gzip_;  // a gzip body the client asked for
};

bool SendsZeroLength(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// Whether a field can go on the wire as is: no CR, LF or NUL.
bool Printable(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// The request head as it goes out.
struct Head {
  std::string text;
  bool chunked = false;
  bool added_gzip = false;  // Accept-Encoding gzip added here, so the answer is ours to decode
};

Result<Head> BuildHead(const HTTPRequest& req) {
  Head head;
  std::string& t = head.text;
  if (!Printable(req.Method) || !Printable(req.URI) || !Printable(req.Host) ||
      req.Method.find(' ') != std::string::npos || req.URI.find(' ') != std::string::npos) {
    return std::unexpected(errors::Plain("http: invalid method or request target"));
  }
  t.reserve(256);
  t.append(req.Method).append(" ").append(req.URI).append(" HTTP/1.1\r\n");
  const auto field = [&](std::string_view name, std::string_view value) {
    t.append(name).append(": ").append(value).append("\r\n");
  };
  field("Host", req.Host.empty() ? req.Target : req.Host);
  for (const auto& entry : req.Header) {
    // Canonical names, compared as views: no strlen per literal and field.
    const std::string_view name = entry.name;
    if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding") continue;
    if (!net::http::IsValidHeaderName(entry.name)) return std::unexpected(errors::Plain("http: invalid header name"));
    for (const auto& v : entry.values) {
      if (!Printable(v)) return std::unexpected(errors::Plain("http: invalid header value for " + entry.name));
      field(entry.name, v);
    }
  }
  if (!req.Header.Has(net::http::kHeaderUserAgent)) field("User-Agent", kDefaultUserAgent);
  if (AsksGzip(req)) {
    field("Accept-Encoding", "gzip");
    head.added_gzip = true;
  }
  if (req.Body != nullptr && req.ContentLength >= 0) {
    field("Content-Length", std::to_string(req.ContentLength));
  } else if (req.Body != nullptr) {
    field("Transfer-Encoding", "chunked");
    head.chunked = true;
  } else if (SendsZeroLength(req.Method)) {
    field("Content-Length", "0");
  }
  t.append("\r\n");
  return head;
}

}  // namespace

bool AsksGzip(const HTTPRequest& req) {
  return req.Header.Get(net::http::kHeaderAcceptEncoding).empty() && req.Header.Get(net::http::kHeaderRange).empty() &&
         req.Method != "HEAD";
}

std::int64_t ParseContentLength(std::string_view v) {
  if (v.empty() || v.size() > 18) return -1;
  std::int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

struct HTTP1Client::Impl {
  std::shared_ptr<SharedState> shared = std::make_shared<SharedState>();
  PerWorker<WorkerPool> pools;

  ~Impl() {
    // Each pool ends on its own worker; in place once that worker's loop has
    // stopped (at shutdown), while its io_context still exists.
    for (auto& p : pools.Take()) {
      auto ex = p->Executor();
      if (LoopStopped(ex)) {
        p->CloseIdle();
        continue;
      }
      asio::post(ex, [p = std::move(p)] { p->CloseIdle(); });
    }
  }

  // The calling worker's pool.
  std::shared_ptr<WorkerPool> PoolFor(const asio::any_io_executor& ex) {
    return pools.For(ex, [&] { return std::make_shared<WorkerPool>(ex, shared); });
  }

  struct Attempt {
    Result<HTTPResponsePtr> result;
    bool retry = false;  // a reused connection failed before any answer
  };

  asio::awaitable<Attempt> Exchange(std::shared_ptr<WorkerPool> pool, ConnPtr conn, HTTPRequest& req,
                                    const Head& head) {
    auto ex = co_await asio::this_coro::executor;
    const bool reused = conn->reused;
    // On the heap: the answer's body is read under it too, once it has
    // moved to the response.
    auto bind = std::make_unique<async::ContextBinding>(req.Ctx, ex);
    bool body_started = false;
    auto fail = [&](std::string_view what, boost::system::error_code ec, bool may_retry) -> Attempt {
      CloseConn(*conn);
      Err err = errors::Prefix(what, errors::FromCode(ec));
      if (Err ended = req.Ctx.Err(); ended && ec == asio::error::operation_aborted) err = ended;
      return Attempt{std::unexpected(err), reused && may_retry && !body_started && !req.Ctx.IsDone()};
    };

    {
      auto [ec, n] = co_await asio::async_write(conn->socket, asio::buffer(head.text), bind->Token());
      if (ec) co_return fail("http: writing request: ", ec, true);
    }
    // A service may answer (413, 401 ...) and stop taking the body: when
    // sending it fails on the connection, its answer is still read, and the
    // connection is not used again.
    Err body_err;
    if (req.Body != nullptr) {
      bool send_failed = false;
      if (Err err = co_await WriteBody(*conn, req, head.chunked, *bind, body_started, send_failed)) {
        if (!send_failed || req.Ctx.IsDone()) {
          CloseConn(*conn);
          co_return Attempt{std::unexpected(err), false};
        }
        body_err = std::move(err);
        conn->reusable = false;
      }
    }

    std::unique_ptr<ResponseParser> parser;
    for (int informational = 0;; ++informational) {
      if (informational > kMaxInformational) {
        CloseConn(*conn);
        co_return Attempt{std::unexpected(errors::Plain("http: too many 1xx informational responses")), false};
      }
      parser = std::make_unique<ResponseParser>();
      parser->header_limit(static_cast<std::uint32_t>(kMaxResponseHeaderBytes));
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      if (req.Method == "HEAD") parser->skip(true);
      auto [ec, n] = co_await bhttp::async_read_header(conn->socket, conn->buffer, *parser, bind->Token());
      if (ec && body_err) {
        CloseConn(*conn);
        co_return Attempt{std::unexpected(body_err), false};
      }
      if (ec) {
        const bool nothing = !parser->got_some() && conn->buffer.size() == 0;
        co_return fail("http: reading response: ", ec,
                       nothing && (ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset));
      }
      const int status = parser->Status();
      if (status >= 100 && status < 200 && status != 101) continue;  // informational
      break;
    }

    auto resp = std::make_unique<Response>(std::move(pool), std::move(conn), nullptr, std::move(bind),
                                           *shared->settings.BufferPool);
    resp->StatusCode = parser->Status();
    resp->Header = std::move(parser->Header());
    const int status = resp->StatusCode;
    const bool head_only = req.Method == "HEAD";
    const bool empty = head_only || status == 101 || status == 204 || status == 304;
    if (head_only) {
      resp->ContentLength = ParseContentLength(resp->Header.Get(net::http::kHeaderContentLength));
    } else if (empty) {
      resp->ContentLength = 0;
    } else if (auto len = parser->content_length()) {
      resp->ContentLength = static_cast<std::int64_t>(*len);
    }
    resp->HasBody = !empty && resp->ContentLength != 0;
    if (head.added_gzip && resp->HasBody &&
        framework::text::EqualFold(resp->Header.Get(net::http::kHeaderContentEncoding), "gzip")) {
      resp->Header.Del("Content-Encoding");
      resp->Header.Del("Content-Length");
      resp->ContentLength = -1;
      resp->Gunzip();
    }
    resp->Attach(std::move(parser));
    co_return Attempt{HTTPResponsePtr(std::move(resp)), false};
  }

  // Streams the request body: a pooled buffer per chunk, taken once bytes
  // are ready; chunked coding when the length is unknown, otherwise exactly
  // the declared length.
  asio::awaitable<Err> WriteBody(Conn& conn, HTTPRequest& req, bool chunked, async::ContextBinding& bind,
                                 bool& started, bool& send_failed) {
    pool::BufferPool& buffers = *shared->settings.BufferPool;
    std::int64_t sent = 0;
    for (;;) {
      if (Err err = co_await req.Body->WaitReadable()) co_return errors::Prefix("http: reading request body: ", err);
      pool::Buffer buf = buffers.AcquireBuffer();
      Result<std::size_t> n = co_await req.Body->Read(asio::buffer(buf.data(), buf.size()));
      if (!n) {
        buffers.ReleaseBuffer(std::move(buf));
        if (net::stream::IsEOF(n.error())) break;
        co_return errors::Prefix("http: reading request body: ", n.error());
      }
      started = true;
      if (!chunked && sent + static_cast<std::int64_t>(*n) > req.ContentLength) {
        buffers.ReleaseBuffer(std::move(buf));
        co_return errors::Plain("http: request body longer than its Content-Length");
      }
      sent += static_cast<std::int64_t>(*n);
      boost::system::error_code ec;
      if (chunked) {
        std::tie(ec, std::ignore) =
            co_await asio::async_write(conn.socket, bhttp::make_chunk(asio::buffer(buf.data(), *n)), bind.Token());
      } else {
        std::tie(ec, std::ignore) = co_await asio::async_write(conn.socket, asio::buffer(buf.data(), *n), bind.Token());
      }
      buffers.ReleaseBuffer(std::move(buf));
      if (ec) {
        send_failed = true;
        co_return errors::Prefix("http: writing request body: ", errors::FromCode(ec));
      }
    }
    if (!chunked && sent != req.ContentLength) {
      co_return errors::Plain("http: request body shorter than its Content-Length");
    }
    if (chunked) {
      auto [ec, n] = co_await asio::async_write(conn.socket, bhttp::make_chunk_last(), bind.Token());
      if (ec) {
        send_failed = true;
        co_return errors::Prefix("http: writing request body: ", errors::FromCode(ec));
      }
    }
    co_return Err{};
  }
};

HTTP1Client::HTTP1Client(const Settings& settings, ConnectFunc connect) : impl_(std::make_shared<Impl>()) {
  impl_->shared->settings = settings;
  impl_->shared->connect = std::move(connect);
}

HTTP1Client::~HTTP1Client() = default;

void HTTP1Client::CloseIdle() {
  impl_->pools.ForEach([](const std::shared_ptr<WorkerPool>& p) {
    asio::post(p->Executor(), [p] { p->CloseIdle(); });
  });
}

asio::awaitable<Result<HTTPResponsePtr>> HTTP1Client::Do(HTTPRequest& req) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<WorkerPool> pool = impl_->PoolFor(ex);
  Result<Head> head = BuildHead(req);
  if (!head) co_return std::unexpected(head.error());
  for (int attempt = 0;; ++attempt) {
    ConnPtr conn = attempt == 0 ? pool->Get(req.Target) : nullptr;
    if (!conn) {
      Result<tcp::socket> s = co_await impl_->shared->connect(req.Ctx, req.Target);
      if (!s) co_return std::unexpected(s.error());
      conn = std::make_unique<Conn>(std::move(*s), req.Target);
    }
    Impl::Attempt a = co_await impl_->Exchange(pool, std::move(conn), req, *head);
    if (a.result || !a.retry || attempt > 0) co_return std::move(a.result);
  }
}

}  // namespace tovik::tunnel::agent::dialer::detail

namespace tovik::tunnel::agent::dialer {

namespace asio = boost::asio;
namespace errors = framework::errors;
using tcp = asio::ip::tcp;

asio::awaitable<Result<std::size_t>> UpgradedConn::ReadSome(asio::mutable_buffer buffer) {
  if (taken_ < early_.size()) {
    const std::size_t n = asio::buffer_copy(buffer, asio::buffer(early_) + taken_);
    taken_ += n;
    if (taken_ == early_.size()) {
      std::string().swap(early_);  // an idle relay keeps nothing
      taken_ = 0;
    }
    co_return n;
  }
  net::stream::TcpStream s(socket_);
  co_return co_await s.ReadSome(buffer);
}

asio::awaitable<Err> UpgradedConn::WaitReadable() {
  if (taken_ < early_.size()) co_return Err{};
  auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  co_return ec ? errors::FromCode(ec) : Err{};
}

asio::awaitable<Result<std::size_t>> UpgradedConn::WriteSome(asio::const_buffer data) {
  net::stream::TcpStream s(socket_);
  co_return co_await s.WriteSome(data);
}

Err UpgradedConn::Close() {
  net::stream::TcpStream s(socket_);
  return s.Close();
}

}  // namespace tovik::tunnel::agent::dialer
