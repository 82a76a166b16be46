#include "net/h2/server.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <optional>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "framework/async/runtime.hpp"
#include "framework/async/start_inline.hpp"
#include "net/h2/session.hpp"

namespace tovik::net::h2 {
namespace detail {
namespace {

namespace context = framework::context;

// -1 when absent or not a plain decimal number.
std::int64_t ParseContentLength(const std::string& v) {
  if (v.empty()) return -1;
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < 0) return -1;
  return n;
}

const Err& ErrTooMuchBody() {
  static const Err e = framework::errors::Plain("http2: handler wrote more than declared Content-Length");
  return e;
}

constexpr std::string_view kTrailerPrefix = "Trailer:";

asio::awaitable<Err> Failed(Err err) { co_return err; }

// Three decimal digits of a status in 100..999.
struct StatusText {
  explicit StatusText(int status)
      : text{static_cast<char>('0' + status / 100), static_cast<char>('0' + status / 10 % 10),
             static_cast<char>('0' + status % 10)} {}
  std::string_view View() const { return {text, 3}; }
  char text[3];
};

}  // namespace

class ServerSession;

// How far a request got before its handler.
enum class Admission : std::uint8_t {
  kAccepted,
  kTooLarge,    // its header list exceeded MaxHeaderListSize: answered 431
  kOverBudget,  // the connection's header budget ran out: refused
};

// The handler of a stream.
enum class Handling : std::uint8_t { kWaiting, kRunning, kDone };

// The response head.
enum class ResponseHead : std::uint8_t {
  kOpen,   // no final status yet (1xx may have gone out)
  kFinal,  // final status chosen, head not yet sent
  kSent,   // head submitted
};

class ServerStream final : public StreamBase, public ResponseWriter, public BodyReader {
 public:
  explicit ServerStream(ServerSession& session);

  // ResponseWriter
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  asio::awaitable<Err> Write(asio::const_buffer data) override;
  Result<std::size_t> TryWrite(asio::const_buffer data) override;
  Err Flush() override;
  Headers& Trailer() override { return trailer_; }
  Err SetReadDeadline(Deadline d) override {
    StreamBase::SetReadDeadline(d);
    return {};
  }
  Err SetWriteDeadline(Deadline d) override {
    StreamBase::SetWriteDeadline(d);
    return {};
  }

  // BodyReader
  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buffer) override { return ReadBody(buffer); }
  asio::awaitable<Err> WaitReadable() override { return WaitBodyReadable(); }
  std::optional<Result<std::size_t>> TryRead(asio::mutable_buffer buffer) override { return TakeBody(buffer); }
  Err Close() override {
    CloseInbound();
    return {};
  }

  const context::Context& MakeContext();
  // Back to the state of a new stream, for reuse.
  void Reset();

 private:
  friend class ServerSession;

  void CollectTrailers(Headers& out) override;
  const Err& InboundClosedError() const override { return ErrBodyClosed(); }
  void OnClosed() override { CancelContext(); }

  ServerSession& server();
  // Why `size` more body bytes cannot be written, for Write and TryWrite;
  // chooses status 200 when none was.
  Err RefuseBody(std::size_t size);
  // The one place a response head is built: an informational head now, or
  // the final one with or without a body provider.
  void SubmitHead(int status, bool final, bool with_body);
  // The final head, once: status 200 unless one was chosen.
  void SendFinalHead(bool with_body) {
    if (head_ == ResponseHead::kSent) return;
    if (head_ == ResponseHead::kOpen) WriteHeader(200);
    head_ = ResponseHead::kSent;
    SubmitHead(status_, true, with_body);
  }
  // Whether the response may carry a body at all.
  bool BodyAllowed() const { return !head_request_ && status_ != 204 && status_ != 304; }
  bool HasTrailers() const;
  void CancelContext();
  // The same, at once: for callers outside nghttp2's callbacks.
  void CancelContextNow() {
    if (!ctx_made_ || ctx_cancelled_) return;
    ctx_cancelled_ = true;
    cancel_();
  }

