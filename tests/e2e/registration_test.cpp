// Registration through the real agent binary: the test edge opens control
// streams, a local HTTP service plays the metadata service.

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <regex>
#include <string>

#include "net/h2/test_support.hpp"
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
using h2::testing::Eventually;
using h2::testing::LoopThread;

// The secret part every token shares; it must never reach the agent's output.
constexpr std::string_view kSecret = "S3CR3T";

// Plays both the edge and the metadata service for one agent. Tests drive the registration by
// calling Register once per attempt with the verdict the edge should give.
class RegistrationE2ETest : public ::testing::Test {
 protected:
  RegistrationE2ETest() {
    // Nothing is forwarded to the "web" service here, so its target needs no listener. The debug
    // level makes the later search for the secret cover the most detailed output.
    const std::string config = test::EdgeConfig(edge_.Addr(), R"(  - name: web
    target: 127.0.0.1:1
    type: http
)", 1, "debug", "http://" + metadata_.Target() + "/v1/iam/sa/token");
    // The readiness port is chosen inside EdgeConfig, so it is read back from the generated text.
    // The match refers into config, which must therefore outlive it.
    std::smatch m;
    std::regex_search(config, m, std::regex("\\n  port: (\\d+)\\n"));
    readyz_ = "http://127.0.0.1:" + m[1].str() + "/readyz";
    agent_ = std::make_unique<test::Subprocess>(
        std::vector<std::string>{test::AgentPath(), "-config", dir_.Write("agent.yaml", config)},
        test::SubprocessOptions{.env = {{"SSL_CERT_FILE", edge_.CertFile()}}});
    EXPECT_TRUE(edge_.WaitConnections(1)) << agent_->Stderr();
  }
  ~RegistrationE2ETest() override {
    // The streams are destroyed through the edge's Run, as they were created, and before the edge
    // itself goes away.
    edge_.Run([&]() -> asio::awaitable<void> {
      streams_.clear();
      co_return;
    }());
    // The test resets the pointer once it has checked the exit itself, so it can be null here.
    if (agent_) {
      agent_->Signal(SIGTERM);
      agent_->Wait(30s);
    }
  }

  // Opens a control stream, returns the announcement line and sends `verdict`.
  std::string Register(const std::string& verdict) {
    auto conn = edge_.Connections().at(0);
    return edge_.Run([&]() -> asio::awaitable<std::string> {
      h2::RequestHead head = h2::testing::Post("/ctrl");
      head.header.Set("Zq-t", "ctrl");
      auto opened = conn->OpenStream(head, false);
      if (!opened) co_return "";
      // The stream is stored in the fixture because a local one would end with this coroutine,
      // while the agent's registration lasts only as long as its control stream.
      auto& s = streams_.emplace_back(std::move(*opened));
      // ReadResponse yields a true value on error. Each failure returns an empty string, which
      // then fails the caller's check of the announcement.
      if (co_await s.ReadResponse() || s.Status() != 200) co_return "";
      std::string line;
      char c = 0;
      // Reading one byte at a time stops exactly after the newline and takes nothing that follows
      // it. If the stream ends early, the partial line is returned.
      while (line.empty() || line.back() != '\n') {
        auto n = co_await s.Read(asio::buffer(&c, 1));
        if (!n) break;
        line += c;
      }
      co_await s.Write(asio::buffer(verdict));
      co_return line;
    }());
  }

  std::string Readyz() {
    // The body is thrown away, so stdout holds just the status. The exit code is not checked: a
    // failed connection prints "000", which a polling caller treats as not ready yet.
    test::Subprocess curl({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", readyz_});
    curl.Wait(20s);
    return curl.Stdout();
  }
  static std::string TokenOf(const std::string& announcement) {
    std::smatch m;
    // Without a match the group is empty and so is the result, which the comparisons in the test
    // then reject.
    std::regex_search(announcement, m, std::regex(R"re("auth_token":"([^"]*)")re"));
    return m[1].str();
  }

  test::TestEdge edge_;
  LoopThread loop_;
  // Counts the tokens handed out, so each answer differs: the first is "v1.tok1.S3CR3T", the next
  // "v1.tok2.S3CR3T". It is declared before metadata_, whose handler uses it.
  int served_ = 0;
  // The far expiry date keeps a token from being replaced because of its age, so a new one in the
  // second announcement comes from the rejection.
  test::HTTPOrigin metadata_{loop_.io(), [this](const test::OriginRequest&, test::OriginConn& c) -> asio::awaitable<bool> {
                               const std::string token = "v1.tok" + std::to_string(++served_) + "." + std::string(kSecret);
                               co_return co_await c.Write(test::Answer(
                                   200, "", R"({"access_token":")" + token + R"(","expires_at":"2099-01-01T00:00:00Z"})"));
                             }};
  test::TempDir dir_;
  std::string readyz_;
  std::unique_ptr<test::Subprocess> agent_;
  std::vector<h2::ClientStream> streams_;
};

TEST_F(RegistrationE2ETest, RejectedThenAcceptedWithANewTokenAndReady) {
  EXPECT_EQ(Readyz(), "503");

  const std::string first = Register(R"({"status":"denied","error":"token expired"})");
  EXPECT_TRUE(first.starts_with(R"({"tunnel_id":"applicationtunnel-e0ttest1234","agent_id":"agent-)")) << first;
  EXPECT_EQ(TokenOf(first), "v1.tok1." + std::string(kSecret));
  ASSERT_TRUE(agent_->WaitForStderr(R"("message":"registration rejected by edge","service":"tovik/agent","status":"denied","error":"token expired")", 20s))
      << agent_->Stderr();

  const std::string second =
      Register(R"({"status":"ok","services":[{"name":"web","endpoint":"https://web.tunnel.example"}]})");
  const std::string token = TokenOf(second);
  // The number is left open, since the test requires only that the token differs from the rejected
  // one.
  EXPECT_TRUE(token.starts_with("v1.tok")) << second;
  EXPECT_NE(token, TokenOf(first));  // the rejected one was dropped
  ASSERT_TRUE(agent_->WaitForStderr(R"("message":"registration accepted by edge","service":"tovik/agent","services_count":1)", 20s))
      << agent_->Stderr();
  EXPECT_TRUE(agent_->WaitForStderr(R"("message":"service endpoint","service":"tovik/agent","name":"web","endpoint":"https://web.tunnel.example")", 20s));
  // Readiness is polled because the log line and the endpoint's change of state need not be
  // visible at the same moment.
  EXPECT_TRUE(Eventually([&] { return Readyz() == "200"; }, 20s));

  agent_->Signal(SIGTERM);
  // A failure prints at most the last 6,000 characters of the log, since debug output is long.
  EXPECT_EQ(agent_->Wait(30s), 0) << agent_->Stderr().substr(agent_->Stderr().size() > 6000 ? agent_->Stderr().size() - 6000 : 0);
  EXPECT_NE(agent_->Stderr().find(R"("message":"control stream closed")"), std::string::npos);
  // Searched after the agent has exited, so the output is complete and includes what was logged
  // during shutdown.
  EXPECT_EQ(agent_->Stderr().find(kSecret), std::string::npos) << agent_->Stderr();
  // Tells the destructor that the process is already stopped, so it sends no further signal.
  agent_.reset();
}

}  // namespace
}  // namespace tovik
