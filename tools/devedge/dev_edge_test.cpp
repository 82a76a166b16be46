// The dev edge's control plane against a scripted agent: the agent's own
// connector (TLS 1.3) serving HTTP/2 on a real loopback connection. On "h2"
// its "ctrl" handler sends an announcement and reads the verdict, and its
// "http" handler answers public requests; on "tovik2" its "rpc" handler
// registers over the framed RPC and serves the edge's AgentService calls.

#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <nlohmann/json.hpp>

#include "framework/async/context_await.hpp"
#include "framework/async/runtime.hpp"
#include "net/asio/tuple.hpp"
#include "net/h2/test_support.hpp"
#include "rpc/error.hpp"
#include "tools/devedge/dev_edge.hpp"
#include "tunnel.pb.h"
#include "tunnel/agent/connector/connector.hpp"
#include "tunnel/common/h2conn/accept_conn.hpp"
#include "tunnel/common/tunnelrpc/tunnelrpc.hpp"

namespace tovik::devedge {
namespace {

using namespace std::chrono_literals;
namespace h2 = net::h2;
namespace connector = tunnel::agent::connector;
namespace tunnelrpc = tunnel::common::tunnelrpc;
using h2::testing::LoopThread;
using tcp = asio::ip::tcp;
using tovik::net::kTuple;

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


// A dev edge on `loop`, started; null (with a test failure) when it cannot be made.
std::unique_ptr<DevEdge> StartEdge(LoopThread& loop, DevEdge::Config cfg) {
  auto edge = DevEdge::New(loop.io().get_executor(), std::move(cfg));
  if (!edge) {
    ADD_FAILURE() << edge.error().Text();
    return nullptr;
  }
  loop.Call([&] {
    (*edge)->Start();
    return 0;
  });
  return std::move(*edge);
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
    auto edge = StartEdge(loop, cfg);
    ASSERT_TRUE(edge);
    DevEdge& e = *edge;
    std::string answer;
    const AgentView view = loop.Run(RunAgent(e.Core().Port(), c.announcement, [&]() -> asio::awaitable<void> {
      answer = co_await Get(PortOf(e.Endpoints().at(0).Endpoint));
    }));
    loop.Run(e.Stop());
    loop.Call([&] {
      edge.reset();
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

// What the scripted agent's GetToken does: answers `token`, or fails with
// code 8 and `error`, or never answers.
struct TokenScript {
  std::string token;
  std::string error;
  bool silent = false;
};

class ScriptedAgentService final : public tunnelrpc::AgentService {
 public:
  explicit ScriptedAgentService(TokenScript script) : script_(std::move(script)) {}
  asio::awaitable<Err> GetToken(const framework::context::Context& ctx, const GetTokenRequest&,
                                GetTokenResponse& resp) override {
    if (script_.silent) co_await framework::async::Done(ctx);
    if (!script_.error.empty()) co_return rpc::NewError(rpc::Code::kUnavailable, script_.error);
    resp.set_auth_token(script_.token);
    co_return Err{};
  }

 private:
  TokenScript script_;
};

// One "tovik2" agent connection that registers with the token "secret" and
// serves `service`; once registered, `while_registered` runs and the
// connection ends after it.
asio::awaitable<void> RunRPCAgent(std::uint16_t edge_port, tunnelrpc::AgentService& service,
                                  std::function<asio::awaitable<void>()> while_registered) {
  connector::Config config;
  config.ServerAddr = "127.0.0.1:" + std::to_string(edge_port);
  config.InsecureSkipVerify = true;
  config.NextProtos = {"tovik2"};
  auto conn = co_await connector::New(config)->Connect({}, co_await asio::this_coro::executor);
  if (!conn) throw std::runtime_error("connect: " + conn.error().Text());
  auto handler = [&](h2::ResponseWriter& w, h2::Request& r) -> asio::awaitable<Err> {
    auto accepted = tunnel::common::h2conn::Accept(w, r);
    if (!accepted) co_return accepted.error();
    rpc::Router router;
    tunnelrpc::RegisterAgentService(router, service);
    rpc::Peer peer(**accepted, rpc::Proto(), &router, co_await asio::this_coro::executor);
    RegisterRequest req;
    req.set_tunnel_id("t1");
    req.set_auth_token("secret");
    RegisterResponse resp;
    if (!co_await tunnelrpc::TunnelClient(peer).Register({}, req, resp)) co_await while_registered();
    (void)co_await peer.Close();
    (*conn)->Close();
    co_return nullptr;
  };
  co_await (*conn)->Serve({}, handler);
}

TEST(DevEdgeAgentCallsTest, GetTokenOutcomes) {
  struct Case {
    const char* name;
    std::optional<std::string> edge_token;
    TokenScript script;
    nlohmann::json want;  // fields of the one call
  };
  const Case cases[] = {
      {"same token", "secret", {"secret", "", false}, {{"code", 0}, {"token_matches", true}}},
      {"another token", "secret", {"rotated", "", false}, {{"code", 0}, {"token_matches", false}}},
      {"any token accepted", std::nullopt, {"secret", "", false}, {{"code", 0}, {"token_matches", nullptr}}},
      {"token source down", "secret", {"", "metadata service unreachable", false},
       {{"code", 8}, {"message", "metadata service unreachable"}}},
      {"agent silent", "secret", {"", "", true}, {{"code", 12}, {"message", "context deadline exceeded"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopThread loop;
    DevEdge::Config cfg;
    cfg.token = c.edge_token;
    cfg.agent_call_timeout = 200ms;
    auto edge = StartEdge(loop, cfg);
    ASSERT_TRUE(edge);
    DevEdge& e = *edge;
    ScriptedAgentService service(c.script);
    std::string answer;
    loop.Run(RunRPCAgent(e.Core().Port(), service, [&]() -> asio::awaitable<void> {
      answer = co_await e.CallAgents(tunnelrpc::kGetTokenMethod);
    }));
    // The session goes with its connection, well before the registration
    // timeout (10 s), also when Register came in before the session waited
    // for it.
    EXPECT_TRUE(h2::testing::Eventually(
        [&] { return loop.Run(e.CallAgents(tunnelrpc::kGetTokenMethod)) == "{\"calls\":[]}\n"; }, 5000ms));
    loop.Run(e.Stop());
    loop.Call([&] {
      edge.reset();
      return 0;
    });
    const auto got = nlohmann::json::parse(answer, nullptr, false);
    ASSERT_EQ(got["calls"].size(), 1u) << answer;
    const auto& call = got["calls"][0];
    for (const auto& [key, value] : c.want.items()) EXPECT_EQ(call[key], value) << key << " in " << answer;
    EXPECT_EQ(call.contains("token_sha256_prefix"), c.want["code"] == 0) << answer;
    if (!c.script.token.empty()) {
      EXPECT_EQ(answer.find(c.script.token), std::string::npos);
      EXPECT_EQ(call.value("token_sha256_prefix", "").size(), 12u);
    }
  }
}

}  // namespace
}  // namespace tovik::devedge
