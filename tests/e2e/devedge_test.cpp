// The agent binary through the dev edge binary, with real clients: curl
// over HTTP/1.1 and h2c on the edge's public HTTP port, our engine's client
// with many streams at once, h2load bursts, a python3-websockets echo, a
// 100 MiB exchange on its public TCP port, the agent's SIGTERM during
// traffic, the dev edge restarted under a running agent, the dev edge's
// admin calls to the agent, and the whole agent's token-source choice,
// control-plane choice and stop order.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <nlohmann/json.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "framework/async/context_await.hpp"
#include "framework/async/runtime.hpp"
#include "net/asio/tuple.hpp"
#include "net/h2/test_support.hpp"
#include "tests/e2e/websocket_peers.hpp"
#include "tests/support/agent_files.hpp"
#include "tests/support/http_origin.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
namespace h2 = net::h2;
using tcp = asio::ip::tcp;
using h2::testing::Eventually;
using h2::testing::LoopThread;

using tovik::net::kTuple;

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
                                     "-state-file", state_file_, "-log-format", "json", "-metadata-port", std::to_string(metadata_port),
                                     "-admin-port", "0"};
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
        admin_url_ = j.value("admin_url", "");
      }
      return !addr.empty();
    })) << process_->Stderr();
    return addr;
  }
  // The fake metadata token endpoint (after Listen).
  const std::string& MetadataURL() const { return metadata_url_; }
  // The admin endpoint (after Listen).
  const std::string& AdminURL() const { return admin_url_; }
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
  std::string admin_url_;
  std::unique_ptr<test::Subprocess> process_;
};

// The agent's services: "web" (HTTP/1.1), "echo" (TCP), "api" (HTTP/2)
// and more lines as given.
std::string AgentServices(const std::string& web_target, const std::string& echo_target, std::uint16_t api_port,
                          const std::string& more = "") {
  return "  - name: web\n    target: " + web_target + "\n    type: http\n    protocol: h1\n" +
         "  - name: echo\n    target: " + echo_target + "\n    type: tcp\n" +
         "  - name: api\n    target: 127.0.0.1:" + std::to_string(api_port) + "\n    type: http\n" + more;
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
asio::awaitable<bool> EchoRequestLine(const test::OriginRequest& req, test::OriginConn& c) {
  co_return co_await c.Write(test::Answer(200, "",
                                          req.method + " " + req.target + " " + std::to_string(req.body_size)));
}

// One exchange on `conn`, its answer put in `out`.
asio::awaitable<void> FetchInto(h2::ClientConn& conn, std::string path, std::string body, h2::testing::Response& out) {
  out = co_await h2::testing::Fetch(conn, h2::testing::Post(std::move(path)), std::move(body));
}

// What the HTTP/2 service says to a request without a body.
constexpr std::string_view kHello = "hello over h2\n";
// Requests to "/together" are answered once this many are in at once.
constexpr int kTogether = 20;

class DevEdgeE2E : public ::testing::Test {
 protected:
  std::unique_ptr<test::Subprocess> StartAgent(const std::string& edge_addr, const std::string& metadata_url,
                                               int connections, const std::string& more_services = "",
                                               const std::string& web_target = "") {
    return StartAgentWith(
        test::EdgeConfig(edge_addr, Services(more_services, web_target), connections, "info", metadata_url));
  }
  std::unique_ptr<test::Subprocess> StartAgentWith(const std::string& config) {
    return std::make_unique<test::Subprocess>(
        std::vector<std::string>{test::AgentPath(), "-config", dir_.Write("agent.yaml", config)},
        test::SubprocessOptions{.env = {{"SSL_CERT_FILE", dir_.Path() + "/edge.crt"}}});
  }
  // The services every test's agent carries (web, echo, api), and `more`.
  std::string Services(const std::string& more = "", const std::string& web_target = "") {
    return AgentServices(web_target.empty() ? origin_.Target() : web_target, echo_.Target(), api_.Port(), more);
  }

  std::string Curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "30"};
    argv.insert(argv.end(), args.begin(), args.end());
    test::Subprocess curl(argv);
    EXPECT_EQ(curl.Wait(60s), 0) << curl.Stderr();
    return curl.Stdout();
  }

  // The HTTP/2 service: echoes the request body (a body-less request gets
  // kHello) with a trailer of its checksum.
  asio::awaitable<Err> ServeAPI(h2::ResponseWriter& w, h2::Request& r) {
    auto body = co_await h2::testing::ReadAll(r);
    if (!body) co_return body.error();
    if (r.Path() == "/together" && ++together_ < kTogether) co_await all_in_.Wait();
    if (r.Path() == "/together" && together_ == kTogether) all_in_.Open();
    if (r.Path() == "/hold") {
      // Held until the request ends from the other side.
      ++held_;
      co_await framework::async::Done(r.Context());
      ++released_;
      co_return Err{};
    }
    if (body->empty()) *body = kHello;
    w.Header().Set("X-Proto", "h2");
    if (Err err = co_await w.Write(asio::buffer(*body))) co_return err;
    w.Trailer().Set("X-Sum", std::to_string(test::Checksum(*body)));
    co_return Err{};
  }

  LoopThread loop_;
  test::TempDir dir_;
  test::HTTPOrigin origin_{loop_.io(), EchoRequestLine, /*keep_bodies=*/false};
  test::EchoServer echo_{loop_.io()};
  int together_ = 0;  // on the loop
  std::atomic<int> held_{0};
  std::atomic<int> released_{0};
  h2::testing::Gate all_in_{loop_.io()};
  h2::testing::LoopbackServer api_{loop_, [this](h2::ResponseWriter& w, h2::Request& r) { return ServeAPI(w, r); }};
};

