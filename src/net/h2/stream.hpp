#pragma once

// Internal to net/h2: what both roles keep per stream (body queues with
// their flow-control credit, deadlines, lifetime), the waiter a stream
// operation suspends on, and the record of recently closed streams.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "framework/errors/err.hpp"
#include "net/asio/tuple.hpp"
#include "net/h2/buffers.hpp"
#include "net/h2/errors.hpp"
#include "net/h2/headers.hpp"
#include "net/h2/transport.hpp"
#include "net/h2/types.hpp"

namespace tovik::net::h2::detail {

inline bool IsSet(Deadline d) { return d != Deadline{} && d != Deadline::max(); }
inline Deadline WaitUntil(Deadline d) { return IsSet(d) ? d : Deadline::max(); }

// One coroutine waits until Notify() or a deadline. Wake-ups are posted,
// never run inline, so notifying from an nghttp2 callback is safe. Waiters
// re-check their condition after every wake-up.
class Waiter {
 public:
  explicit Waiter(const asio::any_io_executor& ex) : timer_(ex) {}
  // The timer's wait itself, awaited by the caller: no coroutine frame of
  // its own for each wait.
  auto Wait(Deadline deadline) {
    timer_.expires_at(deadline);
    waiting_ = true;
    return timer_.async_wait(net::kTuple);
  }
  void Notify() {
    // One wake-up per wait: further notifications before the next wait
    // would only take the timer queue's lock again. After a wait that ended
    // by its deadline the flag is still set, so one notification may cancel
    // nothing, which is harmless.
    if (waiting_) {
      waiting_ = false;
      timer_.cancel();
    }
  }

 private:
  asio::steady_timer timer_;
  bool waiting_ = false;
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

// The peer's half of a stream (RFC 9113 section 5.1, seen from this end):
// what it sends, and how that ended.
enum class PeerHalf : std::uint8_t {
  kOpen,         // body bytes may still come
  kEnded,        // END_STREAM received: the queue holds the rest
  kResetByPeer,  // RST_STREAM received before the end
  kResetByUs,    // closed before the end by this end: RST_STREAM, refusal, connection end
};

// This end's half: the body it sends.
enum class LocalHalf : std::uint8_t {
  kIdle,       // no head submitted yet
  kStreaming,  // head submitted with a body provider; written bytes queue
  kDeferred,   // ... and the provider waits for bytes
  kEnding,     // the writer ended the body; the provider drains the queue
  kEnded,      // the provider reported the end: END_STREAM (or trailers) submitted
  kEndSent,    // END_STREAM went out
  kReset,      // the stream closed before the end
};

// Whether nghttp2 holds the stream object.
enum class Phase : std::uint8_t {
  kFree,    // new, or back for reuse
  kOpen,    // attached to an nghttp2 stream
  kClosed,  // nghttp2 closed it, or the connection ended; I/O fails
};

class Session;

// Per-stream state shared by both roles: the inbound body queue with its
// flow-control credit, the outbound queue feeding the data provider, the
// deadlines and the lifetime. The states above change only through the
// transition methods below, called by the session's callbacks, the role,
// and the stream's own operations.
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
  // What ReadBody gives when that needs no wait; nullopt when it would.
  std::optional<Result<std::size_t>> TakeBody(asio::mutable_buffer buffer);
  // Until ReadBody would not suspend; takes nothing.
  asio::awaitable<Err> WaitBodyReadable();
  asio::awaitable<Err> WriteBody(asio::const_buffer data);
  // Queues what fits under the stream's and the connection's bounds now:
  // the bytes taken (0 when full), or why the body cannot be written.
  Result<std::size_t> QueueBody(asio::const_buffer data);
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

