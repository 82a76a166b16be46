#include "net/h2/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "framework/async/runtime.hpp"
#include "net/h2/idle_memory.hpp"
#include "net/asio/tuple.hpp"

namespace tovik::net::h2::detail {
namespace {

constexpr std::size_t kReadSize = 64 * 1024;
// At most this many reads in a row from one connection before others get a
// turn.
constexpr int kReadsPerWake = 8;
// How long a session stays idle before it gives its caches back.
constexpr auto kTrimAfter = std::chrono::milliseconds(200);

// Input is only needed from a read until nghttp2_session_mem_recv returned
// (nghttp2 and the stream queues copy what they keep), and nothing suspends
// in between: the sessions of a thread share one read buffer, and an idle
// connection holds none.
std::uint8_t* ReadBuffer() {
  thread_local std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kReadSize]);
  return buffer.get();
}
// Frames are gathered up to about this many bytes per transport write. Large
// batches answer a burst of requests in one system call, which keeps the
// peer's bursts large too; the bound keeps control frames (PING ACK,
// WINDOW_UPDATE) produced meanwhile from waiting long behind DATA (about
// 0.4 s at 10 Mbit/s).
constexpr std::size_t kWriteBatch = 512 * 1024;
// The connection window: stream windows bound what is buffered, so this
// only needs to keep the pipe full. Received bytes are credited back to the
// connection at once, so no stream can starve another.
constexpr std::int32_t kConnectionWindow = 16 * 1024 * 1024;
// nghttp2 enforces an acknowledged SETTINGS_MAX_CONCURRENT_STREAMS with a
// connection error; the limit must be a stream error (REFUSED_STREAM) that
// leaves the other streams alone. So nghttp2 is told this placeholder, the
// real limit is written over it in the outgoing SETTINGS frame, and the
// session refuses excess streams itself.
constexpr std::uint32_t kMaxStreamsPlaceholder = 0x7ffffff3u;

using tovik::net::kTuple;
// The opaque data of the PING that follows a shutdown notice.
constexpr std::int32_t kMaxStreamId = 0x7fffffff;
constexpr std::uint8_t kShutdownPing[8] = {'s', 'h', 'u', 't', 'd', 'o', 'w', 'n'};