TEST_F(DevEdgeE2E, CurlAndTCPThroughTheTunnel) {
  DevEdgeProcess edge(dir_, "127.0.0.1:0", {"web=http", "echo=tcp"});
  const std::string listen = edge.Listen();
  auto agent = StartAgent(listen, edge.MetadataURL(), 2);
  const auto endpoints = edge.WaitAgents(2);
  ASSERT_EQ(endpoints.size(), 3u);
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
  const std::string web = j["endpoints"][0]["endpoint"].get<std::string>();
  for (const char* version : {"--http1.1", "--http2-prior-knowledge"}) {
    test::Subprocess curl({"/usr/bin/curl", "-sS", version, "-o", "/dev/null", "-w", "%{http_code}", web});
    EXPECT_EQ(curl.Wait(30s), 0) << version;
    EXPECT_EQ(curl.Stdout(), "502") << version;
  }
  // Bytes that are no HTTP/2 after the connection preface end that
  // connection, and the port goes on serving.
  const std::string answer = loop_.Run([&]() -> asio::awaitable<std::string> {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), PortOf(web)}, kTuple);
    if (ec) co_return "no connection";
    const std::string junk = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\nthis is no frame at all";
    co_await asio::async_write(s, asio::buffer(junk), kTuple);
    std::string got;
    auto [rec, n] = co_await asio::async_read(s, asio::dynamic_buffer(got), kTuple);
    co_return rec == asio::error::eof || rec == asio::error::connection_reset ? "closed" : rec.message();
  }(), 30s);
  EXPECT_EQ(answer, "closed");
  test::Subprocess again({"/usr/bin/curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", web});
  EXPECT_EQ(again.Wait(30s), 0);
  EXPECT_EQ(again.Stdout(), "502");
}

// An answer whose body is not there yet shows its head to an HTTP/1.1
// client of the public port at once; the body follows when the service
// sends it.
TEST_F(DevEdgeE2E, AnswerHeadReachesTheClientBeforeALateBody) {
  h2::testing::Gate body_sent(loop_.io());
  test::HTTPOrigin late(loop_.io(), [&](const test::OriginRequest&, test::OriginConn& c) -> asio::awaitable<bool> {
    if (!co_await c.Write("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n")) co_return false;
    co_await body_sent.Wait();
    co_return co_await c.Write("late body");
  });
  DevEdgeProcess edge(dir_, "127.0.0.1:0", {});
  const std::string listen = edge.Listen();
  auto agent = StartAgent(listen, edge.MetadataURL(), 1, "", late.Target());
  const std::string web = edge.WaitAgents(1).at("web");
  const auto [head, rest] = loop_.Run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), PortOf(web)}, kTuple);
    if (ec) co_return std::pair{std::string("no connection"), std::string()};
    const std::string request = "GET /slow HTTP/1.1\r\nHost: web\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(request), kTuple);
    std::string got;
    auto [hec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(got), "\r\n\r\n", kTuple);
    if (hec) co_return std::pair{"reading the head: " + hec.message(), std::string()};
    std::string head = got.substr(0, n);
    got.erase(0, n);
    body_sent.Open();  // only now does the service send its body
    auto [bec, m] = co_await asio::async_read_until(s, asio::dynamic_buffer(got), "late body", kTuple);
    if (bec) co_return std::pair{head, "reading the body: " + bec.message()};
    co_return std::pair{head, got};
  }(), 30s);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("Content-Length: 9"), std::string::npos) << head;
  EXPECT_EQ(rest, "late body");
}

