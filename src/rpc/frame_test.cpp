/*
 * Pins the wire format byte by byte, then drives a Framer over loopback sockets. The FrameTest
 * cases need no I/O and compare encoders and decoders with literal bytes. The FramerTest cases
 * build a FramerPair, run coroutines on its io_context, and reach the framer either with raw
 * socket calls or through a second framer on the other end. Coroutine bodies use EXPECT and
 * explicit guards, since a gtest ASSERT contains a plain return, which a coroutine can't have.
 */
#include "rpc/frame.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <string>
#include <vector>

#include "framework/async/context_await.hpp"
#include "net/stream/socket_stream.hpp"
#include "rpc/error.hpp"
#include "rpc/framer.hpp"
#include "tests/support/coro.hpp"
#include "tests/support/loopback.hpp"

namespace tovik::rpc {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::string_literals;

using TcpConn = StreamConn<net::stream::TcpStream>;

using test::Rethrow;

TEST(FrameTest, BytesOnTheWire) {
  std::string cancel;
  AppendCancelFrame(cancel, 0x0102030405060708);
  // The s suffix keeps the zero bytes; as a plain C string the literal would end at the first one.
  EXPECT_EQ(cancel, "vfrm\x01\x03\x01\x02\x03\x04\x05\x06\x07\x08\0\0\0\0"s);

  std::string request;
  AppendRequestFrame(request, 1, "/a/b", "", "");
  // Payload length 8: a u16 length (2), the method (4) and a u16 length (2) for the empty header
  // block.
  EXPECT_EQ(request, "vfrm\x01\x01\0\0\0\0\0\0\0\x01\0\0\0\x08\0\x04/a/b\0\0"s);

  std::string ok;
  AppendResponseFrame(ok, 2, Code::kOK, "", "");
  EXPECT_EQ(ok, "vfrm\x01\x02\0\0\0\0\0\0\0\x02\0\0\0\x08"s + std::string(8, '\0'));

  std::string failed;
  AppendResponseFrame(failed, 3, Code::kNotFound, "gone", "ignored");
  // The encoder writes a body even after a failure status: 3 is the code, 4 the length of "gone",
  // and the body follows directly.
  EXPECT_EQ(failed.substr(kFrameHeaderSize), "\0\0\0\x03\0\0\0\x04goneignored"s);
}

TEST(FrameTest, CodeTexts) {
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {0, "ok"}, {1, "unknown"}, {7, "resource_exhausted"}, {12, "deadline_exceeded"}, {13, "code(13)"}, {42, "code(42)"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(CodeText(static_cast<Code>(n)), text) << n;
  EXPECT_EQ(NewError(Code::kUnavailable, "edge draining").Text(), "unavailable: edge draining");
  EXPECT_EQ(CodeOf({}), Code::kOK);
  // Prefix wraps the Error, so the code has to be found further down the chain; a plain error has
  // none and counts as unknown.
  EXPECT_EQ(CodeOf(framework::errors::Prefix("call: ", NewError(Code::kCanceled, "x"))), Code::kCanceled);
  EXPECT_EQ(CodeOf(framework::errors::Plain("other")), Code::kUnknown);
}

TEST(FrameTest, HeaderBlocks) {
  // An empty value and an empty key are both legal and must survive the round trip.
  const Headers headers = {{"authorization", "Bearer x"}, {"x-request-id", ""}, {"", "empty key"}};
  EXPECT_EQ(DecodeHeaders(EncodeHeaders(headers)), headers);
  EXPECT_EQ(EncodeHeaders({}), "");

  // The last entry cut short: the entries before it are kept.
  const std::string one = "\0\x01k\0\x01v"s;
  // In turn: half a length, a length of 5 with no key, a key with no value, and a value of 9 bytes
  // with 2 present. The repeated key k must not lose its earlier value.
  for (const std::string& tail : {"\0"s, "\0\x05"s, "\0\x01k"s, "\0\x01k\0\x09vv"s}) {
    EXPECT_EQ(DecodeHeaders(one + tail), (Headers{{"k", "v"}})) << tail.size();
  }
  EXPECT_EQ(DecodeHeaders(one + "\0\x01k\0\x01w"s), (Headers{{"k", "w"}}));  // the later value wins
}

TEST(FrameTest, RequestPayloads) {
  // Method length 4, then a block length of 6 for one entry (2 + 1 + 2 + 1), then the body, which
  // has no length of its own.
  const std::string payload = "\0\x04/a/b\0\x06\0\x01k\0\x01vBODY"s;
  auto parts = DecodeRequest(payload);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->method, "/a/b");
  EXPECT_EQ(DecodeHeaders(parts->header_block), (Headers{{"k", "v"}}));
  EXPECT_EQ(parts->body, "BODY");
  // No bytes, half a length, 5 bytes announced but 4 present, no block length, half of one, and a
  // block of 1 byte that is absent.
  for (const std::string& bad : {""s, "\0"s, "\0\x05/a/b"s, "\0\x04/a/b"s, "\0\x04/a/b\0"s, "\0\x04/a/b\0\x01"s}) {
    EXPECT_FALSE(DecodeRequest(bad)) << bad.size();
  }
  EXPECT_EQ(DecodeRequest("\0\0\0\0"s)->body, "");
}

TEST(FrameTest, ResponsePayloads) {
  EXPECT_EQ(*DecodeResponse("\0\0\0\0\0\0\0\x02--body"s), "body");  // a message on success is ignored
  // Seven bytes can't hold both the status and the length, so the code is unknown. With 9 message
  // bytes announced and 5 present, the code 5 is still reported. In the last case BODY follows the
  // 3-byte message and is dropped.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"\0\0\0\0\0\0\0"s, "unknown: rpc: malformed response"},
      {"\0\0\0\x05\0\0\0\x09short"s, "permission_denied: rpc: malformed response"},
      {"\0\0\0\x06\0\0\0\x03"s + "badBODY", "unauthenticated: bad"},
  };
  for (const auto& [payload, text] : errors) {
    auto r = DecodeResponse(payload);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text(), text);
  }
}

