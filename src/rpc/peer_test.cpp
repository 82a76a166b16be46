/*
 * Exercises a Peer over loopback sockets, either against a second Peer or against a raw Framer
 * that plays the other side frame by frame. TestRouter supplies handlers that echo, block or fail
 * on demand, and PeerFixture holds the sockets, the raw end and that router. The raw end lets a
 * test choose request IDs, send malformed payloads and see exactly which frames the peer writes.
 * Everything runs on one io_context, so a call that must stay pending is spawned beside the test's
 * own coroutine. Tests await Close before the peer is destroyed.
 */
#include "rpc/peer.hpp"

#include <gtest/gtest.h>

#include <google/protobuf/wrappers.pb.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <string>
#include <vector>

#include "framework/async/context_await.hpp"
#include "framework/context/context.hpp"
#include "net/stream/socket_stream.hpp"
#include "rpc/error.hpp"
#include "rpc/headers.hpp"
#include "tests/support/coro.hpp"
#include "tests/support/loopback.hpp"

namespace tovik::rpc {
namespace {

namespace asio = boost::asio;
namespace async = framework::async;
using tcp = asio::ip::tcp;
using Text = google::protobuf::StringValue;
using namespace std::chrono_literals;
using namespace std::string_literals;

using TcpConn = StreamConn<net::stream::TcpStream>;

using test::Rethrow;

Text Msg(std::string s) {
  Text t;
  t.set_value(std::move(s));
  return t;
}

// "/T/Echo" answers its request's text with "echo:" before it;
// "/T/Wait" waits until its context ends or the gate opens, then answers
// with its context's error; "/T/Fail" fails as its request text says.
struct TestRouter : Router {
  // Handlers now suspended in "/T/Wait". It needs no lock because the tests run on a single
  // io_context.
  int waiting = 0;
  // Null makes "/T/Wait" depend on its context alone. When set, the timer must outlive the calls
  // waiting on it.
  asio::steady_timer* gate = nullptr;

  TestRouter() {
    HandleRaw("/T/Echo", [](const context::Context& ctx, const Codec& codec, std::string_view body)
                             -> asio::awaitable<Result<std::unique_ptr<Message>>> {
      Text in;
      if (Err err = codec.Unmarshal(body, in)) co_return std::unexpected(err);
      auto rid = Header(ctx, "request-id");
      // Adds the request ID when one came with the call: "from a" with ID "r-1" gives "echo:from
      // a/r-1".
      co_return std::make_unique<Text>(Msg("echo:" + in.value() + (rid ? "/" + std::string(*rid) : "")));
    });
    HandleRaw("/T/Wait", [this](const context::Context& ctx, const Codec&, std::string_view)
                             -> asio::awaitable<Result<std::unique_ptr<Message>>> {
      ++waiting;
      if (gate) {
        (void)co_await async::Await(ctx, [&](auto token) { return gate->async_wait(token); });
      } else {
        (void)co_await async::Done(ctx);
      }
      // Reached however the wait ended, so the count also drops for cancelled calls.
      --waiting;
      if (Err err = ctx.Err()) co_return std::unexpected(err);
      co_return std::make_unique<Text>(Msg("opened"));
    });
    HandleRaw("/T/Fail", [](const context::Context&, const Codec& codec, std::string_view body)
                             -> asio::awaitable<Result<std::unique_ptr<Message>>> {
      Text in;
      (void)codec.Unmarshal(body, in);
      // Thrown rather than returned, to reach the catch in Dispatch; the branches below go through
      // StatusOf instead.
      if (in.value() == "throw") throw std::runtime_error("boom");
      if (in.value() == "not_found") co_return std::unexpected(NewError(Code::kNotFound, "no such thing"));
      if (in.value() == "deadline") co_return std::unexpected(context::DeadlineExceeded());
      co_return std::unexpected(framework::errors::Plain("plain failure"));
    });
  }
};

// A peer on one end of a loopback pair; a raw framer on the other end that
// plays the other side byte for byte.
struct PeerFixture {
  // Declared first and so destroyed last: the sockets and streams below depend on it. A test's
  // Peer is declared after the fixture and goes before all of them.
  asio::io_context io;
  std::pair<tcp::socket, tcp::socket> sockets = test::SocketPair(io);
  TcpConn conn{net::stream::TcpStream(sockets.first)};
  TcpConn raw_conn{net::stream::TcpStream(sockets.second)};
  Framer raw{raw_conn};
  TestRouter router;

  std::string Body(const std::string& text) { return *Proto().Marshal(Msg(text)); }