const char* ErrorCodeName(std::uint32_t code) {
  switch (code) {
    case NGHTTP2_NO_ERROR: return "NO_ERROR";
    case NGHTTP2_PROTOCOL_ERROR: return "PROTOCOL_ERROR";
    case NGHTTP2_INTERNAL_ERROR: return "INTERNAL_ERROR";
    case NGHTTP2_FLOW_CONTROL_ERROR: return "FLOW_CONTROL_ERROR";
    case NGHTTP2_SETTINGS_TIMEOUT: return "SETTINGS_TIMEOUT";
    case NGHTTP2_STREAM_CLOSED: return "STREAM_CLOSED";
    case NGHTTP2_FRAME_SIZE_ERROR: return "FRAME_SIZE_ERROR";
    case NGHTTP2_REFUSED_STREAM: return "REFUSED_STREAM";
    case NGHTTP2_CANCEL: return "CANCEL";
    case NGHTTP2_COMPRESSION_ERROR: return "COMPRESSION_ERROR";
    case NGHTTP2_CONNECT_ERROR: return "CONNECT_ERROR";
    case NGHTTP2_ENHANCE_YOUR_CALM: return "ENHANCE_YOUR_CALM";
    case NGHTTP2_INADEQUATE_SECURITY: return "INADEQUATE_SECURITY";
    case NGHTTP2_HTTP_1_1_REQUIRED: return "HTTP_1_1_REQUIRED";
    default: return "UNKNOWN";
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// nghttp2 callbacks: they only change state and post wake-ups.

struct Session::Callbacks {
  static Session* Self(void* user_data) { return static_cast<Session*>(user_data); }

  static int OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data) {
    Self(user_data)->CheckClosedStreamFrame(*hd);
    return 0;
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return Self(user_data)->OnBeginHeaders(frame);
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    return Self(user_data)->OnHeader(frame, std::string_view(reinterpret_cast<const char*>(name), namelen),
                                     std::string_view(reinterpret_cast<const char*>(value), valuelen));
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Session* self = Self(user_data);
    switch (frame->hd.type) {
      case NGHTTP2_DATA: {
        if (StreamBase* s = Self(user_data)->StreamOf(frame->hd.stream_id)) {
          const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
          if (end) s->OnPeerEnd();
          self->OnDataFrame(s, end);
        }
        break;
      }
      case NGHTTP2_RST_STREAM:
        if (StreamBase* s = Self(user_data)->StreamOf(frame->hd.stream_id)) s->OnPeerReset();
        break;
      case NGHTTP2_HEADERS: {
        StreamBase* s = Self(user_data)->StreamOf(frame->hd.stream_id);
        if (int rv = self->OnHeadersComplete(frame, s); rv != 0) return rv;
        if (s != nullptr && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) s->OnPeerEnd();
        break;
      }
      case NGHTTP2_PING:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) &&
            std::memcmp(frame->ping.opaque_data, kShutdownPing, sizeof(kShutdownPing)) == 0) {
          // The peer has seen the shutdown notice: what it sent before is in.
          self->SendFinalGoaway();
        } else if ((frame->hd.flags & NGHTTP2_FLAG_ACK) && self->ping_outstanding_) {
          self->ping_outstanding_ = false;
          self->timer_waiter_.Notify();  // the next idle period starts now
        }
        break;
      case NGHTTP2_GOAWAY:
        if (frame->goaway.error_code == NGHTTP2_NO_ERROR) self->graceful_ = true;
        self->timer_waiter_.Notify();
        break;
      default:
        break;
    }
    return 0;
  }

  static int OnDataChunkRecv(nghttp2_session* ng, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                             std::size_t len, void* user_data) {
    Session* self = Self(user_data);
    // Connection-level credit goes back at once: what a stream may buffer is
    // bounded by its own window, and one slow reader must not block others.
    nghttp2_session_consume_connection(ng, len);
    StreamBase* s = Self(user_data)->StreamOf(stream_id);
    if (s == nullptr || s->reader_gone_ || s->IsClosed()) {
      nghttp2_session_consume_stream(ng, stream_id, len);
      return 0;
    }
    // Unread bytes never exceed the stream window for a peer that keeps to
    // flow control; nghttp2 resets a stream that does not, but may hand over
    // the offending chunk first. It is dropped, so the bound holds whatever
    // the peer does.
    if (s->in_.Size() + len > self->settings_.StreamWindow) return 0;
    s->in_.Append(data, len, self->pool_);
    self->AddIn(static_cast<std::ptrdiff_t>(len));
    if (s->in_.Size() > s->peak_in_) {
      s->peak_in_ = s->in_.Size();
      self->NotePeak(self->peak_in_, s->peak_in_);
    }
    s->read_waiter_.Notify();
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) {
    Session* self = Self(user_data);
    StreamBase* s = Self(user_data)->StreamOf(stream_id);
    if (self->server_ && (stream_id & 1) == 1) {
      // A stream without state was refused by this end.
      self->recently_closed_.Add(stream_id, s != nullptr ? s->ClosedHow() : ClosedAs::kResetByUs);
    }
    if (s == nullptr) return 0;
    Err failure;
    if (error_code == NGHTTP2_REFUSED_STREAM) {
      failure = ErrStreamRefused();
    } else if (error_code == NGHTTP2_NO_ERROR) {
      failure = ErrStreamClosed();
    } else {
      failure = framework::errors::Annotated(std::string("stream closed: reset with ") + ErrorCodeName(error_code),
                                             ErrStreamClosed());
    }
    self->MarkClosed(s, std::move(failure));
    return 0;
  }

  static int OnFrameSend(nghttp2_session* ng, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.last_stream_id == kMaxStreamId &&
        frame->goaway.error_code == NGHTTP2_NO_ERROR) {
      nghttp2_submit_ping(ng, NGHTTP2_FLAG_NONE, kShutdownPing);
    }
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
      Session* self = Self(user_data);
      if (!self->error_sent_) {
        self->error_sent_ = framework::errors::Plain(std::string("http2: connection error sent: ") +
                                                     ErrorCodeName(frame->goaway.error_code));
      }
    }
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      if (StreamBase* s = Self(user_data)->StreamOf(frame->hd.stream_id)) {
        s->OnEndSent();
        Self(user_data)->OnFrameSent(frame, s);
      }
    }
    if (frame->hd.type == NGHTTP2_HEADERS) {
      if (StreamBase* s = Self(user_data)->StreamOf(frame->hd.stream_id)) Self(user_data)->OnHeadersSent(s);
    }
    return 0;
  }

  static int OnFrameNotSend(nghttp2_session*, const nghttp2_frame* frame, int, void* user_data) {
    // A HEADERS frame that could not go out (too large, stream gone): the
    // stream cannot be answered any more. A request's HEADERS that never left
    // is closed by nghttp2 itself; resetting it would name a stream the peer
    // never saw, which the peer must treat as a connection error.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      Session* self = Self(user_data);
      if (StreamBase* s = self->StreamOf(frame->hd.stream_id)) self->ResetStream(*s, NGHTTP2_INTERNAL_ERROR);
    }
    return 0;
  }

  static ssize_t ReadData(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length, std::uint32_t* flags,
                          nghttp2_data_source* source, void* user_data) {
    Session* self = Self(user_data);
    auto* s = static_cast<StreamBase*>(source->ptr);
    const std::size_t queued = s->out_.Size();
    const bool ending = s->local_ == LocalHalf::kEnding;
    if (queued == 0 && !ending) {
      s->OnProviderWaits();
      return NGHTTP2_ERR_DEFERRED;
    }
    const std::size_t n = std::min(length, queued);
    if (n > 0) *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (ending && n == queued) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      s->OnProviderEnd();
      if (self->SubmitTrailers(*s) > 0) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    }
    return static_cast<ssize_t>(n);
  }

  static int SendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                      nghttp2_data_source* source, void* user_data) {
    Session* self = Self(user_data);
    auto* s = static_cast<StreamBase*>(source->ptr);
    const std::size_t padlen = frame->data.padlen;
    const std::uint8_t pad_length = padlen > 0 ? static_cast<std::uint8_t>(padlen - 1) : 0;
    if (self->gather_) {
      // The payload is sent from the stream's blocks: no copy.
      self->AppendOut(framehd, 9);
      if (padlen > 0) self->AppendOut(&pad_length, 1);
      s->out_.TakeSlices(length, self->pool_, [self](Block* b, std::size_t off, std::size_t len) {
        ++b->refs;
        self->segs_.push_back({b, off, len});
        self->batch_bytes_ += len;
      });
      if (padlen > 1) {
        static constexpr std::uint8_t kZeros[256] = {};
        self->AppendOut(kZeros, padlen - 1);
      }
    } else {
      std::uint8_t* p = self->out_.Extend(9 + length + padlen);
      std::memcpy(p, framehd, 9);
      p += 9;
      if (padlen > 0) *p++ = pad_length;
      s->out_.Take(p, length, self->pool_);
      p += length;
      if (padlen > 1) std::memset(p, 0, padlen - 1);
      self->batch_bytes_ += 9 + length + padlen;
    }
    self->AddOut(-static_cast<std::ptrdiff_t>(length));
    if (s->out_.Size() <= self->settings_.StreamSendBuffer / 2) s->write_waiter_.Notify();
    if (self->batch_bytes_ >= kWriteBatch) return NGHTTP2_ERR_PAUSE;
    return 0;
  }
};