// An HTTP/1.1 client that leaves while the service still thinks: the edge
// resets the stream, and the agent closes its connection to the service.
TEST_F(DevEdgeE2E, AClientThatLeavesEndsTheExchangeWithTheService) {
  test::HTTPOrigin silent(loop_.io(), [](const test::OriginRequest&, test::OriginConn& c) -> asio::awaitable<bool> {
    char byte;
    co_await c.Socket().async_read_some(asio::buffer(&byte, 1), kTuple);  // until the agent closes
    co_return false;
  });
  DevEdgeProcess edge(dir_, "127.0.0.1:0", {});
  auto agent = StartAgent(edge.Listen(), edge.MetadataURL(), 1, "", silent.Target());
  const std::string web = edge.WaitAgents(1).at("web");
  tcp::socket client(loop_.io());
  const std::string sent = loop_.Run([&]() -> asio::awaitable<std::string> {
    auto [ec] = co_await client.async_connect({asio::ip::make_address("127.0.0.1"), PortOf(web)}, kTuple);
    if (ec) co_return "no connection: " + ec.message();
    const std::string request = "GET /hang HTTP/1.1\r\nHost: web\r\n\r\n";
    auto [wec, n] = co_await asio::async_write(client, asio::buffer(request), kTuple);
    co_return wec ? wec.message() : "";
  }(), 30s);
  ASSERT_EQ(sent, "");
  ASSERT_TRUE(Eventually([&] { return silent.Requests().size() == 1; }));
  EXPECT_EQ(silent.Closed(), 0);
  loop_.Call([&] {
    client.close();
    return 0;
  });
  EXPECT_TRUE(Eventually([&] { return silent.Closed() == 1; }, 10s));
}

TEST_F(DevEdgeE2E, H2cClientsThroughTheTunnel) {
  DevEdgeProcess edge(dir_, "127.0.0.1:0", {});
  const std::string listen = edge.Listen();
  auto agent = StartAgent(listen, edge.MetadataURL(), 1);
  const std::string api = edge.WaitAgents(1).at("api");

  // curl with prior knowledge on the port HTTP/1.1 clients use: a 1 MiB
  // body there and back, the service's trailer passed on.
  const std::string payload = test::Payload(1 << 20, 5);
  const std::string upload = dir_.Write("upload.bin", payload);
  const std::string dumped = dir_.Path() + "/headers.txt";
  const std::string out = Curl({"--http2-prior-knowledge", "-D", dumped, "--data-binary", "@" + upload, api + "/echo"});
  EXPECT_EQ(out.size(), payload.size());
  EXPECT_EQ(test::Checksum(out), test::Checksum(payload));
  std::ifstream in(dumped);
  std::stringstream head;
  head << in.rdbuf();
  EXPECT_TRUE(head.str().starts_with("HTTP/2 200")) << head.str();
  EXPECT_NE(head.str().find("x-proto: h2"), std::string::npos) << head.str();
  EXPECT_NE(head.str().find("x-sum: " + std::to_string(test::Checksum(payload))), std::string::npos) << head.str();
  EXPECT_EQ(head.str().find("zq-"), std::string::npos) << head.str();

  // kTogether streams on one client connection, all in flight at once (the
  // service answers none before the last came in), each with its own body
  // and trailer; then a stream the client resets ends the service's
  // request, and the connection goes on serving.
  auto client = h2::testing::Dial(loop_, PortOf(api));
  std::vector<h2::testing::Response> answers(kTogether);
  loop_.Run([&]() -> asio::awaitable<void> {
    framework::async::LocalTaskGroup streams;
    for (int i = 0; i < kTogether; ++i) {
      streams.Spawn(co_await asio::this_coro::executor,
                    FetchInto(*client.conn, "/together", test::Payload(1000 + i, i), answers[i]));
    }
    co_await streams.Wait();
  }(), 60s);
  for (int i = 0; i < kTogether; ++i) {
    ASSERT_FALSE(answers[i].err) << answers[i].err.Text();
    EXPECT_EQ(answers[i].status, 200);
    EXPECT_EQ(answers[i].body, test::Payload(1000 + i, i)) << i;
    EXPECT_EQ(answers[i].trailer.Get("X-Sum"), std::to_string(test::Checksum(test::Payload(1000 + i, i))));
  }
  std::optional<h2::ClientStream> held;
  loop_.Call([&] {
    auto opened = client.conn->OpenStream(h2::testing::Get("/hold"), /*end_stream=*/true);
    if (opened) held.emplace(std::move(*opened));
  });
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(Eventually([&] { return held_ == 1; })) << agent->Stderr();
  loop_.Call([&] { held.reset(); });  // RST_STREAM(CANCEL)
  EXPECT_TRUE(Eventually([&] { return released_ == 1; })) << agent->Stderr();
  const auto hello = loop_.Run(h2::testing::Fetch(*client.conn, h2::testing::Get("/")), 30s);
  EXPECT_EQ(hello.body, kHello);
  loop_.Call([&] { client.conn->Close(); });
  client.run.wait();

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(30s), 0) << agent->Stderr();
}

