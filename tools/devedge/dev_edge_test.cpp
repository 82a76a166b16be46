// The dev edge's control plane against a scripted agent: the agent's own
// connector (TLS 1.3, ALPN "h2") serving HTTP/2 on a real loopback
// connection, whose "ctrl" handler sends an announcement and reads the
// verdict, and whose "http" handler answers public requests.

#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <nlohmann/json.hpp>

#include "framework/async/context_await.hpp"
#include "framework/async/runtime.hpp"
#include "net/h2/test_support.hpp"
#include "tools/devedge/dev_edge.hpp"
#include "tunnel/agent/connector/connector.hpp"

namespace tovik::devedge {
namespace {

using namespace std::chrono_literals;
namespace h2 = net::h2;
namespace connector = tunnel::agent::connector;
using h2::testing::LoopThread;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What the scripted agent saw.
struct AgentView {
  std::string verdict;       // the verdict line; empty when none came
  bool served_http = false;  // a public request reached it
  bool connection_ended = false;
};

// Serves one agent connection: the "ctrl" stream gets `announcement` (none:
// a 200 with no body, left silent), then the verdict is read.
asio::awaitable<AgentView> RunAgent(std::uint16_t edge_port, std::optional<std::string> announcement,
                                    std::function<asio::awaitable<void>()> while_registered) {
  connector::Config config;
  config.ServerAddr = "127.0.0.1:" + std::to_string(edge_port);
  config.InsecureSkipVerify = true;
  config.NextProtos = {"h2"};
  auto c = connector::New(config);
  auto conn = co_await c->Connect({}, co_await asio::this_coro::executor);
  if (!conn) throw std::runtime_error("connect: " + conn.error().Text());
  AgentView view;
  framework::async::LocalTaskGroup helpers;
  auto handler = [&](h2::ResponseWriter& w, h2::Request& r) -> asio::awaitable<Err> {
    if (r.Header().Get("Zq-t") == "http") {
      view.served_http = true;
      w.WriteHeader(200);
      const std::string body = "hi from " + r.Header().Get("Zq-s");
      co_return co_await w.Write(asio::buffer(body));
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    if (!announcement) {
      w.Flush();  // the answer's head goes, no announcement follows
      co_await framework::async::Done(r.Context());
      co_return nullptr;
    }
    const std::string line = *announcement + "\n";
    if (Err err = co_await w.Write(asio::buffer(line))) co_return err;
    w.Flush();
    char buf[4096];
    while (view.verdict.find('\n') == std::string::npos) {
      auto n = co_await r.Read(asio::buffer(buf));
      if (!n) co_return nullptr;
      view.verdict.append(buf, *n);
    }
    if (nlohmann::json::parse(view.verdict, nullptr, false).value("status", "") == "ok") {
      helpers.Spawn(co_await asio::this_coro::executor, [](auto fn, auto* conn) -> asio::awaitable<void> {
        co_await fn();
        (*conn)->Close();
      }(while_registered, &*conn));
    }
    co_await framework::async::Done(r.Context());
    co_return nullptr;
  };
  co_await (*conn)->Serve({}, handler);
  co_await helpers.Wait();
  view.connection_ended = true;
  co_return view;
}

std::uint16_t PortOf(const std::string& endpoint) {
  return static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

// One GET on a public HTTP port; the response as text.
asio::awaitable<std::string> Get(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
  if (ec) co_return "";
  const std::string_view req = "GET /x HTTP/1.1\r\nHost: demo\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(req), kTuple);
  std::string out;
  char buf[4096];
  for (;;) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    out.append(buf, n);
    if (rec) co_return out;
  }
}

std::string Announce(std::string_view token) {
  return nlohmann::json{{"tunnel_id", "t1"},
                        {"agent_id", "agent-1"},
                        {"auth_token", token},
                        {"services", {{{"name", "api"}, {"type", "http"}}}},
                        {"agent_version", "1.0.0"}}
      .dump();
}

TEST(DevEdgeControlTest, Registrations) {
  struct Case {
    const char* name;
    std::optional<std::string> announcement;
    std::string verdict_status;  // empty: no verdict, the edge drops the connection
    bool public_request_served;
  };
  const Case cases[] = {
      {"right token", Announce("secret"), "ok", true},
      {"wrong token", Announce("guess"), "rejected", false},
      {"not JSON", std::string("{\"tunnel_id\":"), "", false},
      {"no tunnel ID", std::string(R"({"agent_id":"a","auth_token":"secret"})"), "", false},
      {"silent", std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopThread loop;
    DevEdge::Config cfg;
    cfg.token = "secret";
    cfg.registration_timeout = 300ms;
    auto edge = DevEdge::New(loop.io().get_executor(), cfg);
    ASSERT_TRUE(edge) << edge.error().Text();
    DevEdge& e = **edge;
    loop.Call([&] {
      e.Start();
      return 0;
    });
    std::string answer;
    const AgentView view = loop.Run(RunAgent(e.Core().Port(), c.announcement, [&]() -> asio::awaitable<void> {
      answer = co_await Get(PortOf(e.Endpoints().at(0).Endpoint));
    }));
    loop.Run(e.Stop());
    loop.Call([&] {
      edge->reset();
      return 0;
    });
    EXPECT_TRUE(view.connection_ended);
    const auto verdict = nlohmann::json::parse(view.verdict, nullptr, false);
    EXPECT_EQ(c.verdict_status.empty() ? view.verdict : verdict.value("status", ""), c.verdict_status);
    EXPECT_EQ(view.served_http, c.public_request_served);
    if (c.public_request_served) {
      EXPECT_EQ(verdict["services"][0]["name"], "api");
      EXPECT_NE(answer.find("hi from api"), std::string::npos) << answer;
    }
    if (c.verdict_status == "rejected") {
      EXPECT_EQ(verdict["error"], "invalid token");
    }
  }
}

}  // namespace
}  // namespace tovik::devedge