// A framer on one end of a loopback pair; the raw socket on the other.
struct FramerPair {
  // Members are built top to bottom, so the io_context must come first and each framer after its
  // connection.
  asio::io_context io;
  std::pair<tcp::socket, tcp::socket> sockets = test::SocketPair(io);
  TcpConn conn{net::stream::TcpStream(sockets.first)};
  Framer framer{conn};
  tcp::socket& raw = sockets.second;
  TcpConn other_conn{net::stream::TcpStream(sockets.second)};
  Framer other{other_conn};  // a framer on the raw end, for tests that read frames there

  template <class F>
  auto Run(F f) {
    return test::RunCoro(io, std::move(f));
  }
};

TEST(FramerTest, FramesBothWays) {
  FramerPair p;
  Framer& other_framer = p.other;
  const std::string block = EncodeHeaders({{"k", "v"}});
  p.Run([&]() -> asio::awaitable<void> {
    const Error err(Code::kNotFound, "no tunnel");
    // A braced list is evaluated left to right, so the frames go out as 7, 8, 9, the order the
    // reads below expect.
    const Err written[] = {co_await p.framer.WriteRequest(7, "/TunnelService/Register", block, "req"),
                           co_await p.framer.WriteResponse(8, "", &err), co_await p.framer.WriteCancel(9)};
    for (const Err& e : written) EXPECT_FALSE(e) << e.Text();

    auto request = co_await other_framer.Read();
    EXPECT_EQ(request->type, static_cast<std::uint8_t>(FrameType::kRequest));
    EXPECT_EQ(request->id, 7u);
    auto parts = DecodeRequest(request->payload);
    EXPECT_EQ(parts->method, "/TunnelService/Register"s);
    EXPECT_EQ(parts->body, "req"s);
    auto response = co_await other_framer.Read();
    EXPECT_EQ(response->id, 8u);
    EXPECT_EQ(DecodeResponse(response->payload).error().Text(), "not_found: no tunnel"s);
    auto cancel = co_await other_framer.Read();
    EXPECT_EQ(cancel->type, static_cast<std::uint8_t>(FrameType::kCancel));
    EXPECT_TRUE(cancel->payload.empty());
  });
}

