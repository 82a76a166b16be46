// The agent binary through the dev edge binary, with real clients: curl
// over HTTP/1.1 on the edge's public HTTP port, a 100 MiB exchange on its
// public TCP port, the dev edge restarted under a running agent, and the
// whole agent's token-source choice, control-plane choice and stop order.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "net/h2/test_support.hpp"
#include "tests/e2e/agent_files.hpp"
#include "tests/support/http_origin.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using net::h2::testing::Eventually;
using net::h2::testing::LoopThread;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string DevEdgePath() { return test::BuildPath("tools/devedge/tovik-devedge"); }

nlohmann::json ReadState(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
}

// The port of an endpoint "scheme://host:port".
std::uint16_t PortOf(const std::string& endpoint) {
  return static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

// One dev edge process with its state file.
class DevEdgeProcess {
 public:
  DevEdgeProcess(test::TempDir& dir, const std::string& listen, const std::vector<std::string>& services,
                 int metadata_port = 0)
      : state_file_(dir.Path() + "/state.json") {
    std::remove(state_file_.c_str());
    std::vector<std::string> argv = {DevEdgePath(), "-listen", listen, "-cert-out", dir.Path() + "/edge.crt",
                                     "-state-file", state_file_, "-log-format", "json", "-metadata-port", std::to_string(metadata_port)};
    for (const auto& s : services) {
      argv.push_back("-service");
      argv.push_back(s);
    }
    process_ = std::make_unique<test::Subprocess>(argv);
  }
  // Waits until the state file tells the listen address.
  std::string Listen() {
    std::string addr;
    EXPECT_TRUE(Eventually([&] {
      const auto j = ReadState(state_file_);
      if (j.is_object()) {
        addr = j.value("listen", "");
        metadata_url_ = j.value("metadata_url", "");
      }
      return !addr.empty();
    })) << process_->Stderr();
    return addr;
  }
  // The fake metadata token endpoint (after Listen).
  const std::string& MetadataURL() const { return metadata_url_; }
  // Waits until `n` agent connections are registered; the endpoints then.
  std::map<std::string, std::string> WaitAgents(std::size_t n) {
    std::map<std::string, std::string> endpoints;
    EXPECT_TRUE(Eventually([&] {
      const auto j = ReadState(state_file_);
      if (!j.is_object() || j["agents"].size() < n) return false;
      for (const auto& e : j["endpoints"]) endpoints[e["name"]] = e["endpoint"];
      return true;
    })) << process_->Stderr();
    return endpoints;
  }
  test::Subprocess& Process() { return *process_; }

 private:
  std::string state_file_;
  std::string metadata_url_;
  std::unique_ptr<test::Subprocess> process_;
};

std::string AgentServices(const std::string& web_target, const std::string& echo_target) {
  return "  - name: web\n    target: " + web_target + "\n    type: http\n    protocol: h1\n" +
         "  - name: echo\n    target: " + echo_target + "\n    type: tcp\n";
}

// Sends `size` bytes of a pattern and half-closes while reading the echo to
// the end; returns the checksums of what went and what came back.
asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> EchoExchange(std::uint16_t port, std::size_t size,
                                                                     std::size_t* received) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
  if (ec) co_return std::pair<std::uint64_t, std::uint64_t>{0, 1};
  const std::string block = test::Payload(1 << 20, 7);
  std::uint64_t sent_sum = test::kChecksumStart;
  for (std::size_t sent = 0; sent < size; sent += block.size()) sent_sum = test::Checksum(block, sent_sum);
  auto send = [&]() -> asio::awaitable<void> {
    for (std::size_t sent = 0; sent < size; sent += block.size()) {
      auto [wec, n] = co_await asio::async_write(s, asio::buffer(block), kTuple);
      if (wec) co_return;
    }
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
  };
  auto receive = [&]() -> asio::awaitable<std::uint64_t> {
    std::uint64_t sum = test::kChecksumStart;
    std::vector<char> buf(256 * 1024);
    for (;;) {
      auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      sum = test::Checksum(std::string_view(buf.data(), n), sum);
      *received += n;
      if (rec) co_return sum;
    }
  };
  const std::uint64_t got_sum = co_await (send() && receive());
  co_return std::pair{sent_sum, got_sum};
}

// The local web service: it answers with what it got and keeps its
// connections, so the agent holds an idle local connection at SIGTERM.
asio::awaitable<bool> Reply(const test::OriginRequest& req, test::OriginConn& c) {
  co_return co_await c.Write(test::Answer(200, "",
                                          req.method + " " + req.target + " " + std::to_string(req.body_size)));
}

