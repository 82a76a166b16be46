#include "net/h2/client.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>

#include "net/h2/session.hpp"

namespace tovik::net::h2 {
namespace detail {

class ClientSession;

class ClientStreamState final : public StreamBase {
 public:
  explicit ClientStreamState(ClientSession& session);
  // Ready for the next exchange; the storage of its maps and queues stays.
  void Reset();

 private:
  friend class ClientSession;
  friend class tovik::net::h2::ClientStream;

  void CollectTrailers(Headers& out) override { out = std::move(send_trailers_); }
  const Err& InboundClosedError() const override { return ErrResponseBodyClosed(); }

  std::shared_ptr<Session> keep_;  // the session outlives every stream handle
  int status_ = 0;
  int pending_status_ = 0;
  Headers header_;
  Headers trailer_;
  bool response_ready_ = false;
  std::size_t header_bytes_ = 0;
  Headers send_trailers_;
  bool user_closed_ = false;
};

class ClientSession final : public Session {
 public:
  ClientSession(TransportPtr transport, const Settings& settings) : Session(std::move(transport), settings, false) {}

  Result<ClientStream> Open(const RequestHead& head, bool end_stream) {
    if (!CanTakeNewRequest()) return std::unexpected(ErrConnectionLost());
    FieldList& f = fields();
    f.Clear();
    f.AddPseudo(":method", head.method);
    f.AddPseudo(":scheme", head.scheme);
    f.AddPseudo(":authority", head.authority);
    f.AddPseudo(":path", head.path.empty() ? std::string_view("/") : std::string_view(head.path));
    f.AddHeaders(head.header, false);
    const auto nva = f.Finish();
    ClientStreamState* s = spare_.Take();
    if (s == nullptr) s = new ClientStreamState(*this);
    s->keep_ = shared_from_this();
    nghttp2_data_provider prd = Session::DataProvider(s);
    const std::int32_t id = nghttp2_submit_request(ng(), nullptr, nva.data(), nva.size(), end_stream ? nullptr : &prd, s);
    if (id < 0) {
      spare_.Keep(s, kBusySpare, true);
      return std::unexpected(framework::errors::Plain(std::string("http2: cannot open stream: ") + nghttp2_strerror(id)));
    }
    Attach(s, id, /*given_to_nghttp2=*/true);
    s->AddRef();  // the handle's
    s->OnHeadSubmitted(!end_stream);
    ScheduleWrite();
    return ClientStream(s);
  }

  bool CanTakeNewRequest() const {
    if (terminated()) return false;
    auto* ng = const_cast<ClientSession*>(this)->ng();
    return nghttp2_session_check_request_allowed(ng) != 0;
  }

 private:
  ClientStreamState* StreamOf(std::int32_t id) { return static_cast<ClientStreamState*>(Session::StreamOf(id)); }

  int OnBeginHeaders(const nghttp2_frame* frame) override {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    ClientStreamState* s = StreamOf(frame->hd.stream_id);
    if (s != nullptr && !s->response_ready_) {
      // A new response header block (after a 1xx one, the final one).
      s->header_.Clear();
      s->pending_status_ = 0;
      s->header_bytes_ = 0;
    }
    return 0;
  }

  int OnHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value) override {
    ClientStreamState* s = StreamOf(frame->hd.stream_id);
    if (s == nullptr) return 0;
    s->header_bytes_ += name.size() + value.size() + 32;
    if (s->header_bytes_ > settings().MaxHeaderListSize) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (s->response_ready_) {
      if (!name.empty() && name[0] != ':') s->trailer_.AddLower(name, value);
      return 0;
    }
    if (name == ":status") {
      int status = 0;
      std::from_chars(value.data(), value.data() + value.size(), status);
      s->pending_status_ = status;
      return 0;
    }
    if (!name.empty() && name[0] == ':') return 0;
    s->header_.AddLower(name, value);
    return 0;
  }

  int OnHeadersComplete(const nghttp2_frame* frame, StreamBase* base) override {
    (void)frame;
    auto* s = static_cast<ClientStreamState*>(base);
    if (s == nullptr || s->response_ready_) return 0;
    if (s->pending_status_ >= 200) {
      s->status_ = s->pending_status_;
      s->response_ready_ = true;
      s->read_waiter_.Notify();
    }
    return 0;
  }

  const Err& ConnectionEndedError() const override { return ErrConnectionLost(); }

  // Finished streams are kept for the next requests, as the server keeps
  // its own: the state, its header maps (the answer's are filled anew for
  // every request) and its queues are reused instead of reallocated. Not one
  // that held a large header list; at most as many as a busy connection
  // uses at once (a client's streams come and go in bursts, so a moment
  // without any open one does not mean idle), and only a few once the
  // connection is idle (TrimIdle). The caller of Release keeps the session
  // alive (the handle holds a reference while it releases), so dropping the
  // stream's own reference here is safe.
  void Dispose(StreamBase* base) override {
    auto* s = static_cast<ClientStreamState*>(base);
    spare_.Keep(s, kBusySpare, !terminated() && s->header_bytes_ <= kSpareHeaderBytes);
  }
  void TrimIdle() override {
    spare_.Trim(kIdleSpare);
    Session::TrimIdle();
  }
  std::size_t RoleCachedBytes() const override { return spare_.CachedBytes(); }
  static constexpr std::size_t kIdleSpare = 4;
  static constexpr std::size_t kBusySpare = 64;
  static constexpr std::size_t kSpareHeaderBytes = 16 * 1024;

