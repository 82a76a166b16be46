#include "tunnel/agent/dialer/dialer.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "framework/logging/logging.hpp"
#include "net/h2/test_support.hpp"
#include "net/stream/byte_stream.hpp"
#include "tests/support/coro.hpp"
#include "tests/support/http_origin.hpp"
#include "tests/support/subprocess.hpp"

namespace tovik::tunnel::agent::dialer {
namespace {

namespace asio = boost::asio;
namespace context = framework::context;
namespace logging = framework::logging;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

context::Context LoggingContext(const std::shared_ptr<logging::BufferWriter>& out) {
  auto logger = logging::NewLogger({logging::WithOutput(out), logging::WithLevel("debug"), logging::WithFormat("json")});
  return logging::ToContext(context::Background(), *logger);
}

int SockOpt(tcp::socket& s, int level, int name) {
  int v = 0;
  socklen_t len = sizeof(v);
  getsockopt(s.native_handle(), level, name, &v, &len);
  return v;
}

// DialTCP run to completion on io (co_spawn wants a default-constructible result).
Result<tcp::socket> Dial(asio::io_context& io, Dialer& d, const context::Context& ctx, const std::string& target) {
  auto r = test::RunCoro(io, [&]() -> asio::awaitable<std::optional<Result<tcp::socket>>> {
    co_return co_await d.DialTCP(ctx, target);
  });
  return std::move(*r);
}

TEST(DialerTest, SettingsDefaults) {
  Settings s = WithDefaults({});
  EXPECT_EQ(s.DialTimeout, 10s);
  EXPECT_EQ(s.MaxIdleConns, 100);
  EXPECT_EQ(s.MaxIdleConnsPerHost, 10);
  EXPECT_EQ(s.IdleConnTimeout, 90s);
  EXPECT_EQ(s.KeepAlive, (connector::KeepAlive{30s, 10s, 3}));
  // Defaulted as a whole: an Interval without an Idle is replaced too.
  EXPECT_EQ(WithDefaults({.KeepAlive = {.Interval = 5s}}).KeepAlive, (connector::KeepAlive{30s, 10s, 3}));
  EXPECT_EQ(WithDefaults({.KeepAlive = {.Idle = 7s, .Interval = 0s, .Count = 0}}).KeepAlive.Idle, 7s);
  EXPECT_EQ(WithDefaults({.DialTimeout = 2s}).DialTimeout, 2s);
}

TEST(DialerTest, DialsWithKeepAlive) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string target = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  auto d = New({.KeepAlive = {.Idle = 40s, .Interval = 5s, .Count = 4}});
  auto conn = Dial(io, *d, {}, target);
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ(SockOpt(*conn, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(SockOpt(*conn, IPPROTO_TCP, TCP_KEEPIDLE), 40);
  EXPECT_EQ(SockOpt(*conn, IPPROTO_TCP, TCP_KEEPINTVL), 5);
  EXPECT_EQ(SockOpt(*conn, IPPROTO_TCP, TCP_KEEPCNT), 4);
  EXPECT_EQ(conn->get_executor(), io.get_executor());
  EXPECT_FALSE(d->Close());
}

TEST(DialerTest, FailuresAreLoggedOnce) {
  asio::io_context io;
  // A port that was just free: nothing listens there.
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string refused = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();
  struct Case {
    const char* name;
    std::string target;
    bool cancelled;
    const char* want;
  };
  const Case cases[] = {
      {"refused", refused, false, "Connection refused"},
      {"cancelled", refused, true, "context canceled"},
      {"no port", "127.0.0.1", false, "missing port in address"},
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<logging::BufferWriter>();
    auto [ctx, cancel] = context::WithCancel(LoggingContext(out));
    if (c.cancelled) cancel();
    auto conn = Dial(io, *New(), ctx, c.target);
    ASSERT_FALSE(conn) << c.name;
    EXPECT_NE(conn.error().Text().find(c.want), std::string::npos) << c.name << ": " << conn.error().Text();
    EXPECT_NE(conn.error().Text().find("dial tcp " + c.target), std::string::npos) << conn.error().Text();
    const std::string logs = out->String();
    EXPECT_NE(logs.find(R"("level":"ERROR","message":"failed to dial TCP","target":")" + c.target + "\""),
              std::string::npos)
        << logs;
    EXPECT_EQ(logs.find("failed to dial TCP"), logs.rfind("failed to dial TCP")) << "logged once";
  }
}

using net::h2::testing::Eventually;
using net::h2::testing::LoopThread;

// A local service answering every request with a small page; a path of
// "/close" closes the connection after the answer without saying so, and
// "/hdr/N" answers with a header of N bytes.
asio::awaitable<bool> Page(const test::OriginRequest& req, test::OriginConn& c) {
  std::string answer = test::Answer(200, "", "page");
  if (req.target.starts_with("/hdr/")) {
    answer = test::Answer(200, "X-Big: " + std::string(std::stoul(req.target.substr(5)), 'h') + "\r\n", "page");
  }
  if (!co_await c.Write(answer)) co_return false;
  co_return req.target != "/close";
}

// Opens a GET and leaves its body unread (the connection stays in use),
// over HTTP/1.1 or cleartext HTTP/2.
asio::awaitable<Result<HTTPResponsePtr>> Open(Dialer& d, const std::string& target, std::string path = "/",
                                              bool h2 = false) {
  HTTPRequest req{.Method = "GET", .Target = target, .URI = std::move(path), .Host = "svc"};
  if (h2) co_return co_await d.DialHTTP2({}, req);
  co_return co_await d.DialHTTP({}, req);
}

// Reads a body to its end and closes it: the connection goes back to the pool.
asio::awaitable<std::string> Finish(HTTPResponse& r) {
  std::string body, buf(1024, '\0');
  for (;;) {
    auto n = co_await r.ReadSome(asio::buffer(buf));
    if (!n) {
      if (!net::stream::IsEOF(n.error())) body += "<" + n.error().Text() + ">";
      break;
    }
    body.append(buf.data(), *n);
  }
  co_await r.Finish();
  co_return body;
}

// `n` GETs opened one after the other and held, then all finished.
asio::awaitable<void> HoldThenFinish(Dialer& d, const std::string& target, int n, bool h2 = false) {
  std::vector<HTTPResponsePtr> held;
  for (int i = 0; i < n; ++i) {
    auto r = co_await Open(d, target, "/", h2);
    EXPECT_TRUE(r) << r.error().Text();
    if (r) held.push_back(std::move(*r));
  }
  for (auto& r : held) EXPECT_EQ(co_await Finish(*r), "page");
}

class DialHTTPTest : public ::testing::Test {
 protected:
  LoopThread loop_;
  LoopThread other_;
  test::HTTPOrigin a_{loop_.io(), Page};
  test::HTTPOrigin b_{loop_.io(), Page};
};

TEST_F(DialHTTPTest, IdleConnectionsAreKeptWithinThePerTargetLimit) {
  auto d = New({.MaxIdleConnsPerHost = 2});
  loop_.Run(HoldThenFinish(*d, a_.Target(), 4));
  EXPECT_EQ(a_.Accepted(), 4);
  ASSERT_TRUE(Eventually([&] { return a_.Closed() == 2; }));  // two beyond the limit closed
  loop_.Run(HoldThenFinish(*d, a_.Target(), 4));
  EXPECT_EQ(a_.Accepted(), 6);  // two reused
}

TEST_F(DialHTTPTest, TheTotalLimitEvictsTheOldestIdleConnection) {
  auto d = New({.MaxIdleConns = 3});
  loop_.Run([&]() -> asio::awaitable<void> {
    auto a1 = co_await Open(*d, a_.Target());
    auto a2 = co_await Open(*d, a_.Target());
    auto b1 = co_await Open(*d, b_.Target());
    auto b2 = co_await Open(*d, b_.Target());
    for (auto* r : {&a1, &a2, &b1, &b2}) co_await Finish(***r);  // the fourth evicts a1's connection
  }());
  ASSERT_TRUE(Eventually([&] { return a_.Closed() == 1; }));
  EXPECT_EQ(b_.Closed(), 0);
  loop_.Run(HoldThenFinish(*d, b_.Target(), 2));
  loop_.Run(HoldThenFinish(*d, a_.Target(), 1));
  EXPECT_EQ(b_.Accepted(), 2);
  EXPECT_EQ(a_.Accepted(), 2);
}

TEST_F(DialHTTPTest, IdleConnectionsCloseAfterTheTimeoutAndOnClose) {
  auto d = New({.IdleConnTimeout = 50ms});
  loop_.Run(HoldThenFinish(*d, a_.Target(), 1));
  ASSERT_TRUE(Eventually([&] { return a_.Closed() == 1; }));

  auto e = New({});
  loop_.Run(HoldThenFinish(*e, b_.Target(), 2));
  EXPECT_EQ(b_.Closed(), 0);
  EXPECT_FALSE(e->Close());
  ASSERT_TRUE(Eventually([&] { return b_.Closed() == 2; }));
}

TEST_F(DialHTTPTest, ThePerTargetLimitCountsEveryWorker) {
  auto d = New({.MaxIdleConnsPerHost = 1});
  loop_.Run(HoldThenFinish(*d, a_.Target(), 1));
  other_.Run(HoldThenFinish(*d, a_.Target(), 1));  // its worker's pool is empty, the target's is full
  ASSERT_TRUE(Eventually([&] { return a_.Closed() == 1; }));
  loop_.Run(HoldThenFinish(*d, a_.Target(), 1));
  EXPECT_EQ(a_.Accepted(), 2);
}

TEST_F(DialHTTPTest, EachWorkerHasItsOwnConnectionsAndAClosedOneIsNotReused) {
  auto d = New({});
  for (int round = 0; round < 3; ++round) {
    loop_.Run(HoldThenFinish(*d, a_.Target(), 1));
    other_.Run(HoldThenFinish(*d, a_.Target(), 1));
  }
  EXPECT_EQ(a_.Accepted(), 2);
  // The service closes each connection after answering, without a word:
  // the next request finds out and goes over a new one.
  for (int i = 0; i < 5; ++i) {
    std::string body = loop_.Run([&]() -> asio::awaitable<std::string> {
      auto r = co_await Open(*d, b_.Target(), "/close");
      if (!r) co_return r.error().Text();
      co_return co_await Finish(**r);
    }());
    EXPECT_EQ(body, "page") << i;
  }
  EXPECT_EQ(b_.Accepted(), 5);
}

TEST_F(DialHTTPTest, HeaderListsUpTo64KiBPassAndLargerOnesFail) {
  auto d = New({});
  struct Case {
    std::size_t size;
    bool ok;
  };
  for (const Case c : {Case{60 * 1024, true}, Case{64 * 1024, true}, Case{66 * 1024, false}}) {
    auto got = loop_.Run([&]() -> asio::awaitable<std::pair<bool, std::size_t>> {
      auto r = co_await Open(*d, a_.Target(), "/hdr/" + std::to_string(c.size));
      if (!r) co_return std::pair<bool, std::size_t>{false, 0};
      const std::size_t n = (*r)->Header.Get("X-Big").size();
      co_await Finish(**r);
      co_return std::pair<bool, std::size_t>{true, n};
    }());
    EXPECT_EQ(got.first, c.ok) << c.size;
    if (c.ok) {
      EXPECT_EQ(got.second, c.size);
    }
  }
}

// HTTP/2: streams held at once share one connection per worker; Close
// ends the idle connections and leaves the one in use alone.
TEST_F(DialHTTPTest, HTTP2StreamsShareAConnectionPerWorkerAndCloseEndsIdleOnes) {
  std::mutex mu;
  std::set<std::string> remotes;
  net::h2::testing::Gate release(loop_.io());
  net::h2::testing::LoopbackServer service(
      loop_, [&](net::h2::ResponseWriter& w, net::h2::Request& r) -> asio::awaitable<Err> {
        {
          std::lock_guard lock(mu);
          remotes.insert(r.RemoteAddr());
        }
        if (r.Path() == "/hold") {
          (void)w.Flush();  // the head goes out, the body waits
          co_await release.Wait();
        }
        co_return co_await w.Write(asio::buffer(std::string_view("page")));
      });
  const std::string target = "127.0.0.1:" + std::to_string(service.Port());
  const auto seen = [&] {
    std::lock_guard lock(mu);
    return remotes.size();
  };
  auto d = New({});
  loop_.Run(HoldThenFinish(*d, target, 5, true));
  other_.Run(HoldThenFinish(*d, target, 5, true));
  EXPECT_EQ(seen(), 2u);

  auto held = loop_.Run(Open(*d, target, "/hold", true));
  ASSERT_TRUE(held) << held.error().Text();
  EXPECT_EQ(d->Close(), Err{});
  loop_.Call([&] {
    release.Open();
    return 0;
  });
  EXPECT_EQ(loop_.Run(Finish(**held)), "page");
  loop_.Run(HoldThenFinish(*d, target, 1, true));   // the connection in use was kept
  other_.Run(HoldThenFinish(*d, target, 1, true));  // the idle one was closed
  EXPECT_EQ(seen(), 3u);
  loop_.Call([&] {
    held->reset();
    d.reset();
    return 0;
  });
}

// A cleartext HTTP/2 service (python3-h2) that refuses streams with
// RST_STREAM(REFUSED_STREAM), as a service does with the streams that cross
// its GOAWAY: the first stream of each connection ("refuse-first") or every
// stream ("refuse-all"); the others get 200 "ok". It writes "PORT n", a line
// per stream ("stream REFUSED" or "stream OK") and per connection ("conn
// open", "conn closed") on standard error.
constexpr const char* kRefusingService = R"PY(
import socket, sys, threading
import h2.config, h2.connection, h2.errors, h2.events
mode = sys.argv[1]
lock = threading.Lock()
def say(line):
    with lock:
        sys.stderr.write(line + "\n")
        sys.stderr.flush()
def serve(c):
    say("conn open")
    try:
        exchange(c)
    finally:
        say("conn closed")
def exchange(c):
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False))
    conn.initiate_connection()
    c.sendall(conn.data_to_send())
    first = True
    while True:
        data = c.recv(65536)
        if not data:
            return
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.RequestReceived):
                if mode == "refuse-all" or first:
                    conn.reset_stream(ev.stream_id, error_code=h2.errors.ErrorCodes.REFUSED_STREAM)
                    say("stream REFUSED")
                else:
                    conn.send_headers(ev.stream_id, [(":status", "200"), ("content-length", "2")])
                    conn.send_data(ev.stream_id, b"ok", end_stream=True)
                    say("stream OK")
                first = False
            elif isinstance(ev, h2.events.DataReceived):
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        c.sendall(conn.data_to_send())
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(16)
say("PORT %d" % s.getsockname()[1])
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