  // Counts a request header field against the stream's and the
  // connection's limits; false once the request is not admitted.
  bool Admit(std::size_t field, std::size_t connection_total, std::size_t limit) {
    header_bytes_ += field;
    if (header_bytes_ > limit) {
      admission_ = Admission::kTooLarge;
    } else if (connection_total > 2 * limit) {
      admission_ = Admission::kOverBudget;
    }
    return admission_ == Admission::kAccepted;
  }
  // The handler returned with `err`: the stream code to reset with, or
  // nothing when the response ends normally.
  std::optional<std::uint32_t> ResetAfterHandler(const Err& err) const {
    // A handler that failed may have cut its body short.
    if (err) return BodyComplete() ? std::nullopt : std::optional<std::uint32_t>(NGHTTP2_INTERNAL_ERROR);
    if (declared_length_ >= 0 && BodyAllowed() && written_ != static_cast<std::uint64_t>(declared_length_)) {
      return NGHTTP2_INTERNAL_ERROR;
    }
    return std::nullopt;
  }
  // Answered in full while the request is still open: the stream stays
  // half-closed (trailers and WINDOW_UPDATE are taken as usual) until more
  // body arrives, or the connection drains.
  bool AnsweredEarly() const { return handling_ == Handling::kDone && EndSent() && peer() == PeerHalf::kOpen; }

  Request request_;
  Headers header_;
  Headers trailer_;
  int status_ = 0;
  ResponseHead head_ = ResponseHead::kOpen;
  Admission admission_ = Admission::kAccepted;
  Handling handling_ = Handling::kWaiting;
  bool head_request_ = false;
  bool late_body_ = false;  // request body arrived after the handler returned
  std::size_t header_bytes_ = 0;
  // Heads submitted whose HEADERS frame has not gone out yet, and the reset
  // that waits for them.
  std::uint8_t heads_unsent_ = 0;
  std::optional<std::uint32_t> reset_after_heads_;
  bool ctx_made_ = false;
  bool ctx_cancelled_ = false;  // cancel_ ran or is posted: once is enough
  context::CancelFunc cancel_;
  std::int64_t declared_length_ = -1;
  std::uint64_t written_ = 0;
};

class ServerSession final : public Session {
 public:
  ServerSession(TransportPtr transport, const Settings& settings)
      : Session(std::move(transport), settings, true), remote_addr_(this->transport().RemoteAddress()) {}
  ~ServerSession() override;

  asio::awaitable<void> Serve(context::Context ctx, Handler handler) {
    serve_ctx_ = std::move(ctx);
    handler_ = std::move(handler);
    co_await RunLoops();
  }

  const context::Context& ServeContext() const { return serve_ctx_; }
  const std::string& RemoteAddr() const { return remote_addr_; }
  using Session::fields;

 private:
  ServerStream* StreamOf(std::int32_t id) { return static_cast<ServerStream*>(Session::StreamOf(id)); }

