#include "tunnel/agent/dialer/http2_client.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/async/context_await.hpp"
#include "framework/async/runtime.hpp"
#include "framework/text/text.hpp"
#include "net/h2/client.hpp"
#include "net/h2/socket_transport.hpp"
#include "net/stream/byte_stream.hpp"
#include "tunnel/agent/dialer/gzip.hpp"
#include "tunnel/agent/dialer/per_worker.hpp"

namespace tovik::tunnel::agent::dialer::detail {

namespace asio = boost::asio;
namespace async = framework::async;
namespace context = framework::context;
namespace errors = framework::errors;
namespace h2 = net::h2;
namespace pool = common::pool;
using tcp = asio::ip::tcp;

namespace {

// Times a request without a body is sent again after its stream was
// refused unprocessed.
constexpr int kRefusedRetries = 2;

// Fields that HTTP/2 forbids or carries otherwise (:authority, lengths from
// the framing).
constexpr std::string_view kNotForwarded[] = {"Host",    "Connection", "Keep-Alive", "Proxy-Connection",
                                              "Upgrade", "Transfer-Encoding", "Content-Length"};

struct Shared {
  Settings settings;
  ConnectFunc connect;
};

// The connections of one worker, per target.
//
// Thread safety: everything on the worker's executor.
class WorkerConns : public std::enable_shared_from_this<WorkerConns> {
  using ConnPtr = std::shared_ptr<h2::ClientConn>;

 public:
  WorkerConns(asio::any_io_executor ex, std::shared_ptr<Shared> shared)
      : ex_(std::move(ex)), shared_(std::move(shared)) {}
  ~WorkerConns() {
    for (auto& [target, list] : conns_) {
      for (auto& c : list) c->Close();
    }
  }

  const asio::any_io_executor& Executor() const { return ex_; }

  // A connection to the target that takes new streams, dialled when there
  // is none. Requests that arrive while a dial to their target is under way
  // wait for it rather than dial one each; when it fails, each dials.
  asio::awaitable<Result<ConnPtr>> Get(const HTTPRequest& req) {
    for (;;) {
      if (auto it = conns_.find(req.Target); it != conns_.end()) {
        for (auto& c : it->second) {
          if (c->CanTakeNewRequest()) co_return c;
        }
      }
      auto pending = dialing_.find(req.Target);
      if (pending == dialing_.end()) break;
      std::shared_ptr<asio::steady_timer> dialled = pending->second;
      async::ContextBinding bind(req.Ctx, ex_);
      co_await dialled->async_wait(bind.Token());  // ends when the dial does
      if (Err ended = req.Ctx.Err()) co_return std::unexpected(ended);
    }
    auto dialled = std::make_shared<asio::steady_timer>(ex_, asio::steady_timer::time_point::max());
    dialing_[req.Target] = dialled;
    Result<tcp::socket> s = co_await shared_->connect(req.Ctx, req.Target);
    if (auto it = dialing_.find(req.Target); it != dialing_.end() && it->second == dialled) dialing_.erase(it);
    dialled->cancel();
    if (!s) co_return std::unexpected(s.error());
    auto conn = std::make_shared<h2::ClientConn>(h2::NewTcpTransport(std::move(*s)));
    conns_[req.Target].push_back(conn);
    tasks_.Spawn(ex_, Drive(weak_from_this(), req.Target, conn));
    co_return conn;
  }

  void CloseIdle() {
    for (auto& [target, list] : conns_) {
      std::erase_if(list, [](const ConnPtr& c) {
        if (c->Stats().open_streams != 0) return false;
        c->Close();
        return true;
      });
    }
  }

 private:
  // Runs one connection; once it ended it is forgotten.
  static asio::awaitable<void> Drive(std::weak_ptr<WorkerConns> owner, std::string target, ConnPtr conn) {
    co_await conn->Run();
    if (auto self = owner.lock()) {
      if (auto it = self->conns_.find(target); it != self->conns_.end()) {
        std::erase(it->second, conn);
        if (it->second.empty()) self->conns_.erase(it);
      }
    }
  }

