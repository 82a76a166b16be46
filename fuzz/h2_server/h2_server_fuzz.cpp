// Fuzz target: the HTTP/2 server session (ServerConn) on an in-memory
// transport that plays a script of peer behaviour taken from the input:
// bytes from the peer, pauses (so that the session's timers and the
// handlers' deadlines fire), write stalls (a peer that stops reading, so
// that back-pressure builds up), and the peer going away. The handlers are
// chosen by the request path and cover reading, echoing, large and trailing
// responses, informational and bodiless statuses, early returns, errors,
// waiting for the request context, shutdown and close.
//
// Input: four configuration bytes, then records.
//   byte 0  bits 0-1 stream window (256 KiB, 65535, 1 KiB, 16 bytes)
//           bits 2-3 stream send buffer (256 KiB, 16 KiB, 1 KiB, 1 byte)
//           bit 4    short session timers (idle PING, PING timeout, idle
//                    shutdown, close delay)
//           bit 5    at most 2 concurrent streams
//           bit 6    a 256-byte header list limit
//           bit 7    16 KiB frames at most
//   byte 1  the most bytes one read returns (0: a whole data record)
//   byte 2  handlers' read and write deadlines, in units of 10 us (0: none)
//   byte 3  bit 0: the transport offers bytes already buffered (more than one
//                  TryReadSome per wake-up)
//   records, by the low two bits of their first byte:
//     0  data: a 16-bit little-endian length, then that many bytes
//     1  pause: one byte n, a pause of (n + 1) * 10 us (2 ms in all at most)
//     2  writes: one byte, bit 0 set stalls the transport's writes, clear
//        releases them
//     3  the peer closes the connection (also when the records run out)
//
// Besides crashes and sanitizer findings, the target aborts when the
// io_context runs out of work while Serve has not returned: a lost wake-up
// that would hang a real connection.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "framework/async/context_await.hpp"
#include "framework/context/context.hpp"
#include "framework/errors/err.hpp"
#include "net/h2/server.hpp"
#include "net/h2/transport.hpp"

namespace {

namespace asio = boost::asio;
namespace h2 = tovik::net::h2;
namespace errors = tovik::framework::errors;
namespace context = tovik::framework::context;
using namespace std::chrono_literals;
using tovik::Err;
using tovik::Result;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::microseconds kPauseBudget = 2ms;

// The input after the configuration bytes, read record by record.
class Script {
 public:
  enum class Kind { kData, kPause, kStallWrites, kReleaseWrites, kEnd };
  struct Record {
    Kind kind = Kind::kEnd;
    std::span<const std::uint8_t> data{};
    std::chrono::microseconds pause{};
  };

  explicit Script(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  Record Next() {
    if (pos_ >= bytes_.size()) return {};
    const std::uint8_t tag = bytes_[pos_++];
    switch (tag & 3) {
      case 0: {
        std::size_t len = Byte();
        len |= std::size_t{Byte()} << 8;
        len = std::min(len, bytes_.size() - pos_);
        Record r{Kind::kData, bytes_.subspan(pos_, len)};
        pos_ += len;
        return r;
      }
      case 1: {
        auto pause = std::chrono::microseconds((Byte() + 1) * 10);
        pause = std::min(pause, kPauseBudget - paused_);
        paused_ += pause;
        return {Kind::kPause, {}, pause};
      }
      case 2:
        return {(Byte() & 1) != 0 ? Kind::kStallWrites : Kind::kReleaseWrites};
      default:
        pos_ = bytes_.size();
        return {};
    }
  }

  // Whether the next record is data (without taking it).
  bool DataNext() const { return pos_ < bytes_.size() && (bytes_[pos_] & 3) == 0; }

 private:
  std::uint8_t Byte() { return pos_ < bytes_.size() ? bytes_[pos_++] : 0; }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::chrono::microseconds paused_{};
};

// A peer made of a script: what it sends, when it pauses, when it stops
// reading, when it goes away. What the session writes is counted and
// dropped.
class ScriptTransport final : public h2::Transport {
 public:
  ScriptTransport(asio::any_io_executor ex, Script script, std::size_t max_read, bool offers_buffered)
      : ex_(ex), script_(script), max_read_(max_read), offers_buffered_(offers_buffered), read_timer_(ex),
        write_timer_(ex, asio::steady_timer::time_point::max()) {}

  asio::any_io_executor GetExecutor() override { return ex_; }

  asio::awaitable<boost::system::error_code> WaitReadable() override {
    while (true) {
      if (closed_) co_return asio::error::operation_aborted;
      if (!pending_.empty() || gone_) {
        readable_ = true;
        co_return boost::system::error_code();
      }
      const Script::Record r = script_.Next();
      switch (r.kind) {
        case Script::Kind::kData:
          pending_ = r.data;
          break;
        case Script::Kind::kPause: {
          read_timer_.expires_after(r.pause);
          (void)co_await read_timer_.async_wait(kTuple);
          break;
        }
        case Script::Kind::kStallWrites:
          writes_stalled_ = true;
          break;
        case Script::Kind::kReleaseWrites:
          writes_stalled_ = false;
          write_timer_.cancel();
          break;
        case Script::Kind::kEnd:
          gone_ = true;
          write_timer_.cancel();
          break;
      }
    }
  }

