// HTTP through the real agent binary: the test edge in this process opens
// "http" streams to the agent, which forwards them to a scripted local
// HTTP/1.1 service on loopback, to an HTTP/2 service (the engine's own
// server over plain TCP), and, for WebSocket, from a python3-websockets
// client at the edge's public port to a python3-websockets server.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/h2/test_support.hpp"
#include "tests/e2e/websocket_peers.hpp"
#include "tests/support/agent_files.hpp"
#include "tests/support/http_origin.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_edge.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace h2 = net::h2;
using h2::testing::LoopThread;

// The local service: /big answers 32 MiB, /sum answers the size and
// checksum of the request body, anything else a small page.
asio::awaitable<bool> ServePages(const test::OriginRequest& req, test::OriginConn& c) {
  std::string answer;
  if (req.target == "/big") {
    // The test builds the same payload again from size 32 << 20 (33,554,432 bytes) and seed 5 to
    // check what it got, so both arguments must match the ones used there.
    answer = test::Answer(200, "Content-Type: application/octet-stream\r\n", test::Payload(32 << 20, 5));
  } else if (req.target == "/sum") {
    // For a three-byte body this gives "3 " followed by its checksum. The test builds the same
    // string from what it uploaded, so a lost or changed byte shows up in the comparison.
    answer = test::Answer(200, "", std::to_string(req.body.size()) + " " + std::to_string(test::Checksum(req.body)));
  } else {
    // Sends back the two host headers as the service saw them, so the test can check what the
    // agent put on the local request.
    answer = test::Answer(200, "Content-Type: text/html\r\nX-Seen-Host: " + req.header.Get("Host") +
                                   "\r\nX-Seen-Forwarded: " + req.header.Get("X-Forwarded-Host") + "\r\n",
                          "<html>hello</html>");
  }
  co_return co_await c.Write(answer);
}

// Runs one agent with a single "web" service. A test must wait for the agent's connection before
// it calls Fetch, since the constructor only starts the process.
class HTTPTunnelTest : public ::testing::Test {
 protected:
  HTTPTunnelTest() {
    // The edge and the origin are members, so they are already built when this body runs and can
    // give their addresses. The service entry keeps its two-space indent because it is spliced
    // into a YAML list.
    const std::string config = test::EdgeConfig(edge_.Addr(), "  - name: web\n    target: " + origin_.Target() +
                                                                  "\n    type: http\n");
    // SSL_CERT_FILE makes the agent's TLS library accept the test edge's own certificate.
    agent_ = std::make_unique<test::Subprocess>(
        std::vector<std::string>{test::AgentPath(), "-config", dir_.Write("agent.yaml", config)},
        test::SubprocessOptions{.env = {{"SSL_CERT_FILE", edge_.CertFile()}}});
  }
  // The agent is stopped while the edge, the origin and the config directory still exist, because
  // members are destroyed only after this body has run.
  ~HTTPTunnelTest() override {
    agent_->Signal(SIGTERM);
    agent_->Wait(30s);
  }

  // Sends one request over the agent's first connection and returns the complete response. With no
  // connection yet, at(0) throws.
  h2::testing::Response Fetch(std::string method, std::string path, std::string service, std::string body = {}) {
    auto conn = edge_.Connections().at(0);
    // The lambda captures by reference, and the coroutine keeps using those captures after it
    // suspends. That works because Run hands back the finished response before the closure and the
    // parameters go out of scope.
    return edge_.Run([&]() -> asio::awaitable<h2::testing::Response> {
      // The authority "app.example" is what the page test expects back in both X-Seen-Host and
      // X-Seen-Forwarded.
      h2::RequestHead head{method, "https", "app.example", path, {}};
      head.header.Set("Zq-t", "http");
      head.header.Set("Zq-p", "h1");
      // An empty service name leaves the header out altogether instead of sending it with a blank
      // value.
      if (!service.empty()) head.header.Set("Zq-s", service);
      co_return co_await h2::testing::Fetch(conn->Client(), std::move(head), std::move(body));
    }(), 300s);
  }