TEST_F(DevEdgeE2E, H2loadBurstIsAnsweredInFull) {
  DevEdgeProcess edge(dir_, "127.0.0.1:0", {});
  auto agent = StartAgent(edge.Listen(), edge.MetadataURL(), 2);
  const std::string api = edge.WaitAgents(2).at("api");
  constexpr int kRequests = 10000;
  test::Subprocess h2load({"/usr/bin/h2load", "-n", std::to_string(kRequests), "-c", "4", "-m", "50", api + "/"});
  ASSERT_EQ(h2load.Wait(300s), 0) << h2load.Stderr();
  const std::string& report = h2load.Stdout();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(report, m, std::regex(R"(requests: (\d+) total, \d+ started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored)")))
      << report;
  EXPECT_EQ(m[1], std::to_string(kRequests));
  EXPECT_EQ(m[3], std::to_string(kRequests)) << report;
  EXPECT_EQ(m[4], "0") << report;
  EXPECT_EQ(m[5], "0") << report;
  EXPECT_NE(report.find("status codes: " + std::to_string(kRequests) + " 2xx"), std::string::npos) << report;
  // Every answer carried the whole body: the data bytes add up.
  ASSERT_TRUE(std::regex_search(report, m, std::regex(R"(\((\d+)\) data)"))) << report;
  EXPECT_EQ(m[1], std::to_string(kRequests * kHello.size())) << report;

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(30s), 0) << agent->Stderr();
}

TEST_F(DevEdgeE2E, WebSocketClientOnThePublicHTTPPort) {
  test::Subprocess server({"/usr/bin/python3", "-c", e2e::kWebSocketServer});
  ASSERT_TRUE(server.WaitForStderr("\n", 30s)) << server.Stderr();
  const std::string chat = "  - name: chat\n    target: 127.0.0.1:" + e2e::WebSocketServerPort(server.Stderr()) +
                           "\n    type: http\n    protocol: h1\n";
  DevEdgeProcess edge(dir_, "127.0.0.1:0", {});
  auto agent = StartAgent(edge.Listen(), edge.MetadataURL(), 1, chat);
  const auto endpoints = edge.WaitAgents(1);
  // Subprotocol, text and 1 MiB binary echoes, the close code, and a
  // refused upgrade's status.
  test::Subprocess client(
      {"/usr/bin/python3", "-c", e2e::kWebSocketClient, std::to_string(PortOf(endpoints.at("chat")))});
  ASSERT_EQ(client.Wait(120s), 0) << client.Stderr() << agent->Stderr();
  EXPECT_EQ(client.Stdout(), "chat hello True 1000 426\n") << client.Stderr();
  // The same port still serves plain HTTP/1.1.
  EXPECT_EQ(Curl({endpoints.at("web") + "/after"}), "GET /after 0");

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(30s), 0) << agent->Stderr();
  EXPECT_EQ(agent->Stderr().find("client->origin error"), std::string::npos) << agent->Stderr();
  EXPECT_EQ(agent->Stderr().find("origin->client error"), std::string::npos) << agent->Stderr();
}