  asio::any_io_executor ex_;
  std::shared_ptr<Shared> shared_;
  std::unordered_map<std::string, std::vector<ConnPtr>> conns_;
  // Dials under way, by target; the timer is cancelled when one ends.
  std::unordered_map<std::string, std::shared_ptr<asio::steady_timer>> dialing_;
  async::LocalTaskGroup tasks_;
};

// One exchange's stream, shared by the response and its upload task.
struct Exchange {
  explicit Exchange(h2::ClientStream s) : stream(std::move(s)) {}
  h2::ClientStream stream;
};

// Sends the request body: a pooled buffer per chunk, taken once bytes are
// ready; the end of the body ends the stream's request side. A body that
// fails to arrive closes (resets) the exchange; a service that stops taking
// the body (it answered, or reset the stream) ends the upload quietly.
asio::awaitable<void> Upload(std::shared_ptr<Exchange> x, h2::BodyReader* body, pool::BufferPool& buffers) {
  for (;;) {
    if (Err err = co_await body->WaitReadable()) {
      x->stream.Close();
      co_return;
    }
    pool::Buffer buf = buffers.AcquireBuffer();
    Result<std::size_t> n = co_await body->Read(asio::buffer(buf.data(), buf.size()));
    if (!n) {
      buffers.ReleaseBuffer(std::move(buf));
      if (net::stream::IsEOF(n.error())) {
        (void)x->stream.CloseSend();
      } else {
        x->stream.Close();
      }
      co_return;
    }
    Err err = co_await x->stream.Write(asio::buffer(buf.data(), *n));
    buffers.ReleaseBuffer(std::move(buf));
    if (err) co_return;
  }
}

class H2Response final : public HTTPResponse, private RawSource {
 public:
  H2Response(std::shared_ptr<Exchange> x, const context::Context& ctx, const asio::any_io_executor& ex,
           pool::BufferPool& buffers)
      : x_(std::move(x)), buffers_(buffers) {
    ended_ = ctx.OnDone(ex, [this] { x_->stream.Close(); });
  }
  ~H2Response() override {
    (void)Close();
    x_->stream.GiveBackHeader(std::move(Header));  // its storage serves the stream's next use
  }

  h2::ClientStream& Stream() { return x_->stream; }
  void StartUpload(const context::Context& ctx, const asio::any_io_executor& ex, h2::BodyReader* body) {
    tasks_.emplace(ctx).Spawn(ex, Upload(x_, body, buffers_));
  }
  void Gunzip() { gzip_.emplace(buffers_); }

  asio::awaitable<Result<std::size_t>> ReadSome(asio::mutable_buffer buffer) override {
    if (gzip_) co_return co_await gzip_->Read(*this, buffer);
    co_return co_await ReadRaw(buffer);
  }

  // Inflating goes through reads of its own, which may wait.
  std::optional<Result<std::size_t>> TryReadSome(asio::mutable_buffer buffer) override {
    if (gzip_) return std::nullopt;
    std::optional<Result<std::size_t>> n = x_->stream.TryRead(buffer);
    if (n && !*n && net::stream::IsEOF(n->error())) Trailer = x_->stream.Trailer();
    return n;
  }

  asio::awaitable<Err> WaitReadable() override {
    if (gzip_) {
      if (gzip_->HasInput()) co_return Err{};
      gzip_->ReleaseIdle();
    }
    co_return co_await x_->stream.WaitReadable();
  }

  Err Close() override {
    if (gzip_) gzip_->ReleaseIdle();
    x_->stream.Close();
    if (tasks_) tasks_->Cancel();
    return {};
  }

  asio::awaitable<void> Finish() override {
    (void)Close();
    if (tasks_) co_await tasks_->Wait();
  }

 private:
  asio::awaitable<Result<std::size_t>> ReadRaw(asio::mutable_buffer buffer) override {
    Result<std::size_t> n = co_await x_->stream.Read(buffer);
    if (!n && net::stream::IsEOF(n.error())) Trailer = x_->stream.Trailer();
    co_return n;
  }

  std::shared_ptr<Exchange> x_;
  pool::BufferPool& buffers_;
  std::optional<async::LocalTaskGroup> tasks_;  // the upload, when there is a body
  context::Registration ended_;
  std::optional<GzipReader> gzip_;  // a gzip body the client asked for
};

}  // namespace

struct HTTP2Client::Impl {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  PerWorker<WorkerConns> workers;

