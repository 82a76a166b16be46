#include "tunnel/agent/dialer/dialer.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <optional>

#include "framework/logging/logging.hpp"
#include "tests/support/coro.hpp"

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

}  // namespace
}  // namespace tovik::tunnel::agent::dialer