// ---------------------------------------------------------------------------
// Session

namespace {

Settings Normalized(Settings s, bool server) {
  if (!server) s.MaxConcurrentStreams = 0;
  if (s.StreamSendBuffer == 0) s.StreamSendBuffer = 1;
  s.ConnectionSendBuffer = std::max(s.ConnectionSendBuffer, s.StreamSendBuffer);
  if (s.PingTimeout.count() <= 0) s.PingTimeout = std::chrono::seconds(15);
  return s;
}

}  // namespace

Session::Session(TransportPtr transport, const Settings& settings, bool server)
    : users_waiter_(transport->GetExecutor()),
      ex_(transport->GetExecutor()),
      transport_(std::move(transport)),
      server_(server),
      settings_(Normalized(settings, server)),
      write_waiter_(ex_),
      timer_waiter_(ex_),
      recently_closed_(2 * static_cast<std::size_t>(settings_.MaxConcurrentStreams == 0 ? 256 : settings_.MaxConcurrentStreams)) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, &Callbacks::OnBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Callbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::OnDataChunkRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Callbacks::OnFrameSend);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, &Callbacks::OnFrameNotSend);
  nghttp2_session_callbacks_set_send_data_callback(cbs, &Callbacks::SendData);

  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // Closed streams only feed the priority tree; nghttp2 keeps as many as the
  // concurrency limit it knows of, which here is the placeholder below, so
  // they would pile up for the life of the connection.
  nghttp2_option_set_no_closed_streams(opt, 1);
  nghttp2_option_set_max_send_header_block_length(opt, std::max<std::size_t>(64 * 1024, settings_.MaxHeaderListSize + 64 * 1024));

  if (server_) {
    nghttp2_session_server_new3(&ng_, cbs, this, opt, ng_alloc_.Mem());
  } else {
    nghttp2_session_client_new3(&ng_, cbs, this, opt, ng_alloc_.Mem());
  }
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (ng_ == nullptr) throw std::bad_alloc();

  const std::uint32_t frame_size = std::clamp<std::uint32_t>(settings_.MaxReadFrameSize, 16384, 16777215);
  const std::uint32_t window = std::clamp<std::uint32_t>(settings_.StreamWindow, 1, 0x7fffffff);
  std::vector<nghttp2_settings_entry> iv{
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, frame_size},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings_.MaxHeaderListSize},
  };
  if (server_ && settings_.MaxConcurrentStreams > 0) {
    iv.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreamsPlaceholder});
  }
  if (!server_) iv.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
  nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
  nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  settings_patched_ = !(server_ && settings_.MaxConcurrentStreams > 0);
  gather_ = transport_->WantsGather();
  last_read_ = idle_since_ = Clock::now();
  SessionBusy();
}

