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
#include "net/h2/errors.hpp"
#include "net/h2/headers.hpp"
#include "net/h2/types.hpp"
#include "net/h2/transport.hpp"

namespace tovik::net::h2::detail {

inline constexpr std::size_t kBlockSize = 4 * 1024;

inline bool IsSet(Deadline d) { return d != Deadline{} && d != Deadline::max(); }
inline Deadline WaitUntil(Deadline d) { return IsSet(d) ? d : Deadline::max(); }

// Body bytes are held in fixed blocks recycled per session, so that steady
// traffic allocates nothing per chunk.
// A block is shared by the queue that fills it and by the transport writes
// that send straight from it; it goes back to the pool with its last user.
struct Block {
  Block* next = nullptr;
  std::uint32_t refs = 0;
  std::uint8_t data[kBlockSize];
};

class BlockPool {
 public:
  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool();
  // A block with one reference.
  Block* Get();
  // Drops a reference; the last one returns the block.
  void Unref(Block* b) {
    if (--b->refs == 0) Put(b);
  }
  // Frees cached blocks beyond `keep`.
  void Trim(std::size_t keep);
  std::size_t CachedBytes() const { return free_count_ * sizeof(Block); }

 private:
  void Put(Block* b);
  static constexpr std::size_t kMaxFree = 256;
  Block* free_ = nullptr;
  std::size_t free_count_ = 0;
};

// A FIFO of bytes in blocks, kept in a ring of block pointers.
class ByteQueue {
 public:
  ByteQueue() = default;
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;
  ~ByteQueue() { delete[] ring_; }

  std::size_t Size() const { return size_; }
  void Append(const std::uint8_t* p, std::size_t n, BlockPool& pool);
  // Moves up to n bytes to dst; returns how many.
  std::size_t Take(std::uint8_t* dst, std::size_t n, BlockPool& pool);
  // Removes n bytes (at most Size()) without copying: `slice(block, offset,
  // length)` is called for each piece and must take a reference to the
  // block if it keeps the piece.
  template <class Slice>
  void TakeSlices(std::size_t n, BlockPool& pool, Slice&& slice) {
    n = std::min(n, size_);
    size_ -= n;
    while (n > 0) {
      const std::size_t end = count_ == 1 ? tail_ : kBlockSize;
      const std::size_t k = std::min(n, end - head_);
      slice(At(0), head_, k);
      head_ += k;
      n -= k;
      if (head_ == end) PopBlock(pool);
    }
  }
  void Clear(BlockPool& pool);

 private:
  Block*& At(std::size_t i) { return ring_[(first_ + i) & (cap_ - 1)]; }
  void PushBlock(Block* b);
  void PopBlock(BlockPool& pool);

  Block** ring_ = nullptr;
  std::size_t cap_ = 0;    // a power of two
  std::size_t first_ = 0;  // ring index of the oldest block
  std::size_t count_ = 0;  // blocks held
  std::size_t head_ = 0;   // read offset in the oldest block
  std::size_t tail_ = kBlockSize;  // fill of the newest block
  std::size_t size_ = 0;
};

// nghttp2's own allocations (streams, frames, header copies), served from
// per-size free lists owned by the session: the library allocates and frees
// several small blocks per request, and recycling them keeps the general
// allocator out of the per-request path.
class NgAllocator {
 public:
  NgAllocator() = default;
  NgAllocator(const NgAllocator&) = delete;
  NgAllocator& operator=(const NgAllocator&) = delete;
  ~NgAllocator();
  nghttp2_mem* Mem() { return &mem_; }
  // Bytes the library holds right now.
  std::size_t Live() const { return live_; }
  // Bytes kept in the free lists for reuse.
  std::size_t CachedBytes() const { return cached_bytes_; }
  // Frees cached blocks beyond `keep` per size.
  void Trim(std::size_t keep);

 private:
  static constexpr std::size_t kHeader = 16;  // keeps 16-byte alignment
  static constexpr std::size_t kClassSize = 64;
  static constexpr std::size_t kClasses = 32;  // blocks up to 2 KiB
  static constexpr std::size_t kMaxCached = 256;
  static constexpr std::uint32_t kLarge = 0xffffffffu;
  struct Header {
    std::uint32_t size_class;
    std::uint32_t unused;
    std::uint64_t size;  // usable bytes
  };
  struct FreeBlock {
    FreeBlock* next;
  };

  void* Malloc(std::size_t n);
  void Free(void* p);
  void* Calloc(std::size_t count, std::size_t n);
  void* Realloc(void* p, std::size_t n);