  // After a wake-up, one read; more only when the transport offers bytes
  // already buffered.
  IoResult TryReadSome(asio::mutable_buffer buffer) override {
    if (closed_) return {asio::error::operation_aborted, 0};
    if (offers_buffered_) {
      while (pending_.empty() && script_.DataNext()) pending_ = script_.Next().data;
    }
    if (!std::exchange(readable_, false) && !offers_buffered_) return {asio::error::would_block, 0};
    if (pending_.empty()) {
      if (gone_) return {asio::error::eof, 0};
      return {asio::error::would_block, 0};
    }
    if (buffer.size() == 0) return {{}, 0};
    return {{}, Take(buffer)};
  }

  asio::awaitable<IoResult> Write(std::span<const asio::const_buffer> buffers) override {
    std::size_t total = 0;
    for (const auto& b : buffers) total += b.size();
    while (writes_stalled_ && !closed_ && !gone_) (void)co_await write_timer_.async_wait(kTuple);
    if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
    if (gone_) co_return IoResult{asio::error::broken_pipe, 0};
    written_ += total;
    co_return IoResult{{}, total};
  }

  bool WantsGather() const override { return offers_buffered_; }

  void Close() override {
    closed_ = true;
    read_timer_.cancel();
    write_timer_.cancel();
  }
  std::string RemoteAddress() const override { return "192.0.2.7:40000"; }
  std::string LocalAddress() const override { return "192.0.2.1:443"; }
  int NativeHandle() override { return -1; }

 private:
  std::size_t Take(asio::mutable_buffer buffer) {
    std::size_t n = std::min(buffer.size(), pending_.size());
    if (max_read_ > 0) n = std::min(n, max_read_);
    if (n > 0) std::memcpy(buffer.data(), pending_.data(), n);
    pending_ = pending_.subspan(n);
    return n;
  }