Session::~Session() {
  if (!idle_trimmed_) SessionIdle(false);
  ReleaseSegments();
  // Streams still listed belong to nobody any more.
  while (streams_ != nullptr) {
    StreamBase* s = streams_;
    Unlink(s);
    s->prev_ = s->next_ = nullptr;
    delete s;
  }
  nghttp2_session_del(ng_);
}

void Session::Active() {
  if (!idle_trimmed_) return;
  idle_trimmed_ = false;
  SessionBusy();
  WakeTimerBy(QuietSince() + kTrimAfter);
}

Clock::time_point Session::QuietSince() const { return std::max({last_read_, last_write_, idle_since_}); }

void Session::Attach(StreamBase* s, std::int32_t id, bool given_to_nghttp2) {
  Active();
  s->id_ = id;
  s->phase_ = Phase::kOpen;
  s->AddRef();
  if (!given_to_nghttp2) nghttp2_session_set_stream_user_data(ng_, id, s);
  last_id_ = id;
  last_stream_ = s;
  s->next_ = streams_;
  if (streams_ != nullptr) streams_->prev_ = s;
  streams_ = s;
  ++open_streams_;
  open_streams_stat_.store(open_streams_, std::memory_order_relaxed);
}

void Session::WaitForBudget(StreamBase& s) {
  if (s.budget_listed_) return;
  s.budget_listed_ = true;
  budget_waiters_.push_back(&s);
}

void Session::LeaveBudget(StreamBase& s) {
  if (!s.budget_listed_) return;
  s.budget_listed_ = false;
  budget_waiters_.erase(std::find(budget_waiters_.begin(), budget_waiters_.end(), &s));
}

void Session::WakeBudgetWaiters() {
  if (BufferedOut() > settings_.ConnectionSendBuffer / 4 * 3) return;
  std::vector<StreamBase*> waiters;
  waiters.swap(budget_waiters_);
  for (StreamBase* s : waiters) {
    s->budget_listed_ = false;
    s->write_waiter_.Notify();
  }
}

void Session::TrimIdle() {
  pool_.Trim(0);
  ng_alloc_.Trim(0);
  if (out_.Size() == 0) out_.Release();
  transport_->ReleaseBuffers();
  if (segs_.capacity() > 256) std::vector<Segment>().swap(segs_);
  if (iov_.capacity() > 256) std::vector<asio::const_buffer>().swap(iov_);
  if (budget_waiters_.empty()) std::vector<StreamBase*>().swap(budget_waiters_);
  UpdateMemoryStats();
}

void Session::UpdateMemoryStats() {
  library_bytes_.store(ng_alloc_.Live(), std::memory_order_relaxed);
  cached_bytes_.store(pool_.CachedBytes() + ng_alloc_.CachedBytes() + out_.Capacity() + RoleCachedBytes(),
                      std::memory_order_relaxed);
}

void Session::Unlink(StreamBase* s) {
  if (s->prev_ != nullptr) s->prev_->next_ = s->next_;
  if (s->next_ != nullptr) s->next_->prev_ = s->prev_;
  if (streams_ == s) streams_ = s->next_;
  s->prev_ = s->next_ = nullptr;
}

void Session::MarkClosed(StreamBase* s, Err failure) {
  if (last_stream_ == s) {
    last_id_ = 0;
    last_stream_ = nullptr;
  }
  const bool attached = s->phase_ == Phase::kOpen;
  s->OnClose(std::move(failure));
  if (!attached) return;
  if (!terminated_) nghttp2_session_set_stream_user_data(ng_, s->id_, nullptr);
  if (open_streams_ > 0 && --open_streams_ == 0) {
    idle_since_ = Clock::now();
    WakeTimerBy(idle_since_ + kTrimAfter);
  }
  open_streams_stat_.store(open_streams_, std::memory_order_relaxed);
  s->Release();
}

void Session::ResumeData(StreamBase& s, bool resume) {
  if (terminated_ || s.IsClosed()) return;
  if (resume) nghttp2_session_resume_data(ng_, s.id_);
  ScheduleWrite();
}