// A request body given whole.
class TextBody final : public net::h2::BodyReader {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buffer) override {
    if (text_.empty()) co_return std::unexpected(net::h2::ErrEOF());
    const std::size_t n = std::min(buffer.size(), text_.size());
    std::memcpy(buffer.data(), text_.data(), n);
    text_.erase(0, n);
    co_return n;
  }
  Err Close() override { return {}; }

 private:
  std::string text_;
};

// A stream the service refused unprocessed is sent again when the request
// has no body (at most twice more); one with a body is not, since the part
// of it already taken is gone.
TEST(DialHTTP2Refused, ARequestWithoutABodyGoesAgain) {
  struct Case {
    const char* mode;
    bool body;
    const char* want;  // the answer's body, or a piece of the error
    int refused, served;
  };
  const Case cases[] = {
      {"refuse-first", false, "ok", 1, 1},
      {"refuse-first", true, "stream refused", 1, 0},
      {"refuse-all", false, "stream refused", 3, 0},
  };
  LoopThread loop;
  for (const Case& c : cases) {
    test::Subprocess service({"/usr/bin/python3", "-c", kRefusingService, c.mode});
    ASSERT_TRUE(service.WaitForStderr("PORT ", 20s)) << service.Stderr();
    const std::string port = service.Stderr().substr(5, service.Stderr().find('\n') - 5);
    auto d = New({});
    TextBody body("payload");
    const std::string got = loop.Run([&]() -> asio::awaitable<std::string> {
      HTTPRequest req{.Method = c.body ? "POST" : "GET", .Target = "127.0.0.1:" + port, .URI = "/", .Host = "svc"};
      if (c.body) {
        req.Body = &body;
        req.ContentLength = 7;
      }
      auto r = co_await d->DialHTTP2({}, req);
      if (!r) co_return r.error().Text();
      co_return co_await Finish(**r);
    }());
    EXPECT_NE(got.find(c.want), std::string::npos) << c.mode << ": " << got;
    const auto count = [&](const std::string& what) {
      const std::string& err = service.Stderr();
      int n = 0;
      for (auto at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count("stream REFUSED"), c.refused) << c.mode;
    EXPECT_EQ(count("stream OK"), c.served) << c.mode;
    // The dialer's connections end on the loop before the service goes.
    loop.Call([&] {
      d.reset();
      return 0;
    });
    EXPECT_TRUE(Eventually([&] { return count("conn closed") == count("conn open"); })) << service.Stderr();
  }
}

}  // namespace
}  // namespace tovik::tunnel::agent::dialer
