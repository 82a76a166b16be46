// HTTP through the real agent binary: the test edge in this process opens
// "http" streams to the agent, which forwards them to a scripted local
// HTTP/1.1 service on loopback.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/h2/test_support.hpp"
#include "tests/e2e/agent_files.hpp"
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
asio::awaitable<bool> Reply(const test::OriginRequest& req, test::OriginConn& c) {
  std::string answer;
  if (req.target == "/big") {
    answer = test::Answer(200, "Content-Type: application/octet-stream\r\n", test::Payload(32 << 20, 5));
  } else if (req.target == "/sum") {
    answer = test::Answer(200, "", std::to_string(req.body.size()) + " " + std::to_string(test::Checksum(req.body)));
  } else {
    answer = test::Answer(200, "Content-Type: text/html\r\nX-Seen-Host: " + req.header.Get("Host") +
                                   "\r\nX-Seen-Forwarded: " + req.header.Get("X-Forwarded-Host") + "\r\n",
                          "<html>hello</html>");
  }
  co_return co_await c.Write(answer);
}

class HTTPTunnelTest : public ::testing::Test {
 protected:
  HTTPTunnelTest() {
    const std::string config = e2e::EdgeConfig(edge_.Addr(), "  - name: web\n    target: " + origin_.Target() +
                                                                  "\n    type: http\n");
    agent_ = std::make_unique<test::Subprocess>(
        std::vector<std::string>{e2e::AgentPath(), "-config", dir_.Write("agent.yaml", config)},
        test::SubprocessOptions{.env = {{"SSL_CERT_FILE", edge_.CertFile()}}});
  }
  ~HTTPTunnelTest() override {
    agent_->Signal(SIGTERM);
    agent_->Wait(30s);
  }

  h2::testing::Response Fetch(std::string method, std::string path, std::string service, std::string body = {}) {
    auto conn = edge_.Connections().at(0);
    return edge_.Run([&]() -> asio::awaitable<h2::testing::Response> {
      h2::RequestHead head{method, "https", "app.example", path, {}};
      head.header.Set("Zq-t", "http");
      head.header.Set("Zq-p", "h1");
      if (!service.empty()) head.header.Set("Zq-s", service);
      co_return co_await h2::testing::Fetch(conn->Client(), std::move(head), std::move(body));
    }(), 300s);
  }

  test::TestEdge edge_;
  LoopThread loop_;
  test::HTTPOrigin origin_{loop_.io(), Reply};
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

  const std::string upload = test::Payload(24 << 20, 9);
  auto sum = Fetch("POST", "/sum", "web", upload);
  ASSERT_FALSE(sum.err) << sum.err.Text();
  EXPECT_EQ(sum.body, std::to_string(upload.size()) + " " + std::to_string(test::Checksum(upload)));

  auto big = Fetch("GET", "/big", "web");
  ASSERT_FALSE(big.err) << big.err.Text();
  EXPECT_EQ(big.body.size(), 32u << 20);
  EXPECT_EQ(test::Checksum(big.body), test::Checksum(test::Payload(32 << 20, 5)));

  auto missing = Fetch("GET", "/", "nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header.Get("Zq-e"), "service_not_found");

  EXPECT_EQ(origin_.Accepted(), 1);  // one kept-alive local connection for all three
  EXPECT_EQ(agent_->Stderr().find("handler error"), std::string::npos) << agent_->Stderr();
}

}  // namespace
}  // namespace tovik