void Session::Consumed(StreamBase& s, std::size_t n) {
  if (terminated_ || s.IsClosed() || n == 0) return;
  nghttp2_session_consume_stream(ng_, s.id_, n);
  if (nghttp2_session_want_write(ng_)) ScheduleWrite();
}

void Session::ResetStream(StreamBase& s, std::uint32_t code) {
  if (terminated_ || s.IsClosed()) return;
  nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, s.id_, code);
  ScheduleWrite();
}

int Session::SubmitTrailers(StreamBase& s) {
  Headers trailers;
  s.CollectTrailers(trailers);
  if (trailers.Empty()) return 0;
  fields_.Clear();
  fields_.AddHeaders(trailers, false);
  const auto nva = fields_.Finish();
  if (nva.empty()) return 0;
  const int rv = nghttp2_submit_trailer(ng_, s.id_, nva.data(), nva.size());
  return rv == 0 ? 1 : 0;
}
void Session::StartGoaway() {
  if (terminated_ || goaway_sent_ || notice_sent_) return;
  graceful_ = true;
  if (!server_) {
    SendFinalGoaway();
    return;
  }
  notice_sent_ = true;
  notice_at_ = Clock::now();
  // The PING is submitted once the notice is out (OnFrameSend): nghttp2
  // sends PING ahead of GOAWAY, and its answer must prove that the peer
  // has read the notice.
  nghttp2_submit_shutdown_notice(ng_);
  ScheduleWrite();
  timer_waiter_.Notify();
}

