#pragma once

// Internal to net/h2: the nghttp2 engine that the server and the client
// sessions share. See README.md for the design.

#include <nghttp2/nghttp2.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/errors/err.hpp"
#include "net/h2/buffers.hpp"
#include "net/h2/errors.hpp"
#include "net/h2/fields.hpp"
#include "net/h2/headers.hpp"
#include "net/h2/ng_allocator.hpp"
#include "net/h2/stream.hpp"
#include "net/h2/transport.hpp"
#include "net/h2/types.hpp"

namespace tovik::net::h2::detail {

// The engine: owns the nghttp2 session and the transport, runs the read,
// write and timer loops on the transport's executor.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // `settings` is taken as given, with zeros meaning the defaults.
  Session(TransportPtr transport, const Settings& settings, bool server);
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const asio::any_io_executor& executor() const { return ex_; }
  Transport& transport() { return *transport_; }
  nghttp2_session* ng() { return ng_; }
  BlockPool& pool() { return pool_; }
  // The settings with the defaults filled in and bounds clamped.
  const Settings& settings() const { return settings_; }
  bool server() const { return server_; }
  bool terminated() const { return terminated_; }

  // Runs the connection until it ends and every user of a stream let go of
  // it (`WaitForUsers`).
  asio::awaitable<void> RunLoops();

  // Both run on the executor (posted or dispatched by the public classes).
  // Graceful end. The server first sends a shutdown notice (GOAWAY with the
  // highest stream ID, and a PING); the final GOAWAY, naming the last
  // stream it took, follows when the PING is answered (at most PingTimeout
  // later), so requests the peer sent meanwhile are still served.
  void StartGoaway();
  void Terminate(Err reason);

  // Wakes the writer. While the read loop takes input in, it only notes the
  // wish: it writes (or wakes the writer) itself when it is done.
  void ScheduleWrite() {
    if (receiving_) {
      write_wanted_ = true;
    } else if (!writing_) {
      write_waiter_.Notify();
    }
  }
  // Wakes the writer; `resume` when the stream's provider was deferred
  // (StreamBase::TakeResume).
  void ResumeData(StreamBase& s, bool resume);
  // Gives back flow-control credit for bytes the user read.
  void Consumed(StreamBase& s, std::size_t n);
  // Submits trailers (or ends the stream) for a stream whose body is done.
  int SubmitTrailers(StreamBase& s);
  // Resets a stream with `code`.
  void ResetStream(StreamBase& s, std::uint32_t code);

  SessionStats Stats() const;
  // The data provider that feeds a stream's outbound queue to nghttp2.
  static nghttp2_data_provider DataProvider(StreamBase* s);
  // Why the connection ended; no error for an orderly end.
  const Err& EndReason() const { return end_reason_; }

  // Stats counters (single writer, any reader).
  void AddIn(std::ptrdiff_t n) { Bump(buffered_in_, n); }
  void AddOut(std::ptrdiff_t n) {
    Bump(buffered_out_, n);
    if (n < 0 && !budget_waiters_.empty()) WakeBudgetWaiters();
  }
  std::size_t BufferedOut() const { return buffered_out_.load(std::memory_order_relaxed); }
  void NotePeak(std::atomic<std::size_t>& peak, std::size_t v) {
    if (v > peak.load(std::memory_order_relaxed)) peak.store(v, std::memory_order_relaxed);
  }
  std::atomic<std::size_t> peak_in_{0};
  std::atomic<std::size_t> peak_out_{0};
  std::atomic<std::uint64_t> streams_refused_{0};
  std::atomic<std::size_t> writes_waiting_{0};