class DevEdgeE2E : public ::testing::Test {
 protected:
  std::unique_ptr<test::Subprocess> StartAgent(const std::string& edge_addr, const std::string& metadata_url,
                                               int connections) {
    return StartAgentWith(e2e::EdgeConfig(edge_addr, AgentServices(origin_.Target(), echo_.Target()), connections,
                                          "info", metadata_url));
  }
  std::unique_ptr<test::Subprocess> StartAgentWith(const std::string& config) {
    return std::make_unique<test::Subprocess>(
        std::vector<std::string>{e2e::AgentPath(), "-config", dir_.Write("agent.yaml", config)},
        test::SubprocessOptions{.env = {{"SSL_CERT_FILE", dir_.Path() + "/edge.crt"}}});
  }

  std::string Curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "30"};
    argv.insert(argv.end(), args.begin(), args.end());
    test::Subprocess curl(argv);
    EXPECT_EQ(curl.Wait(60s), 0) << curl.Stderr();
    return curl.Stdout();
  }

  LoopThread loop_;
  test::TempDir dir_;
  test::HTTPOrigin origin_{loop_.io(), Reply, /*keep_bodies=*/false};
  test::EchoServer echo_{loop_.io()};
};

TEST_F(DevEdgeE2E, CurlAndTCPThroughTheTunnel) {
  DevEdgeProcess edge(dir_, "127.0.0.1:0", {"web=http", "echo=tcp"});
  const std::string listen = edge.Listen();
  auto agent = StartAgent(listen, edge.MetadataURL(), 2);
  const auto endpoints = edge.WaitAgents(2);
  ASSERT_EQ(endpoints.size(), 2u);
  const std::string web = endpoints.at("web");

  // A page, then an 8 MiB upload on a kept-alive connection of curl's.
  const std::string upload = dir_.Write("upload.bin", test::Payload(8 << 20, 3));
  const std::string out = Curl({web + "/page?q=1", "--next", "--data-binary", "@" + upload, web + "/up"});
  EXPECT_EQ(out, "GET /page?q=1 0POST /up 8388608");
  const auto requests = origin_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body_sum, test::Checksum(test::Payload(8 << 20, 3)));
  EXPECT_EQ(requests[0].header.Get("X-Forwarded-Host"), web.substr(std::string("http://").size()));
  EXPECT_EQ(requests[0].header.Get("Zq-S"), "");  // the edge's own headers stay between edge and agent

  // 100 MiB each way through the raw TCP port, checked end to end.
  std::size_t received = 0;
  constexpr std::size_t kSize = 100u << 20;
  const auto [sent_sum, got_sum] = loop_.Run(EchoExchange(PortOf(endpoints.at("echo")), kSize, &received), 300s);
  EXPECT_EQ(received, kSize);
  EXPECT_EQ(got_sum, sent_sum);

  // Both connections registered over the RPC control session.
  EXPECT_NE(agent->Stderr().find(R"("message":"registration accepted by edge")"), std::string::npos) << agent->Stderr();
  EXPECT_NE(agent->Stderr().find(R"("edge_instance":"devedge")"), std::string::npos);

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(30s), 0) << agent->Stderr();
  edge.Process().Signal(SIGINT);
  EXPECT_EQ(edge.Process().Wait(30s), 0) << edge.Process().Stderr();
  const std::string& log = edge.Process().Stderr();
  for (const char* record : {"agent connected", "agent registered", "service endpoint", "agent unregistered",
                             "agent connection ended", "dev edge stopped"}) {
    EXPECT_NE(log.find(record), std::string::npos) << record << "\n" << log;
  }
}

TEST_F(DevEdgeE2E, AgentReconnectsToARestartedEdge) {
  // The same agent and metadata ports for both runs; the second hands out
  // another token, which the agent fetches once the first is refused.
  const std::string listen = "127.0.0.1:" + std::to_string(test::FreePort());
  const int metadata_port = test::FreePort();
  auto first = std::make_unique<DevEdgeProcess>(dir_, listen, std::vector<std::string>{"web=http"}, metadata_port);
  const std::string addr = first->Listen();
  auto agent = StartAgent(addr, first->MetadataURL(), 1);
  first->WaitAgents(1);
  first->Process().Signal(SIGTERM);
  ASSERT_EQ(first->Process().Wait(30s), 0);
  first.reset();

  DevEdgeProcess second(dir_, listen, {"web=http"}, metadata_port);
  second.Listen();
  const auto endpoints = second.WaitAgents(1);
  EXPECT_EQ(Curl({endpoints.at("web") + "/again"}), "GET /again 0");
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(30s), 0) << agent->Stderr();
}

TEST_F(DevEdgeE2E, PublicPortWithoutAgentAnswers502) {
  DevEdgeProcess edge(dir_, "127.0.0.1:0", {"web=http:0"});
  edge.Listen();
  const auto j = ReadState(dir_.Path() + "/state.json");
  ASSERT_EQ(j["endpoints"].size(), 1u);
  test::Subprocess curl({"/usr/bin/curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", j["endpoints"][0]["endpoint"].get<std::string>()});
  EXPECT_EQ(curl.Wait(30s), 0);
  EXPECT_EQ(curl.Stdout(), "502");
}