  // Reads exactly one frame and expects it to be the response to `id`, so a test must ask in the
  // order in which the peer answers. An error response comes back as the unexpected value.
  asio::awaitable<Result<std::string>> NextResponse(std::uint64_t id) {
    auto frame = co_await raw.Read();
    if (!frame) co_return std::unexpected(frame.error());
    EXPECT_EQ(frame->type, static_cast<std::uint8_t>(FrameType::kResponse));
    EXPECT_EQ(frame->id, id);
    auto body = DecodeResponse(frame->payload);
    if (!body) co_return std::unexpected(body.error());
    // Copied out, since the decoded body is a view into the local frame.
    co_return std::string(*body);
  }
};

TEST(PeerTest, CallsAnsweredInBothDirectionsOverOneConnection) {
  asio::io_context io;
  auto [a, b] = test::SocketPair(io);
  TcpConn ca{net::stream::TcpStream(a)}, cb{net::stream::TcpStream(b)};
  TestRouter ra, rb;
  Peer pa(ca, Proto(), &ra, io.get_executor());
  Peer pb(cb, Proto(), &rb, io.get_executor());
  test::RunCoro(io, [&]() -> asio::awaitable<void> {
    Text r1, r2, r3;
    const auto ctx = WithHeader({}, "request-id", "r-1");
    // Elements of a braced list are evaluated left to right, so these calls run one after another,
    // not at once.
    const Err errs[] = {co_await pa.Invoke(ctx, "/T/Echo", Msg("from a"), &r1),
                        co_await pb.Invoke({}, "/T/Echo", Msg("from b"), &r2),
                        co_await pa.Invoke({}, "/T/Echo", Msg("again"), &r3)};
    for (const Err& e : errs) EXPECT_FALSE(e) << e.Text();
    EXPECT_EQ(r1.value(), "echo:from a/r-1");
    EXPECT_EQ(r2.value(), "echo:from b");
    EXPECT_EQ(r3.value(), "echo:again");

    // An unknown method fails just this call; the next Invoke shows that the connection survives
    // it.
    Err unknown = co_await pa.Invoke({}, "/T/Nope", Msg(""), nullptr);
    EXPECT_EQ(unknown.Text(), "unimplemented: unknown method: /T/Nope");
    EXPECT_EQ(CodeOf(unknown), Code::kUnimplemented);
    EXPECT_FALSE(co_await pa.Invoke({}, "/T/Echo", Msg("still up"), nullptr));

    EXPECT_FALSE(co_await pa.Close());
    EXPECT_FALSE(co_await pb.Close());
  });
}

TEST(PeerTest, RequestIDsAndCancelFramesOnTheWire) {
  PeerFixture f;
  Peer peer(f.conn, Proto(), &f.router, f.io.get_executor());
  test::RunCoro(f.io, [&]() -> asio::awaitable<void> {
    auto [ctx, cancel] = context::WithCancel({});
    bool returned = false;
    Err call_err;
    // Spawned because Invoke stays suspended until cancel, while this coroutine has to read the
    // request and the cancel frame.
    asio::co_spawn(f.io, [&]() -> asio::awaitable<void> {
      Text out;
      call_err = co_await peer.Invoke(ctx, "/E/Slow", Msg("x"), &out);
      returned = true;
    }, Rethrow);
    auto request = co_await f.raw.Read();
    EXPECT_EQ(request->id, 1u);  // the first request of a fresh peer
    EXPECT_EQ(DecodeRequest(request->payload)->method, "/E/Slow"s);
    cancel();
    auto cancel_frame = co_await f.raw.Read();
    EXPECT_EQ(cancel_frame->type, static_cast<std::uint8_t>(FrameType::kCancel));
    EXPECT_EQ(cancel_frame->id, 1u);
    EXPECT_TRUE(returned);
    EXPECT_EQ(call_err, context::Canceled());
    // A late response, and one for an ID never issued, are dropped.
    EXPECT_FALSE(co_await f.raw.WriteResponse(1, f.Body("late"), nullptr));
    EXPECT_FALSE(co_await f.raw.WriteResponse(99, f.Body("stray"), nullptr));

    // The other side's own IDs do not collide with ours.
    EXPECT_FALSE(co_await f.raw.WriteRequest(2, "/T/Echo", "", f.Body("two")));
    Text echoed;
    // The response to 2 being the very next frame also shows that the two stray responses drew no
    // reply. ID 2 is the one this peer would use for its own next call; its own calls and served
    // calls are kept in separate maps.
    echoed.ParseFromString(*co_await f.NextResponse(2));
    EXPECT_EQ(echoed.value(), "echo:two");
    EXPECT_FALSE(co_await peer.Close());
  });
}

TEST(PeerTest, RequestsTheServingSideRefuses) {
  struct Case {
    std::string name;
    std::string payload;  // the request payload as sent
    // The full text of the expected error; empty means that only the code is checked, and it must
    // be unknown.
    std::string error;
  };
  // The value alone is as long as the limit, so the key and the encoding push the block over it.
  const std::string big_block = EncodeHeaders({{"k", std::string(kMaxHeaderBlock, 'v')}});
  auto payload = [](std::string method, std::string block, std::string body) {
    std::string frame;
    AppendRequestFrame(frame, 0, method, block, body);
    // Keeps the payload alone; the loop below puts its own frame header in front.
    return frame.substr(kFrameHeaderSize);
  };
  // The s suffix on the malformed payload keeps its leading zero byte, where a plain C string
  // would end.
  const std::vector<Case> cases = {
      {"malformed", "\0\x09/T"s, "invalid_argument: rpc: malformed request frame"},
      {"headers too large", payload("/T/Echo", big_block, ""), "resource_exhausted: rpc: request headers exceed size limit"},
      {"unknown method", payload("/T/Nope", "", ""), "unimplemented: unknown method: /T/Nope"},
      {"not found", payload("/T/Fail", "", *Proto().Marshal(Msg("not_found"))), "not_found: no such thing"},
      {"plain error", payload("/T/Fail", "", *Proto().Marshal(Msg("plain"))), "unknown: plain failure"},
      {"deadline", payload("/T/Fail", "", *Proto().Marshal(Msg("deadline"))), "deadline_exceeded: context deadline exceeded"},
      {"exception", payload("/T/Fail", "", *Proto().Marshal(Msg("throw"))), "internal: internal error: boom"},
      {"undecodable body", payload("/T/Echo", "", "\xff\xff"), ""},  // the codec's error, code unknown
  };
  PeerFixture f;
  Peer peer(f.conn, Proto(), &f.router, f.io.get_executor());
  test::RunCoro(f.io, [&]() -> asio::awaitable<void> {
    // Incremented before each use: the eight cases take IDs 11 to 18 and the final echo takes 19.
    std::uint64_t id = 10;
    for (const Case& c : cases) {
      std::string frame;
      AppendRequestFrame(frame, ++id, "", "", "");
      // Builds the frame by hand so that a payload WriteRequest would not produce can be sent. The
      // header's last four bytes are cut off and replaced by the real payload length, high byte
      // first: 258 becomes 0, 0, 1, 2.
      frame.resize(kFrameHeaderSize - 4);
      const std::uint32_t n = static_cast<std::uint32_t>(c.payload.size());
      for (int shift : {24, 16, 8, 0}) frame.push_back(static_cast<char>(n >> shift));
      frame += c.payload;
      (void)co_await net::stream::WriteAll(f.raw_conn, asio::buffer(frame));
      auto response = co_await f.NextResponse(id);
      EXPECT_FALSE(response) << c.name;
      if (!response && !c.error.empty()) {
        EXPECT_EQ(response.error().Text(), c.error) << c.name;
      } else if (!response) {
        EXPECT_EQ(CodeOf(response.error()), Code::kUnknown) << c.name;
      }
    }
    // The peer still serves.
    EXPECT_FALSE(co_await f.raw.WriteRequest(++id, "/T/Echo", "", f.Body("alive")));
    EXPECT_TRUE(co_await f.NextResponse(id));
    EXPECT_FALSE(co_await peer.Close());
  });
}

TEST(PeerTest, InFlightLimitDuplicateIDsAndCancelFrames) {
  PeerFixture f;
  // Never expires and is never cancelled here, so a "/T/Wait" call ends only through its context
  // and the 16 slots stay filled.
  asio::steady_timer gate(f.io, asio::steady_timer::time_point::max());
  f.router.gate = &gate;
  PeerOptions options;
  options.max_inflight = 16;
  Peer peer(f.conn, Proto(), &f.router, f.io.get_executor(), options);
  test::RunCoro(f.io, [&]() -> asio::awaitable<void> {
    for (std::uint64_t id = 1; id <= 16; ++id) EXPECT_FALSE(co_await f.raw.WriteRequest(id, "/T/Wait", "", ""));
    // ID 5 is still being served and the peer is full; the duplicate check comes first, so this is
    // not reported as too many calls.
    EXPECT_FALSE(co_await f.raw.WriteRequest(5, "/T/Echo", "", f.Body("dup")));
    EXPECT_EQ((co_await f.NextResponse(5)).error().Text(), "invalid_argument: rpc: duplicate request id");
    EXPECT_FALSE(co_await f.raw.WriteRequest(17, "/T/Echo", "", f.Body("17th")));
    EXPECT_EQ((co_await f.NextResponse(17)).error().Text(), "resource_exhausted: rpc: too many in-flight calls");
    // The two refusals neither took a slot nor disturbed the calls that were already running.
    EXPECT_EQ(f.router.waiting, 16);

    // A cancel frame ends one served call: its context's error comes back as canceled.
    EXPECT_FALSE(co_await f.raw.WriteCancel(3));
    EXPECT_EQ((co_await f.NextResponse(3)).error().Text(), "canceled: context canceled");
    // Handle frees the slot before it writes the response, so after reading the response to 3
    // there are 15 calls in flight and this one fits.
    EXPECT_FALSE(co_await f.raw.WriteRequest(18, "/T/Echo", "", f.Body("room again")));
    EXPECT_TRUE(co_await f.NextResponse(18));

    // Closing waits for the served calls, whose contexts end with the read loop.
    EXPECT_FALSE(co_await peer.Close());
    EXPECT_EQ(f.router.waiting, 0);
  });
}

TEST(PeerTest, TheOtherSideClosingFailsWaitingCallsAndNewOnes) {
  PeerFixture f;
  Peer peer(f.conn, Proto(), &f.router, f.io.get_executor());
  test::RunCoro(f.io, [&]() -> asio::awaitable<void> {
    std::vector<Err> results;
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(f.io, [&]() -> asio::awaitable<void> {
        results.push_back(co_await peer.Invoke({}, "/E/Never", Msg("x"), nullptr));
      }, Rethrow);
    }
    // Reading all three requests proves that each call has been sent and is pending before the
    // socket closes.
    for (int i = 0; i < 3; ++i) (void)co_await f.raw.Read();
    f.sockets.second.close();
    (void)co_await async::Done(peer.Done());
    // FailAll raises Done before it fills the waiters, and these callers still have to be resumed
    // by the io_context.
    asio::steady_timer settle(f.io, 0ms);
    (void)co_await settle.async_wait(async::kUseTuple);  // let the woken callers return
    EXPECT_EQ(results.size(), 3u);
    // Waiting calls get the error that ended the read loop, here end of stream; the later call
    // below is turned away by the closed flag with a different text.
    for (const Err& e : results) EXPECT_TRUE(net::stream::IsEOF(e)) << e.Text();
    EXPECT_EQ((co_await peer.Invoke({}, "/E/Late", Msg("x"), nullptr)).Text(), "use of closed network connection");
    (void)co_await peer.Close();
  });
}

TEST(PeerTest, MiddlewaresWrapOutermostFirstAndSeeTheResult) {
  std::vector<std::string> seen;
  // Makes a middleware that records the call on its way in and its result on the way out. The name
  // is captured by value because the returned functions outlive this call.
  auto mark = [&](std::string name) -> Middleware {
    return [&seen, name](const std::string& method, Invoker next) -> Invoker {
      return [&seen, name, method, next](const context::Context& ctx) -> asio::awaitable<Err> {
        seen.push_back(name + ">" + method);
        // Each layer sets the same outgoing header, so the innermost client's value is the one
        // sent. The server layers set it too, but the handler reads the incoming headers and still
        // sees "c2".
        Err err = co_await next(WithHeader(ctx, "by", name));
        seen.push_back(name + "<" + (err ? err.Text() : "ok"));
        co_return err;
      };
    };
  };
  asio::io_context io;
  auto [a, b] = test::SocketPair(io);
  TcpConn ca{net::stream::TcpStream(a)}, cb{net::stream::TcpStream(b)};
  Router server;
  // Has to come before HandleRaw, which copies the middlewares into the route; the other order
  // aborts.
  server.Use({mark("s1"), mark("s2")});
  server.HandleRaw("/T/By", [](const context::Context& ctx, const Codec&, std::string_view)
                               -> asio::awaitable<Result<std::unique_ptr<Message>>> {
    co_return std::make_unique<Text>(Msg(std::string(Header(ctx, "by").value_or("none"))));
  });
  PeerOptions options;
  options.middlewares = {mark("c1"), mark("c2")};
  // No router: this end only calls, and would answer a request with unimplemented.
  Peer client(ca, Proto(), nullptr, io.get_executor(), options);
  Peer served(cb, Proto(), &server, io.get_executor());
  test::RunCoro(io, [&]() -> asio::awaitable<void> {
    Text out;
    EXPECT_FALSE(co_await client.Invoke({}, "/T/By", Msg(""), &out));
    EXPECT_EQ(out.value(), "c2");  // the innermost client middleware's header went out
    EXPECT_FALSE(co_await client.Close());
    EXPECT_FALSE(co_await served.Close());
  });
  // The client layers enclose the whole round trip, so the server's entries fall between "c2>" and
  // "c2<", and results unwind in reverse order.
  const std::vector<std::string> want = {"c1>/T/By", "c2>/T/By", "s1>/T/By", "s2>/T/By", "s2<ok", "s1<ok", "c2<ok", "c1<ok"};
  EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace tovik::rpc