TEST_F(DevEdgeE2E, SigtermLetsAnAnswerInFlightFinish) {
  // The local service sends half an answer, then the rest once the test
  // saw the agent begin its shutdown.
  const std::string body = test::Payload(256 << 10, 9);
  h2::testing::Gate resume(loop_.io());
  test::HTTPOrigin slow(loop_.io(), [&](const test::OriginRequest&, test::OriginConn& c) -> asio::awaitable<bool> {
    const std::string answer = test::Answer(200, "", body);
    const std::size_t half = answer.size() / 2;
    if (!co_await c.Write(std::string_view(answer).substr(0, half))) co_return false;
    co_await resume.Wait();
    co_return co_await c.Write(std::string_view(answer).substr(half));
  });
  // A failed check must not leave the answer waiting on the gate.
  struct OpenAtEnd {
    h2::testing::Gate& gate;
    ~OpenAtEnd() { gate.Open(); }
  } open_at_end{resume};
  DevEdgeProcess edge(dir_, "127.0.0.1:0", {});
  auto agent = StartAgent(edge.Listen(), edge.MetadataURL(), 1, "", slow.Target());
  const std::string web = edge.WaitAgents(1).at("web");
  test::Subprocess curl({"/usr/bin/curl", "-sS", "--max-time", "60", web + "/slow"});
  ASSERT_TRUE(Eventually([&] { return slow.Requests().size() == 1; })) << agent->Stderr();

  agent->Signal(SIGTERM);
  ASSERT_TRUE(agent->WaitForStderr("shutting down client", 30s)) << agent->Stderr();
  resume.Open();
  EXPECT_EQ(curl.Wait(60s), 0) << curl.Stderr();
  EXPECT_EQ(curl.Stdout().size(), body.size());
  EXPECT_TRUE(curl.Stdout() == body);
  EXPECT_EQ(agent->Wait(30s), 0) << agent->Stderr();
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
  std::string config = test::EdgeConfig(listen, Services(), 1, "debug",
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
  auto agent = StartAgentWith(test::EdgeConfig(listen, Services(), 1, "debug",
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

// The first 12 hex digits of the SHA-256 of `text`.
std::string Sha256Prefix(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < 6; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

TEST_F(DevEdgeE2E, AdminCallsTheAgentsGetTokenAndDrain) {
  DevEdgeProcess edge(dir_, "127.0.0.1:0", {"web=http"});
  const std::string listen = edge.Listen();
  const std::string admin = edge.AdminURL();
  ASSERT_NE(admin, "");

  // The endpoint's answers before any agent: status line last.
  struct Case {
    std::vector<std::string> args;
    std::string answer;
  };
  const Case cases[] = {
      {{"-X", "POST", admin + "/agents/gettoken"}, "{\"calls\":[]}\n 200"},
      {{"-X", "POST", admin + "/agents/restart"}, "not found\n 404"},
      {{admin + "/agents/drain"}, "method not allowed\n 405"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-w", " %{http_code}"});
    EXPECT_EQ(Curl(args), c.answer) << c.args.back();
  }

  auto agent = StartAgent(listen, edge.MetadataURL(), 1);
  const auto endpoints = edge.WaitAgents(1);
  const std::string agent_id = ReadState(dir_.Path() + "/state.json")["agents"][0].value("agent_id", "");
  const std::string token =
      nlohmann::json::parse(Curl({"-H", "Metadata: true", edge.MetadataURL()})).value("access_token", "");
  ASSERT_NE(token, "");

  const std::string got_token = Curl({"-X", "POST", admin + "/agents/gettoken"});
  EXPECT_EQ(got_token.find(token), std::string::npos);
  const auto gettoken = nlohmann::json::parse(got_token, nullptr, false);
  ASSERT_TRUE(gettoken.is_object()) << got_token << edge.Process().Stderr();
  ASSERT_EQ(gettoken["calls"].size(), 1u) << got_token;
  const auto& call = gettoken["calls"][0];
  EXPECT_EQ(call["code"], 0) << got_token;
  EXPECT_EQ(call["agent_id"], agent_id);
  EXPECT_EQ(call["token_matches"], true);
  EXPECT_EQ(call["token_sha256_prefix"], Sha256Prefix(token));

  const std::string drained = Curl({"-X", "POST", admin + "/agents/drain"});
  const auto drain = nlohmann::json::parse(drained, nullptr, false);
  ASSERT_TRUE(drain.is_object()) << drained << edge.Process().Stderr();
  ASSERT_EQ(drain["calls"].size(), 1u) << drained;
  EXPECT_EQ(drain["calls"][0]["code"], 10);
  EXPECT_EQ(drain["calls"][0]["message"], "method Drain not implemented");

  // The agent keeps its connection and its registration.
  EXPECT_EQ(Curl({endpoints.at("web") + "/after"}), "GET /after 0");
  EXPECT_EQ(ReadState(dir_.Path() + "/state.json")["agents"].size(), 1u);

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(30s), 0) << agent->Stderr();
  edge.Process().Signal(SIGINT);
  EXPECT_EQ(edge.Process().Wait(30s), 0);
  const std::string& log = edge.Process().Stderr();
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_NE(RecordAt(log, {R"("message":"called agent")", R"("method":"/AgentService/GetToken")",
                           R"("token_sha256_prefix":")" + Sha256Prefix(token) + "\""}),
            std::string::npos)
      << log;
  EXPECT_NE(RecordAt(log, {R"("message":"called agent")", R"("method":"/AgentService/Drain")", R"("code":10)"}),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace tovik