TEST(FramerTest, BrokenInputEndsTheReadWithItsError) {
  // The 14 bytes before the payload length; the cases that need a length add it themselves.
  const std::string header = "vfrm\x01\x02\0\0\0\0\0\0\0\x01"s;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"VFRM\x01\x02\0\0\0\0\0\0\0\x01\0\0\0\0"s, "rpc: bad frame magic"},
      {"vfrm\x02\x02\0\0\0\0\0\0\0\x01\0\0\0\0"s, "rpc: unsupported protocol version"},
      {header + "\x01\0\0\x01"s, "rpc: frame exceeds size limit"},  // 16,777,217: no payload byte is waited for
      {header.substr(0, 10), "unexpected EOF"},
      {header + "\0\0\0\x05" + "abc", "unexpected EOF"},
  };
  for (const auto& [bytes, text] : cases) {
    FramerPair p;
    p.Run([&]() -> asio::awaitable<void> {
      co_await asio::async_write(p.raw, asio::buffer(bytes), asio::use_awaitable);
      // Only the short inputs need the end of input. In the other cases the socket stays open, so
      // a Read that wanted more bytes would hang.
      if (text == "unexpected EOF") p.raw.shutdown(tcp::socket::shutdown_send);
      auto frame = co_await p.framer.Read();
      EXPECT_FALSE(frame) << text;
      if (!frame) {
        EXPECT_EQ(frame.error().Text(), text);
      }
    });
  }
  FramerPair p;  // an input that ends between frames: the plain end of input
  p.raw.shutdown(tcp::socket::shutdown_send);
  p.Run([&]() -> asio::awaitable<void> { EXPECT_TRUE(net::stream::IsEOF((co_await p.framer.Read()).error())); });
}

TEST(FramerTest, SizeLimits) {
  FramerPair p;
  Framer& other = p.other;
  p.Run([&]() -> asio::awaitable<void> {
    EXPECT_EQ((co_await p.framer.WriteRequest(1, std::string(65'536, 'm'), "", "")).Text(), "rpc: method name too long");
    // The method (2), the prefixes (4) and the body add up to kMaxPayload + 1.
    EXPECT_EQ((co_await p.framer.WriteRequest(1, "/m", "", std::string(kMaxPayload - 5, 'b'))).Text(),
              "rpc: frame exceeds size limit");
    Error err(Code::kInternal, "a message that no longer fits");
    EXPECT_EQ((co_await p.framer.WriteResponse(1, std::string(kMaxResponseBody + 1, 'b'), &err)).Text(),
              "rpc: frame exceeds size limit");

    // The largest body: the message is cut to nothing, the payload exactly the limit.
    const std::string body(kMaxResponseBody, 'b');
    Err write_err;
    bool written = false;
    // Spawned rather than awaited: a frame of 16 MiB can outgrow the socket buffers, and the write
    // then finishes only if something reads.
    asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
      write_err = co_await p.framer.WriteResponse(2, body, &err);
      written = true;
    }, Rethrow);
    auto frame = co_await other.Read();
    EXPECT_EQ(frame->payload.size(), kMaxPayload);
    EXPECT_EQ(DecodeResponse(frame->payload).error().Text(), "internal: "s);
    EXPECT_TRUE(written);
    EXPECT_FALSE(write_err);
  });
}

TEST(FramerTest, ConcurrentWritersNeverInterleave) {
  FramerPair p;
  Framer& other = p.other;
  constexpr int kWriters = 40;
  p.Run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < kWriters; ++i) {
      // `i` is captured by value because the loop moves on before the coroutine ends. Sizes differ
      // by writer, since letters repeat after 26: writers 0 and 26 both send 'a'.
      asio::co_spawn(p.io, [&, i]() -> asio::awaitable<void> {
        EXPECT_FALSE(co_await p.framer.WriteRequest(i, "/m", "", std::string(200'000 + i, static_cast<char>('a' + i % 26))));
      }, Rethrow);
    }
    for (int i = 0; i < kWriters; ++i) {
      auto frame = co_await other.Read();
      if (!frame) {
        ADD_FAILURE() << frame.error().Text();
        co_return;
      }
      EXPECT_EQ(frame->id, static_cast<std::uint64_t>(i));  // in the order the writers came
      auto body = DecodeRequest(frame->payload)->body;
      EXPECT_EQ(body.size(), 200'000u + i);
      EXPECT_EQ(body.find_first_not_of(static_cast<char>('a' + i % 26)), std::string_view::npos);
    }
  });
}

TEST(FramerTest, AFailedWriteClosesTheConnection) {
  FramerPair p;
  p.raw.close();
  p.Run([&]() -> asio::awaitable<void> {
    Err err;
    // The first writes may land in the kernel's buffer before the reset arrives.
    for (int i = 0; i < 100 && !err; ++i) err = co_await p.framer.WriteRequest(1, "/m", "", std::string(1 << 20, 'x'));
    EXPECT_TRUE(err);
    // A reset from the peer leaves the local socket object open, so this shows that the framer
    // closed it.
    EXPECT_FALSE(p.sockets.first.is_open());
  });
}

}  // namespace
}  // namespace tovik::rpc