  FreeBlock* free_[kClasses] = {};
  std::size_t cached_[kClasses] = {};
  std::size_t cached_bytes_ = 0;
  std::size_t live_ = 0;
  nghttp2_mem mem_{this,
                   [](std::size_t n, void* self) { return static_cast<NgAllocator*>(self)->Malloc(n); },
                   [](void* p, void* self) { static_cast<NgAllocator*>(self)->Free(p); },
                   [](std::size_t c, std::size_t n, void* self) { return static_cast<NgAllocator*>(self)->Calloc(c, n); },
                   [](void* p, std::size_t n, void* self) { return static_cast<NgAllocator*>(self)->Realloc(p, n); }};
};

// A growable byte buffer without zero-filling.
class OutBuffer {
 public:
  ~OutBuffer() { std::free(data_); }
  std::uint8_t* Data() { return data_; }
  std::size_t Size() const { return size_; }
  void Clear() { size_ = 0; }
  std::uint8_t* Extend(std::size_t n);
  void Append(const std::uint8_t* p, std::size_t n) { std::memcpy(Extend(n), p, n); }
  std::size_t Capacity() const { return cap_; }
  // Gives the storage back; only when empty.
  void Release() {
    std::free(data_);
    data_ = nullptr;
    size_ = cap_ = 0;
  }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// One coroutine waits until Notify() or a deadline. Wake-ups are posted,
// never run inline, so notifying from an nghttp2 callback is safe. Waiters
// re-check their condition after every wake-up.
class Waiter {
 public:
  explicit Waiter(const asio::any_io_executor& ex) : timer_(ex) {}
  asio::awaitable<void> Wait(Deadline deadline);
  void Notify() {
    // One wake-up per wait: further notifications before the waiter runs
    // would only take the timer queue's lock again.
    if (waiting_ && !notified_) {
      notified_ = true;
      timer_.cancel();
    }
  }
  bool Waiting() const { return waiting_; }

 private:
  asio::steady_timer timer_;
  bool waiting_ = false;
  bool notified_ = false;
  std::uint32_t waits_ = 0;  // a wait that ends after a newer one began leaves the flags alone
};

// How the peer's recent streams closed, for a bounded number of them
// (oldest forgotten first): frames that arrive on a closed stream are told
// from frames on a stream that never existed without keeping the streams.
enum class ClosedAs : std::uint8_t {
  kResetByPeer,  // the peer sent RST_STREAM
  kEndedByPeer,  // the peer ended its side (END_STREAM)
  kResetByUs,    // this end reset it, or refused it, before the peer ended
};

class ClosedStreams {
 public:
  explicit ClosedStreams(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 16)) {}
  void Add(std::int32_t id, ClosedAs how);
  // Nothing for a stream not among the recent ones.
  std::optional<ClosedAs> Find(std::int32_t id) const;

 private:
  struct Entry {
    std::int32_t id;
    ClosedAs how;
  };
  std::size_t capacity_;
  std::vector<Entry> ring_;  // grows up to capacity_, then overwritten oldest first
  std::size_t next_ = 0;
};

class Session;

// Per-stream state shared by both roles: the inbound body queue with its
// flow-control credit, the outbound queue feeding the data provider, the
// deadlines and the lifetime.
class StreamBase {
 public:
  explicit StreamBase(Session& session);
  virtual ~StreamBase();
  StreamBase(const StreamBase&) = delete;
  StreamBase& operator=(const StreamBase&) = delete;

  Session& session() { return session_; }
  std::int32_t id() const { return id_; }
  // Counts the uses of this object: a stream object is reused for a later
  // stream only once nobody holds it, and a suspended Read or Write holds
  // it, so an operation never resumes on the next stream's state.
  std::uint32_t generation() const { return generation_; }

  asio::awaitable<Result<std::size_t>> ReadBody(asio::mutable_buffer buffer);
  // Until ReadBody would not suspend; takes nothing.
  asio::awaitable<Err> WaitBodyReadable();
  asio::awaitable<Err> WriteBody(asio::const_buffer data);
  // Stops reading: drops what is buffered and everything still to come.
  void CloseInbound();
  // Ends the outbound body (the data provider reports EOF once drained).
  void EndOutbound();
  void SetReadDeadline(Deadline d) {
    read_deadline_ = d;
    read_waiter_.Notify();
  }
  void SetWriteDeadline(Deadline d) {
    write_deadline_ = d;
    write_waiter_.Notify();
  }
  // Why I/O on this stream fails now; no error while it is usable.
  const Err& Failure() const { return failure_; }

  void AddRef() { ++refs_; }
  void Release();

 protected:
  friend class Session;

  // Puts the base state back to that of a new stream (the session reuses
  // stream objects).
  void ResetBase();

  // Trailers to send after the body; empty for none.
  virtual void CollectTrailers(Headers& out) { (void)out; }
  // The error for reads once inbound is closed by the local user.
  virtual const Err& InboundClosedError() const = 0;
  // Called when nghttp2 closed the stream or the connection ended.
  virtual void OnClosed() {}
  // Called when the whole inbound body has arrived.
  virtual void OnInboundEnd() {}