void Session::SendFinalGoaway() {
  if (terminated_ || goaway_sent_) return;
  goaway_sent_ = true;
  graceful_ = true;
  nghttp2_submit_goaway(ng_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(ng_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  OnFinalGoaway();
  ScheduleWrite();
  timer_waiter_.Notify();
}

nghttp2_data_provider Session::DataProvider(StreamBase* s) {
  nghttp2_data_provider prd;
  prd.source.ptr = s;
  prd.read_callback = &Callbacks::ReadData;
  return prd;
}

void Session::Terminate(Err reason) {
  if (terminated_) return;
  terminated_ = true;
  end_reason_ = std::move(reason);
  transport_->Close();
  write_waiter_.Notify();
  timer_waiter_.Notify();
  users_waiter_.Notify();
  // Every stream fails from now on; nghttp2 is not called any more.
  for (StreamBase* s = streams_; s != nullptr;) {
    StreamBase* next = s->next_;
    // Keep `s` alive across MarkClosed so that `next` stays valid even when
    // a release cascades.
    s->AddRef();
    MarkClosed(s, ConnectionEndedError());
    next = s->next_;
    s->Release();
    s = next;
  }
  open_streams_ = 0;
  open_streams_stat_.store(0, std::memory_order_relaxed);
}

bool Session::SessionFinished() const {
  return !writing_ && batch_bytes_ == 0 && !transport_->HasQueuedOutput() && nghttp2_session_want_read(ng_) == 0 &&
         nghttp2_session_want_write(ng_) == 0;
}

void Session::CheckClosedStreamFrame(const nghttp2_frame_hd& hd) {
  if (!server_ || terminated_) return;
  if (hd.type != NGHTTP2_DATA && hd.type != NGHTTP2_HEADERS && hd.type != NGHTTP2_WINDOW_UPDATE) return;
  const std::int32_t id = hd.stream_id;
  // Stream 0, the server's own (even) IDs and idle streams are nghttp2's to judge.
  if (id == 0 || (id & 1) == 0) return;
  if (id > last_peer_stream_) {
    if (hd.type == NGHTTP2_HEADERS) last_peer_stream_ = id;
    return;
  }
  if (nghttp2_session_find_stream(ng_, id) != nullptr) return;  // open: nghttp2's rules
  const std::optional<ClosedAs> how = recently_closed_.Find(id);
  if (!how) {
    // Never opened (a lower ID than one already used), or closed so long ago
    // that it is forgotten; only a new request there is certainly wrong.
    if (hd.type == NGHTTP2_HEADERS) ConnectionError(NGHTTP2_PROTOCOL_ERROR, "HEADERS on a lower stream ID");
    return;
  }
  switch (*how) {
    case ClosedAs::kResetByPeer:
      // The peer knows the stream is gone: a stream error.
      nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_STREAM_CLOSED);
      break;
    case ClosedAs::kEndedByPeer:
      // WINDOW_UPDATE may still cross our END_STREAM; DATA and HEADERS may not.
      if (hd.type != NGHTTP2_WINDOW_UPDATE) ConnectionError(NGHTTP2_STREAM_CLOSED, "frame on a closed stream");
      break;
    case ClosedAs::kResetByUs:
      break;  // frames the peer sent before it saw our RST_STREAM
  }
}

void Session::ConnectionError(std::uint32_t code, const char* reason) {
  if (!error_sent_) {
    error_sent_ = framework::errors::Plain(std::string("http2: connection error sent: ") + ErrorCodeName(code) + ": " +
                                           reason);
  }
  nghttp2_session_terminate_session(ng_, code);
}

void Session::CheckFinished() {
  if (terminated_ || lingering_ || !SessionFinished()) return;
  // After a GOAWAY the connection stays open a little, reading and
  // discarding: closing with unread input would reset the connection, and
  // the peer could lose the GOAWAY that tells it why.
  if ((graceful_ || error_sent_) && settings_.ShutdownCloseDelay.count() > 0) {
    lingering_ = true;
    linger_until_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(settings_.ShutdownCloseDelay);
    timer_waiter_.Notify();
    return;
  }
  Terminate(error_sent_);
}

void Session::PatchSettings() {
  settings_patched_ = true;
  // The server's first output is its SETTINGS frame.
  std::uint8_t* p = out_.Data();
  const std::size_t size = out_.Size();
  if (size < 9 || p[3] != NGHTTP2_SETTINGS || (p[4] & NGHTTP2_FLAG_ACK)) return;
  const std::size_t len = (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2];
  if (9 + len > size) return;
  for (std::size_t off = 9; off + 6 <= 9 + len; off += 6) {
    const std::uint16_t id = static_cast<std::uint16_t>((p[off] << 8) | p[off + 1]);
    if (id != NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) continue;
    const std::uint32_t v = settings_.MaxConcurrentStreams;
    p[off + 2] = static_cast<std::uint8_t>(v >> 24);
    p[off + 3] = static_cast<std::uint8_t>(v >> 16);
    p[off + 4] = static_cast<std::uint8_t>(v >> 8);
    p[off + 5] = static_cast<std::uint8_t>(v);
  }
}

void Session::AppendOut(const std::uint8_t* p, std::size_t n) {
  const std::size_t at = out_.Size();
  out_.Append(p, n);
  batch_bytes_ += n;
  if (!gather_) return;
  if (!segs_.empty() && segs_.back().block == nullptr && segs_.back().offset + segs_.back().length == at) {
    segs_.back().length += n;
  } else {
    segs_.push_back({nullptr, at, n});
  }
}

void Session::ReleaseSegments() {
  for (const Segment& seg : segs_) {
    if (seg.block != nullptr) pool_.Unref(seg.block);
  }
  segs_.clear();
  out_.Clear();
  batch_bytes_ = batch_sent_ = 0;
}

void Session::GatherBatch() {
  iov_.clear();
  std::size_t skip = batch_sent_;
  auto add = [&](const std::uint8_t* p, std::size_t n) {
    if (skip >= n) {
      skip -= n;
      return;
    }
    iov_.emplace_back(p + skip, n - skip);
    skip = 0;
  };
  if (!gather_) return add(out_.Data(), out_.Size());
  for (const Segment& seg : segs_) {
    add(seg.block == nullptr ? out_.Data() + seg.offset : seg.block->data + seg.offset, seg.length);
  }
}

bool Session::FillOutput() {
  while (batch_bytes_ < kWriteBatch) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(ng_, &data);
    if (n < 0) return false;
    if (n == 0) break;
    AppendOut(data, static_cast<std::size_t>(n));
  }
  if (!settings_patched_ && out_.Size() > 0) PatchSettings();
  UpdateMemoryStats();
  return true;
}

bool Session::FillOrTerminate() {
  if (FillOutput()) return true;
  Terminate(framework::errors::Plain("http2: session failure while sending"));
  return false;
}