  PeerHalf peer() const { return peer_; }
  LocalHalf local() const { return local_; }
  bool IsClosed() const { return phase_ == Phase::kClosed; }
  bool PeerEnded() const { return peer_ == PeerHalf::kEnded; }
  // The whole body is submitted (END_STREAM or trailers queued or sent).
  bool BodyComplete() const { return local_ == LocalHalf::kEnded || local_ == LocalHalf::kEndSent; }
  bool EndSent() const { return local_ == LocalHalf::kEndSent; }
  // The writer may still add bytes.
  bool Writing() const {
    return local_ == LocalHalf::kIdle || local_ == LocalHalf::kStreaming || local_ == LocalHalf::kDeferred;
  }
  // How the stream closed, for the closed-stream record.
  ClosedAs ClosedHow() const {
    if (peer_ == PeerHalf::kEnded) return ClosedAs::kEndedByPeer;
    if (peer_ == PeerHalf::kResetByPeer) return ClosedAs::kResetByPeer;
    return ClosedAs::kResetByUs;
  }

  void AddRef() { ++refs_; }
  void Release();

 protected:
  friend class Session;

  // Transitions.
  // END_STREAM received.
  void OnPeerEnd();
  // RST_STREAM received.
  void OnPeerReset() {
    if (peer_ == PeerHalf::kOpen) peer_ = PeerHalf::kResetByPeer;
  }
  // The head went out, with a body provider or ending the stream.
  void OnHeadSubmitted(bool with_body) {
    if (local_ == LocalHalf::kIdle) local_ = with_body ? LocalHalf::kStreaming : LocalHalf::kEnded;
  }
  // The provider has nothing to send yet.
  void OnProviderWaits() { local_ = LocalHalf::kDeferred; }
  // The provider sent its last bytes.
  void OnProviderEnd() { local_ = LocalHalf::kEnded; }
  // A frame with END_STREAM went out.
  void OnEndSent() { local_ = LocalHalf::kEndSent; }
  // Bytes were queued, or the body ended: true when the provider must be
  // resumed.
  bool TakeResume() {
    if (local_ != LocalHalf::kDeferred) return false;
    local_ = LocalHalf::kStreaming;
    return true;
  }
  // nghttp2 closed the stream, or the connection ended.
  void OnClose(Err failure);

  // Puts the base state back to that of a new stream (the session reuses
  // stream objects).
  void ResetBase();
  void ReturnResources();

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
  Phase phase_ = Phase::kFree;
  PeerHalf peer_ = PeerHalf::kOpen;
  LocalHalf local_ = LocalHalf::kIdle;
  bool reader_gone_ = false;    // the local reader gave up the inbound body
  bool budget_listed_ = false;  // a Write waits for the connection's send budget

  ByteQueue in_;
  Waiter read_waiter_;
  Deadline read_deadline_{};

  ByteQueue out_;
  Waiter write_waiter_;
  Deadline write_deadline_{};
  std::size_t peak_in_ = 0;
  std::size_t peak_out_ = 0;

  Err failure_;
  int refs_ = 1;

  // Intrusive list of the session's live streams.
  StreamBase* prev_ = nullptr;
  StreamBase* next_ = nullptr;
};

// Finished streams a session's role keeps for its next ones: the object,
// its timers and its header storage are reused instead of reallocated. S
// has Reset(), which readies it for the next stream.
template <class S>
class SpareStreams {
 public:
  SpareStreams() = default;
  SpareStreams(const SpareStreams&) = delete;
  SpareStreams& operator=(const SpareStreams&) = delete;
  ~SpareStreams() { Trim(0); }

  // A kept stream, or nullptr when there is none.
  S* Take() {
    if (spare_.empty()) return nullptr;
    S* s = spare_.back();
    spare_.pop_back();
    return s;
  }
  // Keeps `s`, reset, while fewer than `limit` are kept and it is worth
  // keeping (`reusable`); deletes it otherwise.
  void Keep(S* s, std::size_t limit, bool reusable) {
    if (!reusable || spare_.size() >= limit) {
      delete s;
      return;
    }
    s->Reset();
    spare_.push_back(s);
  }
  // Deletes all but `keep` of them, and the list's own spare room.
  void Trim(std::size_t keep) {
    while (spare_.size() > keep) {
      delete spare_.back();
      spare_.pop_back();
    }
    spare_.shrink_to_fit();
  }
  std::size_t CachedBytes() const { return spare_.size() * sizeof(S); }

 private:
  std::vector<S*> spare_;
};

}  // namespace tovik::net::h2::detail