  // A reference an operation takes when it first suspends and keeps until
  // it returns.
  struct Hold {
    StreamBase* stream = nullptr;
    Hold() = default;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      if (stream != nullptr) stream->Release();
    }
  };
  // Waits on `waiter` under `hold`; false when the stream object was
  // meanwhile given to another stream (never, by the rule above: the check
  // guards it).
  asio::awaitable<bool> Suspend(Waiter& waiter, Deadline deadline, Hold& hold);

  Session& session_;
  std::int32_t id_ = 0;
  std::uint32_t generation_ = 0;
  bool attached_ = false;  // nghttp2 holds it as stream user data

  ByteQueue in_;
  bool in_eof_ = false;      // END_STREAM received
  bool in_closed_ = false;   // the local user gave up the inbound body
  Waiter read_waiter_;
  Deadline read_deadline_{};

  ByteQueue out_;
  bool out_submitted_ = false;  // a data provider is attached
  bool out_eof_ = false;        // no more outbound bytes
  bool out_done_ = false;       // the data provider reported EOF
  bool deferred_ = false;       // the data provider returned DEFERRED
  bool end_stream_sent_ = false;
  Waiter write_waiter_;
  Deadline write_deadline_{};
  std::size_t peak_in_ = 0;
  std::size_t peak_out_ = 0;

  bool reset_by_peer_ = false;  // RST_STREAM received
  bool budget_listed_ = false;  // a Write waits for the connection's send budget
  bool closed_ = false;        // nghttp2 closed it, or the connection ended
  std::uint32_t close_code_ = 0;
  Err failure_;
  int refs_ = 1;

  // Intrusive list of the session's live streams.
  StreamBase* prev_ = nullptr;
  StreamBase* next_ = nullptr;
};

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

  // Wakes the writer.
  void ScheduleWrite() {
    if (!writing_) write_waiter_.Notify();
  }
  // Tells nghttp2 that stream data is available again.
  void ResumeData(StreamBase& s);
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
  void Attach(StreamBase* s, std::int32_t id);
  // The stream closed in nghttp2 (or the connection ended): fail its I/O.
  void MarkClosed(StreamBase* s, std::uint32_t code, Err failure);
  // Builds HPACK fields for `h` into the scratch arrays (lower-case names,
  // connection-specific fields dropped).
  void AppendFields(const Headers& h, bool skip_trailer_prefix);
  void AppendField(std::string_view name, std::string_view value);
  std::vector<nghttp2_nv>& FinishFields();
  void ClearFields();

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
  bool Receive(const boost::system::error_code& ec, std::size_t n);
  // One nghttp2_session_mem_recv; false on a fatal error.
  bool Feed(const std::uint8_t* data, std::size_t n);
  asio::awaitable<void> WriteLoop();
  asio::awaitable<void> TimerLoop();
  // Serializes frames into out_; false on a fatal nghttp2 error.
  bool FillOutput();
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
  std::unique_ptr<std::uint8_t[]> read_buf_;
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
  bool settings_patched_ = false;

  Waiter write_waiter_;
  Waiter timer_waiter_;
  bool writing_ = false;
  int loops_running_ = 0;
  bool terminated_ = false;
  bool notice_sent_ = false;  // shutdown notice (server)
  Clock::time_point notice_at_;
  bool goaway_sent_ = false;  // the final GOAWAY
  bool graceful_ = false;  // finish with a close delay instead of at once
  Clock::time_point last_read_;
  Clock::time_point idle_since_;
  Clock::time_point linger_until_{};
  bool lingering_ = false;
  bool ping_outstanding_ = false;
  Clock::time_point ping_sent_;

  StreamBase* streams_ = nullptr;  // live streams
  std::vector<StreamBase*> budget_waiters_;
  bool idle_trimmed_ = true;
  Err end_reason_;
  Err error_sent_;  // why this end sent GOAWAY with an error code
  ClosedStreams closed_;
  std::int32_t last_peer_stream_ = 0;  // highest stream the peer opened
  // Where the server is in the peer's frames: the client preface and each
  // payload are skipped, frame headers read.
  static constexpr std::size_t kFrameHeader = 9;
  std::size_t skip_ = 24;
  std::uint8_t header_[kFrameHeader] = {};
  std::size_t header_got_ = 0;
  std::int32_t headers_seen_ = 0;  // highest stream ID of a HEADERS frame read

  // Scratch for header fields.
  std::string field_arena_;
  std::vector<std::pair<std::size_t, std::size_t>> field_spans_;  // name off/len, value off/len pairs
  std::vector<nghttp2_nv> nva_;

  std::atomic<std::size_t> buffered_in_{0};
  std::atomic<std::size_t> buffered_out_{0};
  std::atomic<std::size_t> pending_write_{0};
  std::atomic<std::size_t> open_streams_stat_{0};
  std::atomic<std::uint64_t> pings_sent_{0};
  std::atomic<std::size_t> library_bytes_{0};
  std::atomic<std::size_t> cached_bytes_{0};
};

}  // namespace tovik::net::h2::detail