  asio::any_io_executor ex_;
  Script script_;
  std::size_t max_read_;
  bool offers_buffered_;
  bool readable_ = false;  // WaitReadable returned since the last read
  asio::steady_timer read_timer_;
  asio::steady_timer write_timer_;
  std::span<const std::uint8_t> pending_{};
  bool writes_stalled_ = false;
  bool gone_ = false;    // the peer closed: reads end, writes fail
  bool closed_ = false;  // the session closed the transport
  std::size_t written_ = 0;
};

// What the handler needs beyond its stream, carried by the serve context.
struct HandlerEnv {
  h2::ServerConn* conn = nullptr;
  std::chrono::microseconds deadline{};
};
const context::Key<HandlerEnv> kHandlerEnv;

asio::awaitable<Result<std::string>> ReadBody(h2::Request& r, std::size_t limit) {
  std::string body;
  char buf[4096];
  while (true) {
    auto n = co_await r.Read(asio::buffer(buf));
    if (!n) {
      if (errors::Is(n.error(), h2::ErrEOF())) co_return body;
      co_return std::unexpected(n.error());
    }
    if (body.size() < limit) body.append(buf, std::min(*n, limit - body.size()));
  }
}

asio::awaitable<Err> WriteRepeated(h2::ResponseWriter& w, std::size_t total) {
  static const std::string chunk(8192, 'z');
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
    if (Err err = co_await w.Write(asio::buffer(chunk.data(), std::min(chunk.size(), total - sent)))) co_return err;
  }
  co_return Err{};
}

// Kilobytes named by the digits after the path's first letter ("/b300").
std::size_t KiBFromPath(const std::string& path, std::size_t fallback) {
  std::size_t n = 0;
  bool any = false;
  for (std::size_t i = 2; i < path.size() && i < 8 && path[i] >= '0' && path[i] <= '9'; ++i) {
    n = n * 10 + static_cast<std::size_t>(path[i] - '0');
    any = true;
  }
  return std::min<std::size_t>(any ? n : fallback, 1024) * 1024;
}

// The routes, by the first letter of the path.

asio::awaitable<Err> Echo(h2::ResponseWriter& w, h2::Request& r) {
  auto body = co_await ReadBody(r, 1 << 20);
  if (!body) co_return body.error();
  w.Header().Set("X-Len", std::to_string(body->size()));
  co_return co_await w.Write(asio::buffer(*body));
}

// Trailers declared both ways.
asio::awaitable<Err> Trailers(h2::ResponseWriter& w, h2::Request& r) {
  auto body = co_await ReadBody(r, 4096);
  w.Header().Set("Trailer:X-Early", "1");
  if (Err err = co_await w.Write(asio::buffer(std::string_view("with trailers")))) co_return err;
  w.Trailer().Set("X-Sum", body ? std::to_string(body->size()) : "error");
  co_return Err{};
}

asio::awaitable<Err> ShutdownConn(h2::ResponseWriter& w, h2::ServerConn& conn) {
  conn.Shutdown();
  co_return co_await WriteRepeated(w, 1000);
}

asio::awaitable<Err> CloseConn(h2::ResponseWriter& w, h2::ServerConn& conn) {
  (void)co_await w.Write(asio::buffer(std::string_view("closing")));
  conn.Close();
  co_return co_await w.Write(asio::buffer(std::string_view("after close")));
}

asio::awaitable<Err> FailAfterPart(h2::ResponseWriter& w) {
  (void)co_await w.Write(asio::buffer(std::string_view("partial")));
  co_return errors::Plain("handler failed");
}

asio::awaitable<Err> ReturnEarly(h2::ResponseWriter& w) {
  w.WriteHeader(202);
  co_return Err{};
}

asio::awaitable<Err> WaitForContext(h2::Request& r) {
  (void)co_await tovik::framework::async::Done(r.Context());
  co_return r.Context().Err();
}

asio::awaitable<Err> Informational(h2::ResponseWriter& w) {
  w.WriteHeader(100);
  w.WriteHeader(103);
  w.WriteHeader(200);
  co_return co_await w.Write(asio::buffer(std::string_view("after 1xx")));
}

asio::awaitable<Err> NoContent(h2::ResponseWriter& w) {
  w.WriteHeader(204);
  Err err = co_await w.Write(asio::buffer(std::string_view("not allowed")));
  if (!errors::Is(err, h2::ErrBodyNotAllowed())) {
    std::fprintf(stderr, "h2 fuzz: a body write after 204 gave \"%s\"\n", err.Text().c_str());
    std::abort();
  }
  co_return Err{};
}

asio::awaitable<Err> Flushes(h2::ResponseWriter& w) {
  if (Err err = w.Flush()) co_return err;
  if (Err err = co_await w.Write(asio::buffer(std::string_view("one")))) co_return err;
  if (Err err = w.Flush()) co_return err;
  co_return co_await WriteRepeated(w, 20000);
}

asio::awaitable<Err> Ok(h2::ResponseWriter& w, h2::Request& r) {
  auto body = co_await ReadBody(r, 0);
  if (!body) co_return body.error();
  co_return co_await w.Write(asio::buffer(std::string_view("ok")));
}

asio::awaitable<Err> Handle(h2::ResponseWriter& w, h2::Request& r) {
  const HandlerEnv& env = *r.Context().Value(kHandlerEnv);
  if (env.deadline.count() > 0) {
    const auto at = h2::Clock::now() + env.deadline;
    (void)w.SetReadDeadline(at);
    (void)w.SetWriteDeadline(at);
  }
  switch (r.Path().size() > 1 ? r.Path()[1] : '/') {
    case 'e': return Echo(w, r);
    case 'b': return WriteRepeated(w, KiBFromPath(r.Path(), 300));  // body unread
    case 't': return Trailers(w, r);
    case 's': return ShutdownConn(w, *env.conn);
    case 'c': return CloseConn(w, *env.conn);
    case 'x': return FailAfterPart(w);
    case 'r': return ReturnEarly(w);  // before the request body ended
    case 'w': return WaitForContext(r);
    case 'i': return Informational(w);
    case 'n': return NoContent(w);
    case 'f': return Flushes(w);
    default: return Ok(w, r);
  }
}

h2::Settings ConfigFrom(std::uint8_t bits) {
  static constexpr std::uint32_t kWindows[] = {256 * 1024, 65535, 1024, 16};
  static constexpr std::size_t kSendBuffers[] = {256 * 1024, 16 * 1024, 1024, 1};
  h2::Settings config;
  config.StreamWindow = kWindows[bits & 3];
  config.StreamSendBuffer = kSendBuffers[(bits >> 2) & 3];
  if ((bits & 0x10) != 0) {
    config.ReadIdleTimeout = 300us;
    config.PingTimeout = 300us;
    config.IdleTimeout = 1ms;
    config.ShutdownCloseDelay = 100us;
  } else {
    config.ShutdownCloseDelay = 0ns;
  }
  config.MaxConcurrentStreams = (bits & 0x20) != 0 ? 2 : 100;
  if ((bits & 0x40) != 0) config.MaxHeaderListSize = 256;
  config.MaxReadFrameSize = (bits & 0x80) != 0 ? 16384 : 1 << 20;
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint8_t head[4] = {};
  std::memcpy(head, data, std::min<std::size_t>(size, 4));
  const std::span<const std::uint8_t> records(data + std::min<std::size_t>(size, 4), size - std::min<std::size_t>(size, 4));

  asio::io_context io;
  auto transport = std::make_unique<ScriptTransport>(io.get_executor(), Script(records), head[1], (head[3] & 1) != 0);
  h2::ServerConn conn(std::move(transport), ConfigFrom(head[0]));
  const auto ctx = context::WithValue(context::Background(), kHandlerEnv,
                                     HandlerEnv{&conn, std::chrono::microseconds(head[2] * 10)});
  bool served = false;
  asio::co_spawn(io, conn.Serve(ctx, Handle), [&served](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    served = true;
  });
  io.run();
  if (!served) {
    std::fprintf(stderr, "h2 fuzz: nothing left to run but Serve has not returned\n");
    std::abort();
  }
  return 0;
}