  ~Impl() {
    // Each worker's connections end on that worker.
    for (auto& w : workers.Take()) {
      auto ex = w->Executor();
      if (LoopStopped(ex)) continue;  // `w` goes here, while its io_context still exists
      asio::post(ex, [w = std::move(w)]() mutable { w.reset(); });
    }
  }
};

HTTP2Client::HTTP2Client(const Settings& settings, ConnectFunc connect) : impl_(std::make_shared<Impl>()) {
  impl_->shared->settings = settings;
  impl_->shared->connect = std::move(connect);
}

HTTP2Client::~HTTP2Client() = default;

void HTTP2Client::CloseIdle() {
  impl_->workers.ForEach([](const std::shared_ptr<WorkerConns>& w) {
    asio::post(w->Executor(), [w] { w->CloseIdle(); });
  });
}

asio::awaitable<Result<HTTPResponsePtr>> HTTP2Client::Do(HTTPRequest& req) {
  auto ex = co_await asio::this_coro::executor;
  auto worker = impl_->workers.For(ex, [&] { return std::make_shared<WorkerConns>(ex, impl_->shared); });

  const bool asks_gzip = AsksGzip(req);
  // The request's headers become the stream's, less those HTTP/2 carries
  // otherwise.
  h2::RequestHead head{.method = req.Method,
                       .scheme = "http",
                       .authority = req.Host.empty() ? req.Target : req.Host,
                       .path = req.URI,
                       .header = std::exchange(req.Header, {})};
  head.header.DelIf([](const net::http::Headers::Entry& e) {
    return std::find(std::begin(kNotForwarded), std::end(kNotForwarded), e.name) != std::end(kNotForwarded);
  });
  if (!head.header.Has(net::http::kHeaderUserAgent)) {
    head.header.Set(net::http::kHeaderUserAgent, kDefaultUserAgent);
  }
  if (asks_gzip) head.header.Set(net::http::kHeaderAcceptEncoding, "gzip");
  const bool has_body = req.Body != nullptr && req.ContentLength != 0;
  if (has_body && req.ContentLength > 0) {
    head.header.Set(net::http::kHeaderContentLength, std::to_string(req.ContentLength));
  }

  std::unique_ptr<H2Response> resp;
  for (int attempt = 0;; ++attempt) {
    Result<std::shared_ptr<h2::ClientConn>> conn = co_await worker->Get(req);
    if (!conn) co_return std::unexpected(conn.error());
    Result<h2::ClientStream> opened = (*conn)->OpenStream(head, !has_body);
    if (!opened) co_return std::unexpected(errors::Prefix("http2: ", opened.error()));

    resp = std::make_unique<H2Response>(std::make_shared<Exchange>(std::move(*opened)), req.Ctx, ex,
                                        *impl_->shared->settings.BufferPool);
    if (has_body) resp->StartUpload(req.Ctx, ex, req.Body);
    Err err = co_await resp->Stream().ReadResponse();
    if (!err) break;
    co_await resp->Finish();
    if (Err ended = req.Ctx.Err()) co_return std::unexpected(errors::Prefix("http2: reading response: ", ended));
    // A service that rotates its connections refuses the streams that
    // crossed its GOAWAY: they were not processed, and a request without a
    // body goes again, on a connection that still takes streams.
    if (has_body || attempt == kRefusedRetries || !errors::Is(err, h2::ErrStreamRefused())) {
      co_return std::unexpected(errors::Prefix("http2: reading response: ", err));
    }
  }
  // The head went out: its header storage goes back to the caller, who
  // keeps it for the next request.
  req.Header.Swap(head.header);
  req.Header.Clear();
  h2::ClientStream& s = resp->Stream();
  resp->StatusCode = s.Status();
  resp->Header = s.TakeHeader();
  resp->ContentLength = ParseContentLength(resp->Header.Get(net::http::kHeaderContentLength));
  const bool empty = req.Method == "HEAD" || resp->StatusCode == 204 || resp->StatusCode == 304;
  resp->HasBody = !empty && resp->ContentLength != 0;
  if (asks_gzip && resp->HasBody &&
      framework::text::EqualFold(resp->Header.Get(net::http::kHeaderContentEncoding), "gzip")) {
    resp->Header.Del("Content-Encoding");
    resp->Header.Del("Content-Length");
    resp->ContentLength = -1;
    resp->Gunzip();
  }
  co_return HTTPResponsePtr(std::move(resp));
}

}  // namespace tovik::tunnel::agent::dialer::detail