  int OnBeginHeaders(const nghttp2_frame* frame) override {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    const std::uint32_t limit = settings().MaxConcurrentStreams;
    if (limit > 0 && open_streams_ >= limit) {
      nghttp2_submit_rst_stream(ng(), NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      streams_refused_.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
    ServerStream* s = spare_.Take();
    if (s == nullptr) {
      s = new ServerStream(*this);
      s->request_.remote_addr_ = remote_addr_;
    }
    Attach(s, frame->hd.stream_id);
    return 0;
  }

  // Finished streams are kept for the next ones: a stream object, its
  // timers and its header storage are reused instead of reallocated. Not
  // one that held a large header list (its storage would stay), and only a
  // few once the connection is idle.
  void Dispose(StreamBase* base) override {
    auto* s = static_cast<ServerStream*>(base);
    header_bytes_ -= s->header_bytes_;
    // Busy, as many as may be open at once: a burst then finds them all.
    spare_.Keep(s, open_streams_ == 0 ? kIdleSpare : MaxSpare(),
                !terminated() && s->header_bytes_ <= kSpareHeaderBytes);
  }
  void TrimIdle() override {
    spare_.Trim(kIdleSpare);
    Session::TrimIdle();
  }
  std::size_t RoleCachedBytes() const override { return spare_.CachedBytes(); }
  std::size_t MaxSpare() const {
    const std::uint32_t limit = settings().MaxConcurrentStreams;
    return limit == 0 ? 256 : std::min<std::size_t>(limit, 1024);
  }
  static constexpr std::size_t kIdleSpare = 4;
  static constexpr std::size_t kSpareHeaderBytes = 16 * 1024;

  int OnHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value) override {
    ServerStream* s = StreamOf(frame->hd.stream_id);
    if (s == nullptr || s->admission_ != Admission::kAccepted) return 0;
    const std::size_t field = name.size() + value.size() + 32;
    header_bytes_ += field;
    if (!s->Admit(field, header_bytes_, settings().MaxHeaderListSize)) return 0;
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      // Request trailers.
      if (!name.empty() && name[0] != ':') s->request_.trailer_.AddLower(name, value);
      return 0;
    }
    RequestHead& head = s->request_.head_;
    if (!name.empty() && name[0] == ':') {
      if (name == ":method") {
        head.method.assign(value);
      } else if (name == ":scheme") {
        head.scheme.assign(value);
      } else if (name == ":authority") {
        head.authority.assign(value);
      } else if (name == ":path") {
        head.path.assign(value);
      }
      return 0;
    }
    if (name == "cookie") {
      // Cookie fields may arrive split; HTTP/1 semantics want one line.
      if (head.header.Has(http::kHeaderCookie)) {
        std::string joined = head.header.Get(http::kHeaderCookie);
        joined.append("; ").append(value);
        head.header.Set(http::kHeaderCookie, std::move(joined));
      } else {
        head.header.Add("Cookie", value);
      }
      return 0;
    }
    if (name == "host") {
      if (head.authority.empty()) head.authority.assign(value);
      return 0;
    }
    head.header.AddLower(name, value);
    return 0;
  }