bool Session::Receive(const std::uint8_t* in, const boost::system::error_code& ec, std::size_t n) {
  if (ec) {
    Terminate(ec == asio::error::eof ? error_sent_ : framework::errors::FromCode(ec));
    return false;
  }
  last_read_ = Clock::now();
  Active();
  std::size_t fed = 0;
  if (server_) {
    // nghttp2 drops DATA on a stream it does not know before any callback
    // sees it. So the frame headers are followed here, and the input is cut
    // before each DATA frame of a past stream: everything before it has
    // been processed when it is judged.
    std::size_t at = 0;
    while (at < n) {
      if (skip_ > 0) {
        const std::size_t k = std::min(skip_, n - at);
        skip_ -= k;
        at += k;
        continue;
      }
      const std::size_t k = std::min(kFrameHeader - header_got_, n - at);
      std::memcpy(header_ + header_got_, in + at, k);
      header_got_ += k;
      at += k;
      if (header_got_ < kFrameHeader) break;
      header_got_ = 0;
      skip_ = (std::size_t{header_[0]} << 16) | (std::size_t{header_[1]} << 8) | header_[2];
      const std::int32_t id = static_cast<std::int32_t>(((header_[5] & 0x7fu) << 24) | (header_[6] << 16) |
                                                        (header_[7] << 8) | header_[8]);
      if (header_[3] == NGHTTP2_HEADERS) headers_seen_ = std::max(headers_seen_, id);
      if (header_[3] != NGHTTP2_DATA || (id & 1) == 0 || id > headers_seen_) continue;
      const std::size_t cut = at >= kFrameHeader ? at - kFrameHeader : 0;
      if (cut > fed && !Feed(in + fed, cut - fed)) return false;
      fed = std::max(fed, cut);
      nghttp2_frame_hd hd{};
      hd.type = NGHTTP2_DATA;
      hd.stream_id = id;
      CheckClosedStreamFrame(hd);
    }
  }
  if (n > fed && !Feed(in + fed, n - fed)) return false;
  AfterReceive();
  UpdateMemoryStats();
  return !terminated_;
}

bool Session::Feed(const std::uint8_t* data, std::size_t n) {
  const ssize_t rv = nghttp2_session_mem_recv(ng_, data, n);
  if (rv < 0) {
    Terminate(framework::errors::Plain(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv))));
    return false;
  }
  return true;
}