// The first line of `log` holding every one of `parts`, as its offset; npos
// when there is none.
std::size_t RecordAt(const std::string& log, std::initializer_list<std::string_view> parts) {
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + start, end - start);
    bool all = true;
    for (auto p : parts) all = all && line.find(p) != std::string_view::npos;
    if (all) return start;
    start = end + 1;
  }
  return std::string::npos;
}

TEST_F(DevEdgeE2E, MetadataWinsOverAServiceAccountAndSigtermStopsEverythingInOrder) {
  DevEdgeProcess edge(dir_, "127.0.0.1:0", {"web=http", "echo=tcp"});
  const std::string listen = edge.Listen();
  std::string config = e2e::EdgeConfig(listen, AgentServices(origin_.Target(), echo_.Target()), 1, "debug",
                                       edge.MetadataURL());
  // A service account as well, whose key does not even exist: the metadata
  // service is the one source used, or the agent would not start.
  config.insert(config.find("services:\n"), "  service_account:\n    service_account_id: sa-id\n"
                                             "    public_key_id: key-id\n    private_key_path: " +
                                                 dir_.Path() + "/missing.pem\n");
  auto agent = StartAgentWith(config);
  const auto endpoints = edge.WaitAgents(1);
  ASSERT_EQ(Curl({endpoints.at("web") + "/before"}), "GET /before 0");

  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(30s), 0) << agent->Stderr();
  const std::string& log = agent->Stderr();
  const std::string warn = R"("message":"both metadata and service_account configured; using metadata")";
  EXPECT_NE(log.find(warn), std::string::npos) << log;
  EXPECT_EQ(log.find(warn), log.rfind(warn));
  EXPECT_NE(RecordAt(log, {R"("level":"WARN")", warn}), std::string::npos);

  // Applications stop in their start order (observability, then the agent,
  // whose stop sends Unregister and GOAWAY and waits for its connections),
  // then the components close newest first: token provider, then dialer.
  const std::size_t http_stopped = RecordAt(log, {R"("message":"http server stopped")"});
  const std::size_t client_stopping = RecordAt(log, {R"("message":"shutting down client")"});
  const std::size_t unregister = RecordAt(log, {R"("method":"/TunnelService/Unregister")"});
  const std::size_t goaway = RecordAt(log, {R"("message":"sent GOAWAY on edge connections")", R"("count":1)"});
  const std::size_t client_stopped = RecordAt(log, {R"("message":"client shutdown complete")"});
  const std::size_t tokens_closed =
      RecordAt(log, {R"("message":"component closed")", R"("type":"tovik::auth::TokenProvider","ok":true)"});
  const std::size_t dialer_closed =
      RecordAt(log, {R"("message":"component closed")", R"("type":"tovik::tunnel::agent::dialer::Dialer","ok":true)"});
  for (std::size_t at : {http_stopped, client_stopping, unregister, goaway, client_stopped, tokens_closed, dialer_closed}) {
    ASSERT_NE(at, std::string::npos) << log;
  }
  EXPECT_LT(http_stopped, client_stopping);
  EXPECT_LT(client_stopping, unregister);
  EXPECT_LT(client_stopping, goaway);
  EXPECT_LT(unregister, client_stopped);
  EXPECT_LT(goaway, client_stopped);
  EXPECT_LT(client_stopped, tokens_closed);
  EXPECT_LT(tokens_closed, dialer_closed);
}

TEST_F(DevEdgeE2E, LegacyControlPlaneOffersOnlyH2AndRegistersOnCtrl) {
  DevEdgeProcess edge(dir_, "127.0.0.1:0", {"web=http"});
  const std::string listen = edge.Listen();
  auto agent = StartAgentWith(e2e::EdgeConfig(listen, AgentServices(origin_.Target(), echo_.Target()), 1, "debug",
                                              edge.MetadataURL()) +
                              "legacy_control_plane: true\n");
  const auto endpoints = edge.WaitAgents(1);
  EXPECT_EQ(Curl({endpoints.at("web") + "/legacy"}), "GET /legacy 0");
  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(30s), 0) << agent->Stderr();
  // The dev edge prefers "tovik2": it chose "h2" because that was all offered.
  const std::string& log = agent->Stderr();
  EXPECT_NE(RecordAt(log, {R"("message":"TLS connected")", R"("alpn":"h2")"}), std::string::npos) << log;
  EXPECT_NE(RecordAt(log, {R"("message":"registration accepted by edge")"}), std::string::npos) << log;
  EXPECT_EQ(log.find("/TunnelService/Register"), std::string::npos) << log;
}

}  // namespace
}  // namespace tovik