  int OnHeadersComplete(const nghttp2_frame* frame, StreamBase* base) override {
    if (base == nullptr || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* s = static_cast<ServerStream*>(base);
    const bool ended = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    const std::int64_t cl = ParseContentLength(s->request_.head_.header.Get(http::kHeaderContentLength));
    s->request_.content_length_ = cl >= 0 ? cl : (ended ? 0 : -1);
    s->head_request_ = s->request_.head_.method == "HEAD";
    s->AddRef();  // held by pending_
    pending_.push_back(s);
    return 0;
  }

  void OnFrameSent(const nghttp2_frame* frame, StreamBase* base) override {
    (void)frame;
    StopUnreadBody(static_cast<ServerStream*>(base));
  }

  void OnHeadersSent(StreamBase* base) override {
    auto* s = static_cast<ServerStream*>(base);
    if (s->heads_unsent_ > 0) --s->heads_unsent_;
    if (s->heads_unsent_ == 0 && s->reset_after_heads_) {
      const std::uint32_t code = *std::exchange(s->reset_after_heads_, std::nullopt);
      ResetStream(*s, code);
    }
  }

  void OnDataFrame(StreamBase* base, bool end_stream) override {
    auto* s = static_cast<ServerStream*>(base);
    if (s->handling_ != Handling::kDone || end_stream) return;
    s->late_body_ = true;
    StopUnreadBody(s);
  }

  // Only a body that keeps coming after the complete response is stopped,
  // with RST_STREAM(NO_ERROR); so is every such stream once the final
  // GOAWAY is out.
  void StopUnreadBody(ServerStream* s) {
    if (s->AnsweredEarly() && (s->late_body_ || draining_) && !s->IsClosed()) ResetStream(*s, NGHTTP2_NO_ERROR);
  }

  void AfterReceive() override {
    if (pending_.empty()) return;
    starting_.swap(pending_);
    for (ServerStream* s : starting_) {
      if (!s->IsClosed() && !terminated()) {
        switch (s->admission_) {
          case Admission::kOverBudget:
            s->handling_ = Handling::kDone;
            s->CloseInbound();
            ResetStream(*s, NGHTTP2_REFUSED_STREAM);
            streams_refused_.fetch_add(1, std::memory_order_relaxed);
            break;
          case Admission::kTooLarge:
            s->handling_ = Handling::kDone;
            s->CloseInbound();
            s->WriteHeader(431);
            s->SendFinalHead(false);
            break;
          case Admission::kAccepted:
            StartHandler(s);
            break;
        }
      }
      s->Release();
    }
    starting_.clear();
  }

  void StartHandler(ServerStream* s) {
    s->handling_ = Handling::kRunning;
    s->AddRef();
    ++running_handlers_;
    // RunLoops keeps the session alive while handlers run.
    framework::async::StartInline(executor(), RunHandler(s));
  }

  // The end of the handler is handled as it returns, not in a posted
  // completion: the body it wrote and the end of the stream then leave in
  // the same DATA frame.
  framework::async::InlineTask RunHandler(ServerStream* s) {
    try {
      Err err = co_await handler_(*s, s->request_);
      OnHandlerDone(s, std::move(err));
    } catch (...) {
      framework::async::AbortOnException(std::current_exception(), "HTTP/2 handler");
    }
  }

  // Streams answered in full whose request is still open would hold the
  // connection after the final GOAWAY: nobody reads them any more.
  void OnFinalGoaway() override {
    draining_ = true;
    ForEachStream([this](StreamBase* s) { StopUnreadBody(static_cast<ServerStream*>(s)); });
  }

  void OnHandlerDone(ServerStream* s, Err err) {
    s->handling_ = Handling::kDone;
    --running_handlers_;
    // A handler resumes from the event loop, never inside nghttp2: the
    // context's callbacks may run here, and no post is needed.
    s->CancelContextNow();
    // Nobody reads the rest of the request body: it is dropped as it comes
    // and its flow-control credit given back.
    s->CloseInbound();
    if (!s->IsClosed() && !terminated()) {
      if (const auto code = s->ResetAfterHandler(err)) {
        // A head the handler flushed reaches the peer before the reset:
        // nghttp2 drops a HEADERS frame still queued once the stream has a
        // RST_STREAM queued behind it.
        if (s->heads_unsent_ > 0) {
          s->reset_after_heads_ = *code;
        } else {
          ResetStream(*s, *code);
        }
      } else {
        s->SendFinalHead(s->BodyAllowed() && (s->out_.Size() > 0 || s->HasTrailers()));
        s->EndOutbound();
      }
    }
    s->Release();
    users_waiter_.Notify();
  }

  const Err& ConnectionEndedError() const override { return ErrClientDisconnected(); }
  bool HasUsers() const override { return running_handlers_ > 0; }

  context::Context serve_ctx_;
  Handler handler_;
  std::string remote_addr_;
  std::vector<ServerStream*> pending_;
  std::vector<ServerStream*> starting_;
  SpareStreams<ServerStream> spare_;
  int running_handlers_ = 0;
  bool draining_ = false;  // the final GOAWAY went out
  std::size_t header_bytes_ = 0;  // header lists of the streams not yet disposed
};

ServerSession::~ServerSession() = default;

void ServerStream::Reset() {
  ResetBase();
  RequestHead& head = request_.head_;
  head.method.clear();
  head.scheme.clear();
  head.authority.clear();
  head.path.clear();
  head.header.Clear();
  request_.content_length_ = -1;
  request_.trailer_.Clear();
  request_.ctx_ = {};
  header_.Clear();
  trailer_.Clear();
  status_ = 0;
  head_ = ResponseHead::kOpen;
  admission_ = Admission::kAccepted;
  handling_ = Handling::kWaiting;
  head_request_ = false;
  late_body_ = false;
  header_bytes_ = 0;
  heads_unsent_ = 0;
  reset_after_heads_.reset();
  ctx_made_ = false;
  ctx_cancelled_ = false;
  cancel_ = {};
  declared_length_ = -1;
  written_ = 0;
}

ServerStream::ServerStream(ServerSession& session) : StreamBase(session) {
  request_.body_ = this;
  request_.stream_ = this;
}

ServerSession& ServerStream::server() { return static_cast<ServerSession&>(session()); }

const context::Context& ServerStream::MakeContext() {
  if (!ctx_made_) {
    ctx_made_ = true;
    auto [ctx, cancel] = context::WithCancel(server().ServeContext());
    request_.ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
    if (IsClosed() || handling_ == Handling::kDone) CancelContextNow();
  }
  return request_.ctx_;
}

void ServerStream::CancelContext() {
  if (!ctx_made_ || ctx_cancelled_) return;
  ctx_cancelled_ = true;
  // Cancelling runs the context's callbacks inline; they must never run
  // inside an nghttp2 callback, so the cancel is posted.
  asio::post(server().executor(), [cancel = cancel_] { cancel(); });
}

void ServerStream::WriteHeader(int status) {
  if (head_ != ResponseHead::kOpen) return;
  if (status < 100 || status > 999 || status == 101) status = 500;
  if (status < 200) {
    // Informational: sent now, with the current headers; a final status follows.
    SubmitHead(status, false, false);
    return;
  }
  status_ = status;
  head_ = ResponseHead::kFinal;
  declared_length_ = ParseContentLength(header_.Get(http::kHeaderContentLength));
}

void ServerStream::SubmitHead(int status, bool final, bool with_body) {
  if (IsClosed() || session().terminated()) return;
  auto& srv = server();
  FieldList& f = srv.fields();
  f.Clear();
  f.AddPseudo(":status", StatusText(status).View());
  f.AddHeaders(header_, true);
  const auto nva = f.Finish();
  int rv;
  if (!final) {
    rv = nghttp2_submit_headers(srv.ng(), NGHTTP2_FLAG_NONE, id(), nullptr, nva.data(), nva.size(), nullptr);
  } else {
    nghttp2_data_provider prd = Session::DataProvider(this);
    rv = nghttp2_submit_response(srv.ng(), id(), nva.data(), nva.size(), with_body ? &prd : nullptr);
    if (rv == 0) OnHeadSubmitted(with_body);
  }
  if (rv != 0) {
    srv.ResetStream(*this, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  ++heads_unsent_;
  srv.ScheduleWrite();
}

Err ServerStream::RefuseBody(std::size_t size) {
  // The handler returned: its writer is no longer its own.
  if (handling_ == Handling::kDone) return ErrStreamClosed();
  if (head_ == ResponseHead::kOpen) WriteHeader(200);
  if (status_ == 204 || status_ == 304) return ErrBodyNotAllowed();
  if (IsClosed()) return failure_ ? failure_ : ErrStreamClosed();
  if (declared_length_ >= 0 && written_ + size > static_cast<std::uint64_t>(declared_length_)) {
    return ErrTooMuchBody();
  }
  return {};
}

// Not a coroutine itself: the body write is the only frame of a Write. A
// HEAD response has no body: the bytes are counted (for the Content-Length
// check) and dropped, as for a GET the handler would serve.
asio::awaitable<Err> ServerStream::Write(asio::const_buffer data) {
  if (Err err = RefuseBody(data.size())) return Failed(std::move(err));
  written_ += data.size();
  if (head_request_) return Failed(Err{});
  SendFinalHead(true);
  return WriteBody(data);
}

Result<std::size_t> ServerStream::TryWrite(asio::const_buffer data) {
  if (Err err = RefuseBody(data.size())) return std::unexpected(std::move(err));
  if (head_request_) {
    written_ += data.size();
    return data.size();
  }
  SendFinalHead(true);
  Result<std::size_t> n = QueueBody(data);
  if (n) written_ += *n;
  return n;
}

Err ServerStream::Flush() {
  if (IsClosed() || handling_ == Handling::kDone) return failure_ ? failure_ : ErrStreamClosed();
  if (head_ == ResponseHead::kOpen) WriteHeader(200);
  SendFinalHead(BodyAllowed());
  session().ScheduleWrite();
  return {};
}

bool ServerStream::HasTrailers() const {
  if (!trailer_.Empty()) return true;
  for (const auto& e : header_) {
    if (e.name.size() > kTrailerPrefix.size() && e.name.compare(0, kTrailerPrefix.size(), kTrailerPrefix) == 0) {
      return true;
    }
  }
  return false;
}

void ServerStream::CollectTrailers(Headers& out) {
  for (const auto& e : header_) {
    if (e.name.size() > kTrailerPrefix.size() && e.name.compare(0, kTrailerPrefix.size(), kTrailerPrefix) == 0) {
      const std::string_view name = std::string_view(e.name).substr(kTrailerPrefix.size());
      for (const auto& v : e.values) out.Add(name, v);
    }
  }
  for (const auto& e : trailer_) {
    out.Add(e);
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Public classes

Request::Request(RequestHead head, std::string remote_addr, framework::context::Context ctx, BodyReader* body)
    : head_(std::move(head)), remote_addr_(std::move(remote_addr)), ctx_(std::move(ctx)), body_(body) {
  const std::string& cl = head_.header.Get(http::kHeaderContentLength);
  if (!cl.empty()) content_length_ = detail::ParseContentLength(cl);
}

const framework::context::Context& Request::Context() {
  if (stream_ != nullptr) return stream_->MakeContext();
  return ctx_;
}

ServerConn::ServerConn(TransportPtr transport, Settings settings)
    : session_(std::make_shared<detail::ServerSession>(std::move(transport), settings)) {}

ServerConn::~ServerConn() = default;

asio::awaitable<void> ServerConn::Serve(framework::context::Context ctx, Handler handler) {
  // The session runs on the transport's executor, whatever the caller's. A
  // terminal cancellation of the caller (a task group's Cancel) closes the
  // connection, and Serve returns once the handlers have.
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if ((cs.cancelled() & asio::cancellation_type::terminal) != asio::cancellation_type::none) Close();
  if (cs.slot().is_connected()) {
    cs.slot().assign([weak = std::weak_ptr<detail::ServerSession>(session_)](asio::cancellation_type type) {
      if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
      if (auto s = weak.lock()) {
        asio::post(s->executor(), [weak] {
          if (auto live = weak.lock()) live->Terminate(framework::errors::Plain("connection closed locally"));
        });
      }
    });
  }
  co_await asio::co_spawn(session_->executor(), session_->Serve(std::move(ctx), std::move(handler)),
                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (cs.slot().is_connected()) cs.slot().clear();
}

void ServerConn::Shutdown() {
  asio::post(session_->executor(), [weak = std::weak_ptr<detail::ServerSession>(session_)] {
    if (auto s = weak.lock()) s->StartGoaway();
  });
}

void ServerConn::Close() {
  asio::post(session_->executor(), [weak = std::weak_ptr<detail::ServerSession>(session_)] {
    if (auto s = weak.lock()) s->Terminate(framework::errors::Plain("connection closed locally"));
  });
}

SessionStats ServerConn::Stats() const { return session_->Stats(); }
asio::any_io_executor ServerConn::GetExecutor() const { return session_->executor(); }
Transport& ServerConn::GetTransport() const { return session_->transport(); }
std::string ServerConn::RemoteAddress() const { return session_->RemoteAddr(); }
std::string ServerConn::LocalAddress() const { return session_->transport().LocalAddress(); }
std::string ServerConn::NegotiatedProtocol() const { return session_->transport().NegotiatedProtocol(); }
int ServerConn::NativeHandle() const { return session_->transport().NativeHandle(); }

}  // namespace tovik::net::h2
