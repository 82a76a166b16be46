/*
 * Moves one stream's body bytes between the connection and the local reader or writer, and records
 * how recent streams closed. Inbound bytes wait in in_ until TakeBody hands them out; outbound
 * bytes wait in out_ after QueueBody, and the session's totals are adjusted with them. ReadBody
 * and WriteBody loop over those non-waiting calls and suspend when nothing can move. OnPeerEnd,
 * OnClose and CloseInbound change the state first and then wake the waiters, which check it again.
 */
#include "net/h2/stream.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/h2/session.hpp"

namespace tovik::net::h2::detail {
// Slots fill in order up to capacity_, then next_ wraps: with capacity 16, the 17th entry
// overwrites slot 0 and the 18th slot 1.
void ClosedStreams::Add(std::int32_t id, ClosedAs how) {
  if (ring_.size() < capacity_) {
    ring_.push_back({id, how});
    return;
  }
  ring_[next_] = {id, how};
  next_ = (next_ + 1) % capacity_;
}

std::optional<ClosedAs> ClosedStreams::Find(std::int32_t id) const {
  for (const Entry& e : ring_) {
    if (e.id == id) return e.how;
  }
  return std::nullopt;
}

StreamBase::StreamBase(Session& session)
    : session_(session), read_waiter_(session.executor()), write_waiter_(session.executor()) {
  refs_ = 0;
}

StreamBase::~StreamBase() { ReturnResources(); }

// Gives back the stream's budget and buffers and leaves the session's list.
void StreamBase::ReturnResources() {
  session_.LeaveBudget(*this);
  // Sizes come off the session's totals before Clear empties the queues; afterwards they would
  // read 0 and the totals would stay too high.
  if (in_.Size() > 0) session_.AddIn(-static_cast<std::ptrdiff_t>(in_.Size()));
  if (out_.Size() > 0) session_.AddOut(-static_cast<std::ptrdiff_t>(out_.Size()));
  in_.Clear(session_.pool());
  out_.Clear(session_.pool());
  session_.Unlink(this);
}

void StreamBase::ResetBase() {
  ReturnResources();
  id_ = 0;
  ++generation_;
  phase_ = Phase::kFree;
  peer_ = PeerHalf::kOpen;
  local_ = LocalHalf::kIdle;
  reader_gone_ = false;
  read_deadline_ = {};
  write_deadline_ = {};
  peak_in_ = peak_out_ = 0;
  failure_ = {};
  refs_ = 0;
}

asio::awaitable<bool> StreamBase::Suspend(Waiter& waiter, Deadline deadline, Hold& hold) {
  const std::uint32_t generation = generation_;
  // Taken once per operation: a loop that suspends five times with the same Hold still owns one
  // reference, dropped when the Hold is destroyed.
  if (hold.stream == nullptr) {
    hold.stream = this;
    AddRef();
  }
  // The wait's result is dropped: a notification and a passed deadline both just mean that the
  // caller must check again.
  co_await waiter.Wait(deadline);
  co_return generation_ == generation;
}

void StreamBase::Release() {
  if (--refs_ == 0) {
    // Fetched first, because Dispose may delete or reset this object, so session_ must not be read
    // through it afterwards.
    Session& s = session_;
    s.Dispose(this);
    s.users_waiter_.Notify();
  }
}

std::optional<Result<std::size_t>> StreamBase::TakeBody(asio::mutable_buffer buffer) {
  if (reader_gone_) return std::unexpected(InboundClosedError());
  if (buffer.size() == 0) return std::size_t{0};
  // Buffered bytes come before end, failure and deadline: with 10 bytes queued, a 4-byte buffer
  // and END_STREAM received, successive calls give 4, 4, 2 and then ErrEOF.
  if (in_.Size() > 0) {
    const std::size_t n = in_.Take(static_cast<std::uint8_t*>(buffer.data()), buffer.size(), session_.pool());
    session_.AddIn(-static_cast<std::ptrdiff_t>(n));
    session_.Consumed(*this, n);
    return n;
  }
  if (peer_ == PeerHalf::kEnded) return std::unexpected(ErrEOF());
  if (IsClosed()) return std::unexpected(failure_ ? failure_ : ErrStreamClosed());
  if (IsSet(read_deadline_) && Clock::now() >= read_deadline_) return std::unexpected(ErrTimeout());
  return std::nullopt;
}

asio::awaitable<Result<std::size_t>> StreamBase::ReadBody(asio::mutable_buffer buffer) {
  Hold hold;
  while (true) {
    if (std::optional<Result<std::size_t>> r = TakeBody(buffer)) co_return std::move(*r);
    // A passed deadline is not reported here: the wait ends, and the next TakeBody returns
    // ErrTimeout unless bytes have come.
    if (!co_await Suspend(read_waiter_, WaitUntil(read_deadline_), hold)) co_return std::unexpected(ErrStreamClosed());
  }
}

asio::awaitable<Err> StreamBase::WaitBodyReadable() {
  Hold hold;
  while (!reader_gone_ && in_.Size() == 0 && peer_ != PeerHalf::kEnded && !IsClosed()) {
    if (IsSet(read_deadline_) && Clock::now() >= read_deadline_) break;
    if (!co_await Suspend(read_waiter_, WaitUntil(read_deadline_), hold)) break;
    // Kept in a named local: g++ 12 miscompiles .cancelled() called on the
    // co_await expression itself.
    const asio::cancellation_state cancelled = co_await asio::this_coro::cancellation_state;
    if (cancelled.cancelled() != asio::cancellation_type::none) {
      co_return framework::errors::FromCode(asio::error::operation_aborted);
    }
  }
  co_return Err{};
}

Result<std::size_t> StreamBase::QueueBody(asio::const_buffer data) {
  if (IsSet(write_deadline_) && Clock::now() >= write_deadline_) return std::unexpected(ErrTimeout());
  if (IsClosed()) return std::unexpected(failure_ ? failure_ : ErrStreamClosed());
  if (!Writing()) return std::unexpected(ErrStreamClosed());  // the body was ended
  // Two bounds: this stream's queue, and what all streams of the
  // connection hold together (a peer that reads nothing pins no more).
  const std::size_t bound = session_.settings().StreamSendBuffer;
  const std::size_t conn_bound = session_.settings().ConnectionSendBuffer;
  const std::size_t queued = out_.Size();
  const std::size_t conn_queued = session_.BufferedOut();
  if (data.size() == 0 || queued >= bound || conn_queued >= conn_bound) return 0;
  // Neither difference can wrap, as full queues returned above. With 20 bytes offered, 10 free in
  // the stream and 5 in the connection, n is 5.
  const std::size_t n = std::min({data.size(), bound - queued, conn_bound - conn_queued});
  out_.Append(static_cast<const std::uint8_t*>(data.data()), n, session_.pool());
  session_.AddOut(static_cast<std::ptrdiff_t>(n));
  if (out_.Size() > peak_out_) {
    peak_out_ = out_.Size();
    session_.NotePeak(session_.peak_out_, peak_out_);
  }
  session_.ResumeData(*this, TakeResume());
  return n;
}

asio::awaitable<Err> StreamBase::WriteBody(asio::const_buffer data) {
  Hold hold;
  while (true) {
    Result<std::size_t> n = QueueBody(data);
    if (!n) co_return n.error();
    data += *n;
    if (data.size() == 0) co_return Err{};
    if (*n > 0) continue;
    // Full: wait until the queues drain below their bounds.
    if (out_.Size() < session_.settings().StreamSendBuffer) session_.WaitForBudget(*this);
    session_.writes_waiting_.fetch_add(1, std::memory_order_relaxed);
    const bool same = co_await Suspend(write_waiter_, WaitUntil(write_deadline_), hold);
    session_.writes_waiting_.fetch_sub(1, std::memory_order_relaxed);
    if (!same) co_return ErrStreamClosed();
    session_.LeaveBudget(*this);
  }
}

void StreamBase::CloseInbound() {
  if (reader_gone_) return;
  reader_gone_ = true;
  const std::size_t n = in_.Size();
  if (n > 0) {
    in_.Clear(session_.pool());
    session_.AddIn(-static_cast<std::ptrdiff_t>(n));
    // Discarded bytes are reported as consumed just like read ones, so their flow-control credit
    // is not lost with them.
    session_.Consumed(*this, n);
  }
  read_waiter_.Notify();
}

void StreamBase::EndOutbound() {
  if (!Writing()) return;
  // Must come before kEnding is set: TakeResume returns true only in kDeferred, and a waiting
  // provider that is not resumed would not get to report the end.
  const bool resume = TakeResume();
  local_ = LocalHalf::kEnding;
  session_.ResumeData(*this, resume);
}

void StreamBase::OnPeerEnd() {
  if (peer_ != PeerHalf::kOpen) return;
  peer_ = PeerHalf::kEnded;
  OnInboundEnd();
  read_waiter_.Notify();
}

void StreamBase::OnClose(Err failure) {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  if (peer_ == PeerHalf::kOpen) peer_ = PeerHalf::kResetByUs;
  if (Writing()) local_ = LocalHalf::kReset;
  if (!failure_) failure_ = std::move(failure);
  // Unsent bytes are dropped, but in_ stays, so a reader can still drain what arrived before it
  // sees failure_.
  if (out_.Size() > 0) {
    session_.AddOut(-static_cast<std::ptrdiff_t>(out_.Size()));
    out_.Clear(session_.pool());
  }
  read_waiter_.Notify();
  write_waiter_.Notify();
  OnClosed();
}

}  // namespace tovik::net::h2::detail