  // The declaration order matters: origin_ takes its io context from loop_, and agent_ comes last
  // so that it is destroyed first.
  test::TestEdge edge_;
  LoopThread loop_;
  test::HTTPOrigin origin_{loop_.io(), ServePages};
  test::TempDir dir_;
  std::unique_ptr<test::Subprocess> agent_;
};

TEST_F(HTTPTunnelTest, RequestsReachTheLocalServiceAndBodiesStreamBothWays) {
  ASSERT_TRUE(edge_.WaitConnections(1)) << agent_->Stderr();

  auto page = Fetch("GET", "/index.html?a=1", "web");
  ASSERT_FALSE(page.err) << page.err.Text();
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>hello</html>");
  EXPECT_EQ(page.header.Get("Content-Type"), "text/html");
  EXPECT_EQ(page.header.Get("X-Seen-Host"), "app.example");
  EXPECT_EQ(page.header.Get("X-Seen-Forwarded"), "app.example");

  // 24 << 20 is 25,165,824 bytes. The service answers with the size and checksum of what arrived,
  // so the upload is checked without sending it back.
  const std::string upload = test::Payload(24 << 20, 9);
  auto sum = Fetch("POST", "/sum", "web", upload);
  ASSERT_FALSE(sum.err) << sum.err.Text();
  EXPECT_EQ(sum.body, std::to_string(upload.size()) + " " + std::to_string(test::Checksum(upload)));

  auto big = Fetch("GET", "/big", "web");
  ASSERT_FALSE(big.err) << big.err.Text();
  EXPECT_EQ(big.body.size(), 32u << 20);
  EXPECT_EQ(test::Checksum(big.body), test::Checksum(test::Payload(32 << 20, 5)));

  // "nope" is not in the agent's config, so the answer is an error that names the reason in Zq-e
  // and not a page from the origin.
  auto missing = Fetch("GET", "/", "nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header.Get("Zq-e"), "service_not_found");

  EXPECT_EQ(origin_.Accepted(), 1);  // one kept-alive local connection for all three
  EXPECT_EQ(agent_->Stderr().find("handler error"), std::string::npos) << agent_->Stderr();
}

// The HTTP/2 local service: echoes the body with the method and a trailer.
asio::awaitable<Err> ServeH2(h2::ResponseWriter& w, h2::Request& r) {
  // The whole body is read before anything is written, since both the echo and the checksum in the
  // trailer need all of it.
  auto body = co_await h2::testing::ReadAll(r);
  if (!body) co_return body.error();
  w.Header().Set("X-Method", r.Method());
  w.Header().Set("X-Proto", "h2");
  if (Err err = co_await w.Write(asio::buffer(*body))) co_return err;
  // The trailer follows the body on the wire. Its checksum covers the bytes the service received,
  // so it vouches for the upload direction.
  w.Trailer().Set("X-Sum", std::to_string(test::Checksum(*body)));
  co_return Err{};
}

class UpgradeAndH2TunnelTest : public ::testing::Test {
 protected:
  UpgradeAndH2TunnelTest() {
    // The WebSocket server reports its port on stderr, so a full line must be there before the
    // port is parsed. EXPECT is used because ASSERT returns from the function, which a constructor
    // does not allow.
    EXPECT_TRUE(ws_server_.WaitForStderr("\n", 30s)) << ws_server_.Stderr();
    const std::string ws_port = e2e::WebSocketServerPort(ws_server_.Stderr());
    const std::string services = "  - name: chat\n    target: 127.0.0.1:" + ws_port + "\n    type: http\n" +
                                 "  - name: grpcish\n    target: 127.0.0.1:" + std::to_string(h2_.Port()) +
                                 "\n    type: http\n" + "  - name: web\n    target: " + origin_.Target() +
                                 "\n    type: http\n";
    agent_ = std::make_unique<test::Subprocess>(
        std::vector<std::string>{test::AgentPath(), "-config",
                                 dir_.Write("agent.yaml", test::EdgeConfig(edge_.Addr(), services))},
        test::SubprocessOptions{.env = {{"SSL_CERT_FILE", edge_.CertFile()}}});
  }
  ~UpgradeAndH2TunnelTest() override {
    agent_->Signal(SIGTERM);
    agent_->Wait(30s);
  }

  h2::testing::Response FetchH2(std::string method, std::string path, std::string service, std::string body = {}) {
    auto conn = edge_.Connections().at(0);
    return edge_.Run([&]() -> asio::awaitable<h2::testing::Response> {
      h2::RequestHead head{method, "https", "app.example", path, {}};
      head.header.Set("Zq-t", "http");
      // This value is what sets the request apart from the HTTP/1.1 fixture's Fetch, which sends
      // "h1".
      head.header.Set("Zq-p", "h2");
      head.header.Set("Zq-s", service);
      co_return co_await h2::testing::Fetch(conn->Client(), std::move(head), std::move(body));
    }(), 300s);
  }

  test::TestEdge edge_;
  LoopThread loop_;
  test::HTTPOrigin origin_{loop_.io(), ServePages};
  h2::testing::LoopbackServer h2_{loop_, ServeH2};
  // Started during member initialization, so it is already running when the constructor body waits
  // for its port.
  test::Subprocess ws_server_{{"/usr/bin/python3", "-c", e2e::kWebSocketServer}};
  test::TempDir dir_;
  std::unique_ptr<test::Subprocess> agent_;
};

TEST_F(UpgradeAndH2TunnelTest, WebSocketClientAndServerTalkThroughTheAgent) {
  ASSERT_TRUE(edge_.WaitConnections(1)) << agent_->Stderr();
  const std::uint16_t port = edge_.ExposeWebSocket("chat");
  test::Subprocess client({"/usr/bin/python3", "-c", e2e::kWebSocketClient, std::to_string(port)});
  // The client is a separate process that makes its own checks, so both its stderr and the agent's
  // are printed if it fails or runs past 120 seconds.
  ASSERT_EQ(client.Wait(120s), 0) << client.Stderr() << agent_->Stderr();
  EXPECT_EQ(client.Stdout(), "chat hello True 1000 426\n") << client.Stderr();
  // The relay ended both ways without an error record.
  EXPECT_EQ(agent_->Stderr().find("client->origin error"), std::string::npos) << agent_->Stderr();
  EXPECT_EQ(agent_->Stderr().find("origin->client error"), std::string::npos) << agent_->Stderr();
}

TEST_F(UpgradeAndH2TunnelTest, HTTP2ServicesGetBodiesAndSendTrailers) {
  ASSERT_TRUE(edge_.WaitConnections(1)) << agent_->Stderr();
  const std::string upload = test::Payload(16 << 20, 3);
  auto r = FetchH2("POST", "/echo", "grpcish", upload);
  ASSERT_FALSE(r.err) << r.err.Text() << agent_->Stderr();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("X-Proto"), "h2");
  // Only the length of the echoed body is compared here. The content is covered by the trailer,
  // which is computed from the 16,777,216 bytes the service read.
  EXPECT_EQ(r.body.size(), upload.size());
  EXPECT_EQ(r.trailer.Get("X-Sum"), std::to_string(test::Checksum(upload)));
  // A GET with a body is unusual but legal, and the echo shows that the body is forwarded and not
  // dropped because of the method.
  auto get = FetchH2("GET", "/echo", "grpcish", "kept");
  EXPECT_EQ(get.body, "kept");
  // A service that speaks only HTTP/1.1.
  auto h1only = FetchH2("GET", "/", "web");
  // The same "web" entry serves HTTP/1.1 requests, but this one asks for h2. The agent reports the
  // failure as a 502 and does not fall back to the older protocol.
  EXPECT_EQ(h1only.status, 502);
  EXPECT_EQ(h1only.header.Get("Zq-e"), "origin_unreachable");
}

}  // namespace
}  // namespace tovik