asio::awaitable<void> Session::ReadLoop() {
  while (!terminated_) {
    const boost::system::error_code ec = co_await transport_->WaitReadable();
    if (terminated_) break;
    if (ec) {
      Terminate(framework::errors::FromCode(ec));
      break;
    }
    // Take in everything already there before answering: one write then
    // answers the whole burst.
    std::uint8_t* buffer = ReadBuffer();
    bool drained = false;
    receiving_ = true;
    for (int i = 0; i < kReadsPerWake && !drained; ++i) {
      auto [ec2, n] = transport_->TryReadSome(asio::buffer(buffer, kReadSize));
      drained = ec2 == asio::error::would_block || ec2 == asio::error::try_again;
      if (!drained && !Receive(buffer, ec2, n)) break;
    }
    receiving_ = false;
    if (terminated_) break;
    if (std::exchange(write_wanted_, false) || nghttp2_session_want_write(ng_)) WriteAfterRead();
    if (terminated_) break;
    CheckFinished();
    // More is waiting (a TLS transport then does not suspend in
    // WaitReadable): let the handlers, the write loop and the other
    // connections of this worker run first.
    if (!drained && !terminated_) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

// Answers that were complete by the end of the read (a handler that did not
// suspend) leave at once: no wake-up of the write loop and no pass of the
// event loop per exchange.
void Session::WriteAfterRead() {
  if (writing_) return;  // the write loop looks for more when its write is done
  if (batch_bytes_ > 0 || transport_->HasQueuedOutput()) return write_waiter_.Notify();
  if (!FillOrTerminate() || batch_bytes_ == 0) return;
  GatherBatch();
  auto [ec, n] = transport_->TryWrite(iov_);
  if (ec) return Terminate(framework::errors::FromCode(ec));
  if (n > 0) {
    last_write_ = Clock::now();
    Active();
  }
  batch_sent_ += n;
  if (batch_sent_ == batch_bytes_) ReleaseSegments();
  if (batch_bytes_ > 0 || transport_->HasQueuedOutput() || nghttp2_session_want_write(ng_)) {
    write_waiter_.Notify();
  } else if (!idle_trimmed_) {
    WakeTimerBy(QuietSince() + kTrimAfter);
  }
}

asio::awaitable<void> Session::WriteLoop() {
  while (!terminated_) {
    if (!FillOrTerminate()) break;
    if (batch_bytes_ == 0 && !transport_->HasQueuedOutput()) {
      CheckFinished();
      if (terminated_) break;
      if (!idle_trimmed_) WakeTimerBy(QuietSince() + kTrimAfter);
      co_await write_waiter_.Wait(Deadline::max());
      // Let completions already queued (typically more input) run first, so
      // that one write carries the answers to all of it.
      continue;
    }
    writing_ = true;
    pending_write_.store(batch_bytes_ - batch_sent_, std::memory_order_relaxed);
    GatherBatch();
    auto [ec, n] = co_await transport_->Write(iov_);
    writing_ = false;
    last_write_ = Clock::now();
    Active();
    ReleaseSegments();
    pending_write_.store(0, std::memory_order_relaxed);
    if (ec) {
      Terminate(framework::errors::FromCode(ec));
      break;
    }
  }
}

asio::awaitable<void> Session::TimerLoop() {
  const auto read_idle = std::chrono::duration_cast<Clock::duration>(settings_.ReadIdleTimeout);
  const auto ping_timeout = std::chrono::duration_cast<Clock::duration>(settings_.PingTimeout);
  const auto idle = std::chrono::duration_cast<Clock::duration>(settings_.IdleTimeout);
  while (!terminated_) {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    if (lingering_) {
      if (now >= linger_until_) {
        Terminate(error_sent_);
        break;
      }
      next = std::min(next, linger_until_);
    }
    if (read_idle.count() > 0) {
      if (ping_outstanding_) {
        if (now >= ping_sent_ + ping_timeout) {
          Terminate(framework::errors::Plain("http2: ping timeout"));
          break;
        }
        next = std::min(next, ping_sent_ + ping_timeout);
      } else if (now >= last_read_ + read_idle) {
        ping_outstanding_ = true;
        ping_sent_ = now;
        nghttp2_submit_ping(ng_, NGHTTP2_FLAG_NONE, nullptr);
        pings_sent_.fetch_add(1, std::memory_order_relaxed);
        ScheduleWrite();
        continue;
      } else {
        next = std::min(next, last_read_ + read_idle);
      }
    }
    if (notice_sent_ && !goaway_sent_) {
      // The peer did not answer the PING after the shutdown notice in time.
      if (now >= notice_at_ + ping_timeout) {
        SendFinalGoaway();
        continue;
      }
      next = std::min(next, notice_at_ + ping_timeout);
    }
    if (!idle_trimmed_ && !writing_ && batch_bytes_ == 0) {
      // Quiet a while: caches go back to their idle size, even while
      // streams stay open (a control stream lives as long as its
      // connection). Not at once, so that a connection serving one burst
      // after another keeps them.
      const Clock::time_point quiet_since = QuietSince();
      if (now >= quiet_since + kTrimAfter) {
        idle_trimmed_ = true;
        TrimIdle();
        SessionIdle(true);
      } else {
        next = std::min(next, quiet_since + kTrimAfter);
      }
    }
    if (idle.count() > 0 && open_streams_ == 0 && !goaway_sent_ && !notice_sent_) {
      if (now >= idle_since_ + idle) {
        StartGoaway();
        continue;
      }
      next = std::min(next, idle_since_ + idle);
    }
    timer_next_ = next;
    co_await timer_waiter_.Wait(next);
    timer_next_ = Clock::time_point::min();
  }
}

// The timer loop wakes by itself no later than `when`, and then looks at
// every deadline afresh; only a later wake-up needs a notification. So a
// busy connection does not re-arm the timer for each stream.
void Session::WakeTimerBy(Clock::time_point when) {
  if (timer_next_ > when) timer_waiter_.Notify();
}

asio::awaitable<void> Session::RunLoops() {
  auto self = shared_from_this();
  last_read_ = idle_since_ = Clock::now();
  auto done = [self](std::exception_ptr e) {
    if (e) framework::async::AbortOnException(e, "HTTP/2 session task");
    --self->loops_running_;
    self->users_waiter_.Notify();
  };
  loops_running_ = 2;
  asio::co_spawn(ex_, WriteLoop(), done);
  asio::co_spawn(ex_, TimerLoop(), done);
  co_await ReadLoop();
  Terminate(error_sent_);
  while (loops_running_ > 0 || HasUsers()) co_await users_waiter_.Wait(Deadline::max());
}

SessionStats Session::Stats() const {
  SessionStats s;
  s.buffered_in = buffered_in_.load(std::memory_order_relaxed);
  s.buffered_out = buffered_out_.load(std::memory_order_relaxed);
  s.pending_write = pending_write_.load(std::memory_order_relaxed);
  s.peak_stream_in = peak_in_.load(std::memory_order_relaxed);
  s.peak_stream_out = peak_out_.load(std::memory_order_relaxed);
  s.open_streams = open_streams_stat_.load(std::memory_order_relaxed);
  s.pings_sent = pings_sent_.load(std::memory_order_relaxed);
  s.streams_refused = streams_refused_.load(std::memory_order_relaxed);
  s.writes_waiting = writes_waiting_.load(std::memory_order_relaxed);
  s.library_bytes = library_bytes_.load(std::memory_order_relaxed);
  s.cached_bytes = cached_bytes_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace tovik::net::h2::detail
