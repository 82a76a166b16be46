/*
 * Runs Copy and BidirectionalCopy first between in-memory ends, then between TCP sockets, then
 * between an HTTP/2 stream and a local socket, and checks byte counts, errors, closing, flushing
 * and the pool buffers still in use. The in-memory ends keep their state in public fields, so a
 * test sets them up, runs one copy to its end and reads them back. The HTTP/2 tests share a
 * fixture: its server handler stores the copy results in a session record on the loop thread, and
 * the test polls that record before looking at the results.
 */
#include "tunnel/common/stream/copy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <string>

#include "framework/context/context.hpp"
#include "framework/errors/error.hpp"
#include "net/h2/test_support.hpp"
#include "tests/support/coro.hpp"
#include "tests/support/loopback.hpp"
#include "tunnel/common/stream/read_writer.hpp"

namespace tovik::tunnel::common::stream {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
namespace errors = framework::errors;
namespace h2 = net::h2;
using h2::testing::LoopThread;
using tcp = asio::ip::tcp;

// An in-memory source handing out `chunk` bytes per read.
struct MemSource {
  std::string data;
  std::size_t chunk = 3;
  std::size_t pos = 0;
  // Set by Close alone, so it tells whether the copy closed its source.
  bool closed = false;
  asio::awaitable<Result<std::size_t>> ReadSome(asio::mutable_buffer b) {
    // Checked before anything is copied, so an empty source reports the end on its first read and
    // a zero-byte success is not used to mean the end.
    if (pos == data.size()) co_return std::unexpected(net::stream::EOFError());
    // The smallest of three limits: with 8 bytes, chunk 3 and a buffer of 8, the reads give 3, 3
    // and 2.
    const std::size_t n = std::min({chunk, b.size(), data.size() - pos});
    std::memcpy(b.data(), data.data() + pos, n);
    pos += n;
    co_return n;
  }
  Err Close() {
    closed = true;
    return {};
  }
};

// A sink; fails every write once `fail` is set.
struct MemSink {
  std::string out;
  // Empty by default, which lets writes through. Set it before the copy starts to refuse the first
  // write.
  Err fail;
  asio::awaitable<Result<std::size_t>> WriteSome(asio::const_buffer b) {
    if (fail) co_return std::unexpected(fail);
    out.append(static_cast<const char*>(b.data()), b.size());
    co_return b.size();
  }
};

// Takes bytes like its base and counts flushes, so a test can compare their number with the number
// of writes.
struct FlushingSink : MemSink {
  int flushes = 0;
  Err Flush() {
    ++flushes;
    return {};
  }
};

// The flush tests rely on this difference: one sink must lack the trait and the other have it, or
// the two cases would silently become one.
static_assert(!net::stream::Flusher<MemSink> && net::stream::Flusher<FlushingSink>);

TEST(CopyTest, EmptySourceWithCloseSrc) {
  auto pool = pool::New({.BufferSize = 8});
  MemSource src;
  MemSink dst;
  auto r = test::RunCoro([&] { return Copy(*pool, src, dst, WithCloseSrc()); });
  EXPECT_EQ(r.N, 0);
  // Reaching the end of the source is the normal finish of a copy, not an error in the result.
  EXPECT_FALSE(r.Err);
  EXPECT_TRUE(src.closed);
  EXPECT_EQ(pool->GetStats().in_use, 0);
}

TEST(CopyTest, FlushIntoNonFlusherIsAPlainCopy) {
  auto pool = pool::New({.BufferSize = 8});
  MemSource src{.data = "hello, relay"};
  MemSink dst;
  auto r = test::RunCoro([&] { return Copy(*pool, src, dst, WithFlush()); });
  // Twelve bytes at 3 per read, so the total spans four rounds through the buffer.
  EXPECT_EQ(r.N, 12);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(dst.out, "hello, relay");
  // The source is closed only on request; this copy was not given WithCloseSrc.
  EXPECT_FALSE(src.closed);
}

TEST(CopyTest, FlushAfterEveryWrite) {
  auto pool = pool::New({.BufferSize = 8});
  MemSource src{.data = "abcdefgh", .chunk = 3};
  FlushingSink dst;
  auto r = test::RunCoro([&] { return Copy(*pool, src, dst, WithFlush()); });
  EXPECT_EQ(r.N, 8);
  // 8 bytes in chunks of 3 arrive as 3, 3 and 2: three writes, three flushes.
  EXPECT_EQ(dst.flushes, 3);
  FlushingSink plain;
  MemSource again{.data = "abc"};
  (void)test::RunCoro([&] { return Copy(*pool, again, plain); });
  // A sink that can flush is left alone unless WithFlush is given.
  EXPECT_EQ(plain.flushes, 0);
}

TEST(CopyTest, DrainAfterWriteError) {
  auto pool = pool::New({.BufferSize = 4});
  // Far larger than the 4-byte buffer, so reading to the end takes many rounds after the failed
  // write.
  MemSource src{.data = std::string(100, 'x')};
  MemSink dst;
  dst.fail = errors::Plain("disk full");
  auto r = test::RunCoro([&] { return Copy(*pool, src, dst, WithDrain(), WithCloseSrc()); });
  // N counts bytes the sink accepted. The 100 bytes read and thrown away by the drain do not show
  // in it.
  EXPECT_EQ(r.N, 0);
  EXPECT_EQ(r.Err, dst.fail);
  EXPECT_EQ(src.pos, src.data.size());  // read to its end
  EXPECT_TRUE(src.closed);
  EXPECT_EQ(pool->GetStats().in_use, 0);
}

// Ends that can take and give bytes without suspending: a source whose
// every third try says it would wait, and a sink that takes at most 5 bytes
// a try and nothing every second one. Every byte arrives once, in order;
// the copy suspends only where an end would wait, and waits without a
// buffer.
TEST(CopyTest, TriesFirstAndSuspendsOnlyWhereAnEndWouldWait) {
  auto pool = pool::New({.BufferSize = 8});
  struct TrySource : MemSource {
    // Lets the source look at the pool from inside a wait. It must be set before the copy, as
    // WaitReadable dereferences it.
    pool::BufferPool* pool = nullptr;
    int tries = 0, waits = 0;
    std::int64_t held_while_waiting = 0;
    std::optional<Result<std::size_t>> TryReadSome(asio::mutable_buffer b) {
      // Tries 3, 6, 9 and so on give no value, which means "would wait". The end of input is a
      // value holding an error, so the two cannot be confused. Counting comes first, so even a try
      // at the end of the data can be told to wait.
      if (++tries % 3 == 0) return std::nullopt;
      if (pos == data.size()) return std::unexpected(net::stream::EOFError());
      const std::size_t n = std::min({chunk, b.size(), data.size() - pos});
      std::memcpy(b.data(), data.data() + pos, n);
      pos += n;
      return n;
    }
    asio::awaitable<Err> WaitReadable() {
      ++waits;
      // Sampled during the wait itself, since a buffer given back later would no longer be
      // visible. Summing keeps a single bad wait from being overwritten by a good one.
      held_while_waiting += pool->GetStats().in_use;
      co_return Err{};
    }
  };
  struct TrySink : FlushingSink {
    int tries = 0, writes = 0;
    Result<std::size_t> TryWriteSome(asio::const_buffer b) {
      if (fail) return std::unexpected(fail);
      // Zero means "would wait" and is not an error; a refusal is reported through the unexpected
      // value above.
      if (++tries % 2 == 0) return 0;
      // A 7-byte chunk is therefore never taken whole by one try: 5 bytes go, 2 remain, and the
      // next try takes nothing.
      const std::size_t n = std::min<std::size_t>(5, b.size());
      out.append(static_cast<const char*>(b.data()), n);
      return n;
    }
    asio::awaitable<Result<std::size_t>> WriteSome(asio::const_buffer b) {
      // This is no coroutine: the count rises at the call, and the base's awaitable is handed on.
      // The base takes the whole rest at once.
      ++writes;
      return MemSink::WriteSome(b);
    }
  };
  static_assert(net::stream::TryReader<TrySource> && net::stream::TryWriter<TrySink>);
  TrySource src;
  src.data = "the quick brown fox jumps over the lazy dog";
  // Below the pool's buffer size of 8, so the chunk, not the buffer, sets the size of each read.
  src.chunk = 7;
  src.pool = pool.get();
  TrySink dst;
  auto r = test::RunCoro([&] { return Copy(*pool, src, dst, WithFlush()); });
  EXPECT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(dst.out, src.data);
  EXPECT_EQ(r.N, static_cast<std::int64_t>(src.data.size()));
  // This and the count of writes below prove that the suspending paths ran at all; without them
  // the buffer check could pass for want of a wait.
  EXPECT_GT(src.waits, 0);
  EXPECT_EQ(src.held_while_waiting, 0);
  EXPECT_GT(dst.writes, 0);
  // The 43 bytes make six chunks of 7 and one of 1. Partial writes inside a chunk add no flush.
  EXPECT_EQ(dst.flushes, 7);  // one per chunk
  EXPECT_EQ(pool->GetStats().in_use, 0);

  // A refusal of the sink ends the copy with its error; the drain still
  // reads the source to its end.
  TrySource again;
  again.data = std::string(30, 'x');
  again.pool = pool.get();
  TrySink refusing;
  refusing.fail = errors::Plain("stream reset");
  r = test::RunCoro([&] { return Copy(*pool, again, refusing, WithDrain()); });
  EXPECT_EQ(r.Err, refusing.fail);
  EXPECT_EQ(again.pos, again.data.size());
  EXPECT_EQ(pool->GetStats().in_use, 0);
}

TEST(CopyTest, ReadWriterWithoutReader) {
  struct NoWriter {
    // Has no Flush, so ReadWriter::Flush compiles down to returning an empty error.
    asio::awaitable<Result<std::size_t>> WriteSome(asio::const_buffer b) { co_return b.size(); }
  };
  ReadWriter<MemSource, NoWriter> rw(std::nullopt, NoWriter{});
  char c;
  auto r = test::RunCoro([&] { return rw.ReadSome(asio::buffer(&c, 1)); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::stream::IsEOF(r.error()));
  // MemSource can be closed, but there is no reader here to close, so the result is no error.
  EXPECT_FALSE(rw.Close());
  EXPECT_FALSE(rw.Flush());
}

TEST(IsExpectedCloseErrorTest, Table) {
  namespace aerr = asio::error;
  struct Case {
    const char* name;
    Err err;
    bool want;
  };
  // Errors are recognised as codes, under a prefix, as the engine's own values and by text. The
  // false rows mark the limits: no error is not a close error, and a passed deadline is not
  // treated like a cancellation.
  const Case cases[] = {
      {"none", Err{}, false},
      {"eof", errors::FromCode(aerr::eof), true},
      {"wrapped eof", errors::Prefix("read local: ", errors::FromCode(aerr::eof)), true},
      {"truncated tls", errors::FromCode(asio::ssl::error::stream_truncated), true},
      {"canceled context", errors::Prefix("copy: ", framework::context::Canceled()), true},
      {"aborted", errors::FromCode(aerr::operation_aborted), true},
      {"closed socket", errors::FromCode(aerr::bad_descriptor), true},
      {"reset", errors::FromCode(aerr::connection_reset), true},
      {"broken pipe", errors::FromCode(aerr::broken_pipe), true},
      {"stream closed text", errors::Plain("h2 server: stream closed"), true},
      {"engine stream closed", h2::ErrStreamClosed(), true},
      {"body closed", h2::ErrBodyClosed(), true},
      {"response body closed", h2::ErrResponseBodyClosed(), true},
      {"client disconnected", h2::ErrClientDisconnected(), true},
      {"permission denied", errors::FromCode(aerr::access_denied), false},
      {"deadline", framework::context::DeadlineExceeded(), false},
      {"other text", errors::Plain("permission denied"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsExpectedCloseError(c.err), c.want) << c.name;
}

// A relay between two TCP pairs: client <-> first ==copy== second <-> peer.
TEST(BidirectionalCopyTest, TcpBothWaysWithHalfClose) {
  for (const bool client_ends_first : {true, false}) {
    SCOPED_TRACE(client_ends_first ? "client ends first" : "peer ends first");
    asio::io_context io;
    auto [client, first] = test::SocketPair(io);
    auto [second, peer] = test::SocketPair(io);
    auto pool = pool::New(pool::DefaultConfig());
    // The sizes differ, 4 MiB up and 3 MiB down, so results stored the wrong way round would fail
    // the counts.
    const std::string up = test::Payload(4 << 20, 1), down = test::Payload(3 << 20, 2);
    // `first` describes the bytes going to the first endpoint (down), `second` those going to the
    // second (up).
    std::pair<CopyResult, CopyResult> results;
    std::string got_up, got_down;

    auto relay = [&]() -> asio::awaitable<void> {
      net::stream::TcpStream a(first), b(second);
      results = co_await BidirectionalCopy(*pool, a, b);
    };
    // The client's end half-closes the peer's side, which still answers.
    // The peer's end closes the first endpoint: the client then sends
    // nothing, and the other direction ends with an interrupted read.
    auto peer_side = [&]() -> asio::awaitable<void> {
      // Waiting for the end before answering proves that the answer travels after the other
      // direction has finished.
      if (client_ends_first) got_up = co_await test::ReadToEnd(peer);
      co_await test::SendAndShutdown(peer, down);
      if (!client_ends_first) got_up = co_await test::ReadToEnd(peer);
    };
    auto client_side = [&]() -> asio::awaitable<void> {
      if (client_ends_first) {
        // Sending and receiving run together, and && waits for both. The unnamed lambda lives
        // until the end of this full expression, so its captures stay valid while the coroutine is
        // suspended.
        co_await (test::SendAndShutdown(client, up) && [&]() -> asio::awaitable<void> {
          got_down = co_await test::ReadToEnd(client);
        }());
      } else {
        // The client neither sends nor shuts down here, so only the relay can end the upward
        // direction.
        got_down = co_await test::ReadToEnd(client);
      }
    };
    test::RunCoro(io, [&]() -> asio::awaitable<void> { co_await (relay() && peer_side() && client_side()); },
                  std::chrono::seconds(60));

    EXPECT_EQ(test::Checksum(got_down), test::Checksum(down));
    EXPECT_EQ(results.first.N, static_cast<std::int64_t>(down.size()));
    EXPECT_FALSE(results.first.Err) << results.first.Err.Text();
    if (client_ends_first) {
      EXPECT_EQ(test::Checksum(got_up), test::Checksum(up));
      EXPECT_EQ(results.second.N, static_cast<std::int64_t>(up.size()));
      EXPECT_FALSE(results.second.Err) << results.second.Err.Text();
    } else {
      EXPECT_EQ(got_up, "");
      EXPECT_EQ(results.second.N, 0);
      EXPECT_TRUE(IsExpectedCloseError(results.second.Err)) << results.second.Err.Text();
    }
    EXPECT_EQ(pool->GetStats().in_use, 0);
    // At most one buffer for each direction, however many megabytes pass.
    EXPECT_LE(pool->GetStats().allocated, 2u);
  }
}

// The HTTP/2 stream as the first endpoint: an engine server on loopback
// relays each stream to the local socket the test holds the other end of.
class H2RelayTest : public ::testing::Test {
 protected:
  // Written by Relay on the loop thread, with `done` last. Read `results` only after seeing `done`
  // set.
  struct Session {
    std::pair<CopyResult, CopyResult> results;
    bool done = false;
  };

  H2RelayTest()
      : pool_(pool::New(pool::DefaultConfig())),
        server_(loop_, [this](h2::ResponseWriter& w, h2::Request& r) { return Relay(w, r); }) {
    // The local pair must exist before the client dials, because Relay uses local_ as soon as a
    // stream arrives.
    std::tie(local_, peer_) = test::SocketPair(loop_.io());
    client_ = h2::testing::Dial(loop_, server_.Port());
  }
  ~H2RelayTest() override {
    // The connection and the socket are used by coroutines on the loop, so they are closed there
    // and not on the test's thread.
    loop_.Call([this] {
      client_.conn->Close();
      boost::system::error_code ignored;
      peer_.close(ignored);
      return 0;
    });
  }

  asio::awaitable<Err> Relay(h2::ResponseWriter& w, h2::Request& r) {
    // Sent before any body byte: a client waiting in ReadResponse gets its headers even when the
    // local side stays silent.
    w.WriteHeader(200);
    (void)w.Flush();
    // The pair only points at the body and the writer, so it must not outlive this handler call.
    auto rw = NewReadWriter(&r.Body(), w);
    net::stream::TcpStream local(local_);
    session_.results = co_await BidirectionalCopy(*pool_, rw, local, r.Context());
    session_.done = true;
    co_return Err{};
  }

  h2::ClientStream Open() {
    return loop_.Call([this] { return std::move(*client_.conn->OpenStream(h2::testing::Post("/tcp/s"), false)); });
  }

  // Writes `data` on the stream, then ends the request body.
  static asio::awaitable<void> Upload(h2::ClientStream& s, std::string data) {
    // `data` is taken by value and so lives in the coroutine's frame for as long as the write is
    // suspended.
    EXPECT_FALSE(co_await s.Write(asio::buffer(data)));
    EXPECT_FALSE(s.CloseSend());
  }
  static asio::awaitable<std::string> Download(h2::ClientStream& s) {
    std::string out;
    std::string buf(64 * 1024, '\0');
    // Coroutines here use EXPECT, since ASSERT expands to a plain return, which a coroutine may
    // not contain.
    EXPECT_FALSE(co_await s.ReadResponse());
    EXPECT_EQ(s.Status(), 200);
    for (;;) {
      auto n = co_await s.Read(asio::buffer(buf));
      if (!n) {
        EXPECT_TRUE(errors::Is(n.error(), h2::ErrEOF())) << n.error().Text();
        co_return out;
      }
      out.append(buf.data(), *n);
    }
  }

  // Declared first, so it is built before and destroyed after the server, sockets and client that
  // use it.
  LoopThread loop_;
  pool::BufferPoolPtr pool_;
  h2::testing::LoopbackServer server_;
  tcp::socket local_{loop_.io()}, peer_{loop_.io()};
  h2::testing::TestClient client_;
  Session session_;
};

TEST_F(H2RelayTest, EdgeEndsFirstLargeBothWays) {
  const std::string up = test::Payload(8 << 20, 3), down = test::Payload(6 << 20, 4);
  h2::ClientStream s = Open();
  std::string got_up, got_down;
  loop_.Run([&]() -> asio::awaitable<void> {
    // All three run at once: the upload may fill the buffers on its way and then needs the peer to
    // be reading.
    co_await (Upload(s, up) && [&]() -> asio::awaitable<void> { got_down = co_await Download(s); }() &&
              [&]() -> asio::awaitable<void> {
                got_up = co_await test::ReadToEnd(peer_);  // the edge's end half-closes the local side
                co_await test::SendAndShutdown(peer_, down);  // and its answer still arrives
              }());
  }());
  EXPECT_EQ(test::Checksum(got_up), test::Checksum(up));
  EXPECT_EQ(test::Checksum(got_down), test::Checksum(down));
  // The client can see the end of the stream before Relay has stored its results, hence the
  // polling.
  ASSERT_TRUE(h2::testing::Eventually([&] { return loop_.Call([&] { return session_.done; }); }));
  EXPECT_EQ(session_.results.first.N, static_cast<std::int64_t>(down.size()));
  EXPECT_FALSE(session_.results.first.Err);
  EXPECT_EQ(session_.results.second.N, static_cast<std::int64_t>(up.size()));
  EXPECT_FALSE(session_.results.second.Err);
  EXPECT_EQ(pool_->GetStats().in_use, 0);
  h2::testing::DropOnLoop(loop_, s);
}

TEST_F(H2RelayTest, LocalEndsFirstClosesTheInboundSide) {
  const std::string down = test::Payload(1 << 20, 5);
  h2::ClientStream s = Open();
  std::string got_down;
  loop_.Run([&]() -> asio::awaitable<void> {
    // The request body is left open, so the upward direction ends only when the relay closes it.
    EXPECT_FALSE(co_await s.Write(asio::buffer("hello", 5)));
    co_await (test::SendAndShutdown(peer_, down) &&
              [&]() -> asio::awaitable<void> { got_down = co_await Download(s); }());
  }());
  EXPECT_EQ(test::Checksum(got_down), test::Checksum(down));
  ASSERT_TRUE(h2::testing::Eventually([&] { return loop_.Call([&] { return session_.done; }); }));
  EXPECT_EQ(session_.results.first.N, static_cast<std::int64_t>(down.size()));
  EXPECT_FALSE(session_.results.first.Err);
  // An empty error would fail here: this direction must end by being interrupted.
  EXPECT_TRUE(IsExpectedCloseError(session_.results.second.Err)) << session_.results.second.Err.Text();
  h2::testing::DropOnLoop(loop_, s);
}

TEST_F(H2RelayTest, IdleSessionHoldsNoBuffer) {
  h2::ClientStream s = Open();
  std::string echoed;
  loop_.Run([&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await s.ReadResponse());
    EXPECT_FALSE(co_await s.Write(asio::buffer("ping", 4)));
    char buf[4];
    auto [ec, n] = co_await asio::async_read(peer_, asio::buffer(buf), h2::testing::kTuple);
    EXPECT_FALSE(ec);
    co_await asio::async_write(peer_, asio::buffer("pong", 4), h2::testing::kTuple);
    auto got = co_await s.Read(asio::buffer(buf));
    EXPECT_TRUE(got && *got == 4);
  }());
  // Both directions have carried bytes and now wait on an idle session.
  EXPECT_GE(pool_->GetStats().allocated, 1u);
  // Taken on the loop thread, so no coroutine is halfway through a step while the count is read.
  EXPECT_EQ(loop_.Call([&] { return pool_->GetStats().in_use; }), 0);
  EXPECT_FALSE(loop_.Call([&] { return session_.done; }));
  // Ends the upward direction; the empty send and shutdown below ends the other, and only then can
  // the session finish.
  loop_.Call([&] { return s.CloseSend(); });
  loop_.Run([&]() -> asio::awaitable<void> { co_await test::SendAndShutdown(peer_, ""); }());
  ASSERT_TRUE(h2::testing::Eventually([&] { return loop_.Call([&] { return session_.done; }); }));
  h2::testing::DropOnLoop(loop_, s);
}

}  // namespace
}  // namespace tovik::tunnel::common::stream