 protected:
  // Role hooks, called from nghttp2 callbacks (never resume a coroutine
  // inline from them).
  virtual int OnBeginHeaders(const nghttp2_frame* frame) = 0;
  virtual int OnHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value) = 0;
  virtual int OnHeadersComplete(const nghttp2_frame* frame, StreamBase* stream) = 0;
  virtual void OnFrameSent(const nghttp2_frame* frame, StreamBase* stream) {
    (void)frame;
    (void)stream;
  }
  // A HEADERS frame of the stream went out.
  virtual void OnHeadersSent(StreamBase* stream) { (void)stream; }
  // A DATA frame of the peer on an open stream was received.
  virtual void OnDataFrame(StreamBase* stream, bool end_stream) {
    (void)stream;
    (void)end_stream;
  }
  // After every mem_recv, outside callbacks: start work found there.
  virtual void AfterReceive() {}
  // The final GOAWAY was submitted.
  virtual void OnFinalGoaway() {}
  // The error a stream fails with when the connection ends.
  virtual const Err& ConnectionEndedError() const = 0;
  // Whether the session must stay alive for stream users.
  virtual bool HasUsers() const { return false; }
  // A stream nobody refers to any more: freed, or kept for reuse.
  virtual void Dispose(StreamBase* s) { delete s; }
  // No stream is open and nothing is being written: caches go back to
  // their idle size.
  virtual void TrimIdle();
  // Memory the role keeps for reuse (spare streams), for the stats.
  virtual std::size_t RoleCachedBytes() const { return 0; }

  // Registers a stream with the session (list, nghttp2 user data).
  // `given_to_nghttp2`: the stream was its user data from the start (a
  // request submitted with it), so nghttp2 need not look it up again.
  void Attach(StreamBase* s, std::int32_t id, bool given_to_nghttp2 = false);
  // The open stream of `id`, or nullptr. The last one found is kept: the
  // callbacks of one header block ask for its stream once per field.
  StreamBase* StreamOf(std::int32_t id) {
    if (id == last_id_ && id != 0) return last_stream_;
    auto* s = static_cast<StreamBase*>(nghttp2_session_get_stream_user_data(ng_, id));
    if (s != nullptr) {
      last_id_ = id;
      last_stream_ = s;
    }
    return s;
  }
  // The stream closed in nghttp2 (or the connection ended): fail its I/O.
  void MarkClosed(StreamBase* s, Err failure);
  // Scratch for the fields of one header block.
  FieldList& fields() { return fields_; }

  // Calls fn for every live stream; fn must not end streams.
  template <class Fn>
  void ForEachStream(Fn&& fn) {
    for (StreamBase* s = streams_; s != nullptr; s = s->next_) fn(s);
  }

  std::size_t open_streams_ = 0;  // streams nghttp2 holds open (ours)
  Waiter users_waiter_;           // woken when a stream user lets go

 private:
  friend class StreamBase;
  struct Callbacks;

  asio::awaitable<void> ReadLoop();
  // Feeds n read bytes (or the read's error) to nghttp2; false once the
  // connection ended.
  bool Receive(const std::uint8_t* in, const boost::system::error_code& ec, std::size_t n);
  // One nghttp2_session_mem_recv; false on a fatal error.
  bool Feed(const std::uint8_t* data, std::size_t n);
  asio::awaitable<void> WriteLoop();
  // After a read: what is ready goes out from here when the writer is idle
  // and the socket takes it; the write loop is woken for anything else.
  void WriteAfterRead();
  // The unsent part of the batch in iov_.
  void GatherBatch();
  asio::awaitable<void> TimerLoop();
  // Has the timer loop look at its deadlines again by `when`.
  void WakeTimerBy(Clock::time_point when);
  // Serializes frames into out_; false on a fatal nghttp2 error.
  bool FillOutput();
  // FillOutput, ending the connection when it fails.
  bool FillOrTerminate();
  bool SessionFinished() const;
  // Server: the frames nghttp2 would drop silently on a closed stream get
  // the answer the stream-state rules ask for.
  void CheckClosedStreamFrame(const nghttp2_frame_hd& hd);
  void ConnectionError(std::uint32_t code, const char* reason);
  void SendFinalGoaway();
  void CheckFinished();
  void PatchSettings();
  void Unlink(StreamBase* s);
  // A Write waits for the connection's send budget: woken when the bytes
  // queued on all streams drop to three quarters of it.
  void WaitForBudget(StreamBase& s);
  void LeaveBudget(StreamBase& s);
  void WakeBudgetWaiters();
  void UpdateMemoryStats();
  // Traffic on the connection: the caches are in use again (after a trim).
  void Active();
  // When the connection last read, wrote or saw its last stream close.
  Clock::time_point QuietSince() const;

  static void Bump(std::atomic<std::size_t>& v, std::ptrdiff_t n) {
    v.store(v.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }

  asio::any_io_executor ex_;
  TransportPtr transport_;
  bool server_;
  Settings settings_;
  NgAllocator ng_alloc_;  // outlives ng_
  nghttp2_session* ng_ = nullptr;
  BlockPool pool_;
  // The next transport write. Linear mode (TLS): everything copied into
  // out_. Gather mode (plain TCP): out_ holds frame headers and control
  // frames, and DATA payloads are referenced in the stream blocks; segs_
  // lists the pieces in order.
  struct Segment {
    Block* block;  // nullptr: bytes of out_
    std::size_t offset;
    std::size_t length;
  };
  void AppendOut(const std::uint8_t* p, std::size_t n);
  void ReleaseSegments();
  OutBuffer out_;
  bool gather_ = false;
  std::vector<Segment> segs_;
  std::vector<asio::const_buffer> iov_;
  std::size_t batch_bytes_ = 0;
  std::size_t batch_sent_ = 0;  // of batch_bytes_, by WriteAfterRead
  bool settings_patched_ = false;

  Waiter write_waiter_;
  Waiter timer_waiter_;
  // What the timer loop waits for; min() while it runs.
  Clock::time_point timer_next_ = Clock::time_point::min();
  bool writing_ = false;
  bool receiving_ = false;  // in the read loop's Receive calls
  bool write_wanted_ = false;  // ScheduleWrite while receiving_
  int loops_running_ = 0;
  bool terminated_ = false;
  bool notice_sent_ = false;  // shutdown notice (server)
  Clock::time_point notice_at_;
  bool goaway_sent_ = false;  // the final GOAWAY
  bool graceful_ = false;  // finish with a close delay instead of at once
  Clock::time_point last_read_;
  Clock::time_point last_write_{};
  Clock::time_point idle_since_;  // the last stream closed
  Clock::time_point linger_until_{};
  bool lingering_ = false;
  bool ping_outstanding_ = false;
  Clock::time_point ping_sent_;

  StreamBase* streams_ = nullptr;  // live streams
  // StreamOf's last answer; it changes only where the user data does
  // (Attach, MarkClosed). Stream ids are never reused within a session.
  std::int32_t last_id_ = 0;
  StreamBase* last_stream_ = nullptr;
  std::vector<StreamBase*> budget_waiters_;
  bool idle_trimmed_ = false;
  Err end_reason_;
  Err error_sent_;  // why this end sent GOAWAY with an error code
  ClosedStreams recently_closed_;
  std::int32_t last_peer_stream_ = 0;  // highest stream the peer opened
  // Where the server is in the peer's frames: the client preface and each
  // payload are skipped, frame headers read.
  static constexpr std::size_t kFrameHeader = 9;
  std::size_t skip_ = 24;
  std::uint8_t header_[kFrameHeader] = {};
  std::size_t header_got_ = 0;
  std::int32_t headers_seen_ = 0;  // highest stream ID of a HEADERS frame read

  FieldList fields_;

  std::atomic<std::size_t> buffered_in_{0};
  std::atomic<std::size_t> buffered_out_{0};
  std::atomic<std::size_t> pending_write_{0};
  std::atomic<std::size_t> open_streams_stat_{0};
  std::atomic<std::uint64_t> pings_sent_{0};
  std::atomic<std::size_t> library_bytes_{0};
  std::atomic<std::size_t> cached_bytes_{0};
};

}  // namespace tovik::net::h2::detail