  SpareStreams<ClientStreamState> spare_;
};

ClientStreamState::ClientStreamState(ClientSession& session) : StreamBase(session) {}

void ClientStreamState::Reset() {
  ResetBase();
  keep_.reset();
  status_ = 0;
  pending_status_ = 0;
  header_.Clear();
  trailer_.Clear();
  response_ready_ = false;
  header_bytes_ = 0;
  send_trailers_.Clear();
  user_closed_ = false;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// ClientStream

ClientStream::ClientStream(ClientStream&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

ClientStream& ClientStream::operator=(ClientStream&& other) noexcept {
  if (this != &other) {
    if (state_ != nullptr) {
      Close();
      auto keep = state_->keep_;  // as in the destructor: the release may end the session
      state_->Release();
    }
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

ClientStream::~ClientStream() {
  if (state_ == nullptr) return;
  Close();
  // The last release may destroy the session, which the state refers to;
  // keep it alive until the release is done.
  auto keep = state_->keep_;
  state_->Release();
}

std::int32_t ClientStream::ID() const { return state_->id(); }

asio::awaitable<Err> ClientStream::Write(asio::const_buffer data) {
  if (state_->IsClosed()) co_return state_->failure_ ? state_->failure_ : ErrStreamClosed();
  co_return co_await state_->WriteBody(data);
}

Err ClientStream::CloseSend(Headers trailers) {
  if (!state_->Writing() && state_->local() != detail::LocalHalf::kReset) return {};  // already ended
  if (state_->IsClosed()) return state_->failure_ ? state_->failure_ : ErrStreamClosed();
  state_->send_trailers_ = std::move(trailers);
  state_->EndOutbound();
  return {};
}

asio::awaitable<Err> ClientStream::ReadResponse() {
  auto* s = state_;
  while (true) {
    if (s->response_ready_) co_return Err{};
    if (s->user_closed_) co_return ErrResponseBodyClosed();
    if (s->IsClosed()) co_return s->failure_ ? s->failure_ : ErrStreamClosed();
    if (detail::IsSet(s->read_deadline_) && Clock::now() >= s->read_deadline_) co_return ErrTimeout();
    co_await s->read_waiter_.Wait(detail::WaitUntil(s->read_deadline_));
  }
}

int ClientStream::Status() const { return state_->status_; }
const Headers& ClientStream::Header() const { return state_->header_; }
Headers ClientStream::TakeHeader() { return std::exchange(state_->header_, {}); }

void ClientStream::GiveBackHeader(Headers&& header) {
  // The head is complete once it could be taken: nothing writes the map any
  // more.
  if (!state_->response_ready_ || !state_->header_.Empty()) return;
  header.Clear();
  state_->header_ = std::move(header);
}

const Headers& ClientStream::Trailer() const { return state_->trailer_; }

asio::awaitable<Result<std::size_t>> ClientStream::Read(asio::mutable_buffer buffer) {
  if (!state_->response_ready_) {
    if (Err err = co_await ReadResponse()) co_return std::unexpected(err);
  }
  co_return co_await state_->ReadBody(buffer);
}

std::optional<Result<std::size_t>> ClientStream::TryRead(asio::mutable_buffer buffer) {
  if (!state_->response_ready_) return std::nullopt;
  return state_->TakeBody(buffer);
}

asio::awaitable<Err> ClientStream::WaitReadable() {
  if (!state_->response_ready_) {
    // A failure is left to the Read that follows.
    if (Err err = co_await ReadResponse()) co_return Err{};
  }
  co_return co_await state_->WaitBodyReadable();
}

void ClientStream::Close() {
  auto* s = state_;
  if (s == nullptr || s->user_closed_) return;
  s->user_closed_ = true;
  const bool complete = s->PeerEnded() && s->BodyComplete();
  s->CloseInbound();
  if (!complete) s->session().ResetStream(*s, NGHTTP2_CANCEL);
  s->read_waiter_.Notify();
}

Err ClientStream::SetReadDeadline(Deadline deadline) {
  state_->SetReadDeadline(deadline);
  return {};
}

Err ClientStream::SetWriteDeadline(Deadline deadline) {
  state_->SetWriteDeadline(deadline);
  return {};
}

// ---------------------------------------------------------------------------
// ClientConn

ClientConn::ClientConn(TransportPtr transport, Settings settings)
    : session_(std::make_shared<detail::ClientSession>(std::move(transport), settings)) {}

ClientConn::~ClientConn() = default;

asio::awaitable<void> ClientConn::Run() {
  auto session = session_;
  co_await asio::co_spawn(session->executor(), session->RunLoops(),
                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

Result<ClientStream> ClientConn::OpenStream(const RequestHead& head, bool end_stream) {
  return session_->Open(head, end_stream);
}

bool ClientConn::CanTakeNewRequest() const { return session_->CanTakeNewRequest(); }

void ClientConn::Shutdown() {
  asio::post(session_->executor(), [weak = std::weak_ptr<detail::ClientSession>(session_)] {
    if (auto s = weak.lock()) s->StartGoaway();
  });
}

void ClientConn::Close() {
  asio::post(session_->executor(), [weak = std::weak_ptr<detail::ClientSession>(session_)] {
    if (auto s = weak.lock()) s->Terminate(framework::errors::Plain("connection closed locally"));
  });
}

SessionStats ClientConn::Stats() const { return session_->Stats(); }
asio::any_io_executor ClientConn::GetExecutor() const { return session_->executor(); }

}  // namespace tovik::net::h2
