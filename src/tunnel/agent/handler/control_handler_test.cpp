/*
 * Checks the verdict decoder and the registration encoder on fixed text, then runs the handler
 * behind a supervisor connected to a test edge. In the stream tests Register plays the edge's half
 * of the exchange, while the handler runs on the runtime's workers and its final error is stored
 * in results_ under mu_. Since the two sides run concurrently, the tests poll with Eventually
 * before they look at an outcome. They drop the edge's stream themselves, before the fixture is
 * torn down.
 */
#include "tunnel/agent/handler/control_handler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "framework/errors/err.hpp"
#include "framework/logging/logging.hpp"
#include "framework/metrics/registry.hpp"
#include "net/h2/test_support.hpp"
#include "tests/support/test_edge.hpp"
#include "tunnel/agent/announcer/announcer.hpp"
#include "tunnel/agent/handler/test_tokens.hpp"
#include "tunnel/agent/supervisor/supervisor.hpp"
#include "tunnel/common/stream/copy.hpp"

namespace tovik::tunnel::agent::handler {
namespace {

namespace asio = boost::asio;
namespace h2 = net::h2;
namespace logging = framework::logging;
using namespace std::chrono_literals;
using h2::testing::Eventually;

using testing::CountingTokens;

// The rows cover keys in other cases, unknown keys, nulls that leave a field at its default, wrong
// types at each level, a value that is not an object, and cut-off text. "OK" must come back
// unchanged, because judging the status is left to the handler.
TEST(RegistrationResponseTest, Decoding) {
  struct Case {
    const char* json;
    const char* status;  // nullptr: a decoding error
    std::size_t services = 0;
  };
  const Case cases[] = {
      {R"({"status":"ok"})", "ok"},
      {R"({"STATUS":"ok","Services":[{"NAME":"web","Endpoint":"https://w.example"}]})", "ok", 1},
      {R"({"status":"OK","error":""})", "OK"},
      {R"({"status":"ok","unknown":[1,2,{"x":null}]})", "ok"},
      {R"({"status":null,"services":null})", ""},
      {R"({"status":1})", nullptr},
      {R"({"services":{}})", nullptr},
      {R"({"services":[{"name":2}]})", nullptr},
      {R"("ok")", nullptr},
      {R"({"status":"ok")", nullptr},
  };
  for (const auto& c : cases) {
    auto r = DecodeRegistrationResponse(c.json);
    if (c.status == nullptr) {
      EXPECT_FALSE(r) << c.json;
      continue;
    }
    // Stops the test here on a failed decode, as the lines below dereference r.
    ASSERT_TRUE(r) << c.json << ": " << r.error().Text();
    EXPECT_EQ(r->Status, c.status) << c.json;
    EXPECT_EQ(r->Services.size(), c.services) << c.json;
  }
  auto r = DecodeRegistrationResponse(R"({"services":[{"name":"web","endpoint":"https://w.example"}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Services.at(0).Name, "web");
  EXPECT_EQ(r->Services.at(0).Endpoint, "https://w.example");
}

TEST(AnnouncementTest, BytesAsTheEdgeReadsThem) {
  const std::vector<common::protocol::Service> services = {
      {"web", common::protocol::ServiceType{"http"}, common::protocol::ServiceProtocol{"h2"}},
      {"db", common::protocol::ServiceType{"tcp"}, common::protocol::ServiceProtocol{""}},
  };
  // Covers the escapes for angle brackets, the ampersand, quotes and control characters. The
  // second service has an empty protocol, and its key is left out rather than written as an empty
  // string.
  EXPECT_EQ(announcer::EncodeRegistration("t<1>&\"\n\x01", "agent-x", "tok", services, "1.0.0"),
            R"({"tunnel_id":"t\u003c1\u003e\u0026\"\n\u0001","agent_id":"agent-x","auth_token":"tok",)"
            R"("services":[{"name":"web","type":"http","protocol":"h2"},{"name":"db","type":"tcp"}],)"
            R"("agent_version":"1.0.0"})"
            "\n");
  // An empty version drops its key, but an empty service list is still written as []. The closing
  // newline matters: Register reads up to it to find the end of the announcement.
  EXPECT_EQ(announcer::EncodeRegistration("t", "a", "k", {}, ""),
            R"({"tunnel_id":"t","agent_id":"a","auth_token":"k","services":[]})"
            "\n");
  EXPECT_EQ(announcer::EncodeRegistration("\xe2\x80\xa8 \xff \xc3\xa9\b", "a", "k", {}, ""),
            R"({"tunnel_id":"\u2028 \ufffd )"
            "\xc3\xa9"
            R"(\b","agent_id":"a","auth_token":"k","services":[]})"
            "\n");
  auto id = NewAgentID();
  ASSERT_TRUE(id);
  // The fixed 4 is the UUID version, and the class [89ab] holds the values its variant bits allow.
  EXPECT_TRUE(std::regex_match(*id, std::regex("agent-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << *id;
  EXPECT_NE(*NewAgentID(), *id);
}

// The control handler behind a real supervisor connection: the test edge
// opens the "ctrl" stream and plays the edge's side of registration.
class ControlStreamTest : public ::testing::Test {
 protected:
  // The default logger is replaced for the whole process. Debug level is needed because "control
  // stream closed" is logged at that level.
  ControlStreamTest() {
    logging::SetDefault(*logging::NewLogger({logging::WithOutput(logs_), logging::WithLevel("debug"),
                                             logging::WithFormat("json")}));
    // Nothing has to listen on the target: the control handler announces only the name, type and
    // protocol.
    auto registry = service::NewRegistry({{.Name = "web", .Target = "127.0.0.1:1", .Type = {"http"}, .Protocol = {"h1"}}});
    handler_ = NewControlHandler({.Announcer = announcer::New(), .ServiceRegistry = registry,
                                  .TunnelID = "applicationtunnel-e0ttest1234", .TokenProvider = tokens_});
    // Wraps the handler so that its result is recorded when Handle returns. An empty results_
    // therefore means that no control stream has ended yet.
    sup_ = supervisor::New(
        {}, connector::New({.ServerAddr = edge_.Addr(), .InsecureSkipVerify = true}),
        [this](h2::ResponseWriter& w, h2::Request& r) -> asio::awaitable<Err> {
          Err err = co_await handler_->Handle(w, r);
          std::lock_guard lock(mu_);
          results_.push_back(err);
          co_return err;
        },
        agentmetrics::New(std::make_shared<framework::metrics::Registry>()), 1, runtime_);
    sup_->Run();
    // Register takes the connection at index 0, so one must exist before a test body starts.
    EXPECT_TRUE(edge_.WaitConnections(1));
  }
  ~ControlStreamTest() override {
    // The supervisor's callback writes to mu_ and results_, which are destroyed before sup_, so
    // the supervisor is killed here while they still exist.
    sup_->Kill();
    logging::SetDefault(*logging::NewLogger({}));
  }

  // Opens the control stream, reads the status and the announcement line,
  // sends `verdict` (nothing when empty) and ends the request body when asked.
  struct Exchange {
    // Stays 0 when the stream cannot be opened or its response head cannot be read.
    int status = 0;
    std::string announcement;
  };
  Exchange Register(const std::string& verdict, bool end_body) {
    auto conn = edge_.Connections().at(0);
    return edge_.Run([&]() -> asio::awaitable<Exchange> {
      Exchange out;
      h2::RequestHead head = h2::testing::Post("/ctrl");
      head.header.Set("Zq-t", "ctrl");
      auto opened = conn->OpenStream(head, false);
      if (!opened) co_return out;
      // Held by the fixture rather than this coroutine, so the stream stays open after Register
      // returns and a held registration can be observed.
      stream_.emplace(std::move(*opened));
      if (co_await stream_->ReadResponse()) co_return out;
      out.status = stream_->Status();
      char c = 0;
      // Stops at the newline instead of the end of the body: the handler does not finish before it
      // has a verdict, and that is sent only below, so waiting for the end would block both sides.
      while (out.announcement.empty() || out.announcement.back() != '\n') {
        auto n = co_await stream_->Read(asio::buffer(&c, 1));
        if (!n) break;
        out.announcement += c;
      }
      if (!verdict.empty()) co_await stream_->Write(asio::buffer(verdict));
      if (end_body) (void)stream_->CloseSend();
      co_return out;
    }());
  }
  void DropStream() {
    edge_.Run([&]() -> asio::awaitable<void> {
      // Destroyed inside edge_.Run, where the stream's other operations run too, not on the test's
      // thread.
      stream_.reset();
      co_return;
    }());
  }
  std::string Logs() const { return logs_->String(); }
  std::vector<Err> Results() {
    std::lock_guard lock(mu_);
    return results_;
  }

  std::shared_ptr<logging::BufferWriter> logs_ = std::make_shared<logging::BufferWriter>();
  std::shared_ptr<CountingTokens> tokens_ = std::make_shared<CountingTokens>();
  // Declared ahead of sup_, which is built on it, so it is destroyed later.
  framework::async::Runtime runtime_{2};
  test::TestEdge edge_;
  std::shared_ptr<ControlHandler> handler_;
  supervisor::SupervisorPtr sup_;
  std::optional<h2::ClientStream> stream_;
  std::mutex mu_;
  std::vector<Err> results_;
};

TEST_F(ControlStreamTest, AcceptedRegistrationIsCountedAndHeldUntilAGracefulShutdown) {
  auto ex = Register(R"({"status":"ok","services":[{"name":"web","endpoint":"https://web.example"}]})", true);
  EXPECT_EQ(ex.status, 200);
  EXPECT_TRUE(std::regex_match(
      ex.announcement,
      std::regex(R"(\{"tunnel_id":"applicationtunnel-e0ttest1234","agent_id":"agent-[0-9a-f-]{36}",)"
                 R"("auth_token":"token-1","services":\[\{"name":"web","type":"http","protocol":"h1"\}\],)"
                 R"("agent_version":"1\.0\.0"\}\n)")))
      << ex.announcement;
  // The edge ending its body does not end a registration.
  ASSERT_TRUE(Eventually([&] { return sup_->ActiveConnections() == 1; }));
  // The records follow the registration callback: wait for the last one.
  EXPECT_TRUE(Eventually([&] {
    return Logs().find(R"("level":"INFO","message":"service endpoint","name":"web","endpoint":"https://web.example")") !=
           std::string::npos;
  })) << Logs();
  EXPECT_NE(Logs().find(R"("level":"INFO","message":"registration accepted by edge","services_count":1)"),
            std::string::npos)
      << Logs();
  EXPECT_EQ(Logs().find("token-1"), std::string::npos) << "the token is not logged";
  // No result yet shows that Handle is still holding the stream.
  EXPECT_TRUE(Results().empty());

  // The edge's stream stays open until DropStream at the end, so it is the graceful signal that
  // releases the handler. The result is checked without polling, which relies on Shutdown
  // returning only after the handler has finished.
  sup_->Shutdown({}, 10s);
  ASSERT_EQ(Results().size(), 1u);
  EXPECT_FALSE(Results()[0]);
  EXPECT_NE(Logs().find(R"("message":"control stream closed")"), std::string::npos);
  // This record would mean the handler sat out the 10 seconds instead of leaving on the signal.
  EXPECT_EQ(Logs().find("shutdown grace elapsed"), std::string::npos);
  DropStream();
}

TEST_F(ControlStreamTest, RejectionIsReportedAndTheNextRegistrationUsesANewToken) {
  // The status differs from the accepted one only in case, and without an "error" key the reason
  // after the colon is empty.
  auto ex = Register(R"({"status":"OK"})", false);
  EXPECT_EQ(ex.status, 200);
  ASSERT_TRUE(Eventually([&] { return Results().size() == 1; }));
  EXPECT_EQ(Results()[0].Text(), "registration rejected: ");
  EXPECT_EQ(tokens_->Reported(), std::vector<std::string>{"token-1 | registration rejected: "});
  EXPECT_NE(Logs().find(R"("level":"ERROR","message":"registration rejected by edge","status":"OK","error":"")"),
            std::string::npos)
      << Logs();
  EXPECT_EQ(sup_->ActiveConnections(), 0);
  DropStream();

  // Opens a second stream on the same connection: a rejection ends its stream but leaves the
  // connection usable.
  ex = Register(R"({"status":"ok"})", false);
  EXPECT_NE(ex.announcement.find(R"("auth_token":"token-2")"), std::string::npos) << ex.announcement;
  ASSERT_TRUE(Eventually([&] { return sup_->ActiveConnections() == 1; }));
  DropStream();
}

TEST_F(ControlStreamTest, VerdictMissingOrTooLongLeavesTheConnectionUnregistered) {
  // The edge ends its body at once: an ordinary end of input.
  Register("", true);
  ASSERT_TRUE(Eventually([&] { return Results().size() == 1; }));
  EXPECT_TRUE(Results()[0].Text().starts_with("failed to read registration response: ")) << Results()[0].Text();
  // The end of input has to stay recognisable beneath the added prefix.
  EXPECT_TRUE(common::stream::IsExpectedCloseError(Results()[0]));
  DropStream();

  // 70,000 bytes of one string: the read stops at 64 KiB.
  Register(R"({"status":")" + std::string(70000, 'a'), false);
  ASSERT_TRUE(Eventually([&] { return Results().size() == 2; }));
  // The opening {"status":" adds 11 bytes, so 70,011 are sent. At 65,536 the string is still open,
  // ValueEnd keeps returning 0, and the read gives up.
  EXPECT_EQ(Results()[1].Text(), "failed to read registration response: unexpected EOF");
  EXPECT_FALSE(common::stream::IsExpectedCloseError(Results()[1]));
  EXPECT_EQ(sup_->ActiveConnections(), 0);
  // Failing to read a verdict is not a rejection, so no token is reported to the provider.
  EXPECT_TRUE(tokens_->Reported().empty());
  DropStream();
}

}  // namespace
}  // namespace tovik::tunnel::agent::handler
