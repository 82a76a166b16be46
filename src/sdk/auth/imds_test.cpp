#include "sdk/auth/imds.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <deque>
#include <string>
#include <vector>

#include "framework/async/context_await.hpp"
#include "framework/context/context.hpp"
#include "net/h2/test_support.hpp"
#include "tests/support/coro.hpp"
#include "tests/support/http_origin.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/subprocess.hpp"

namespace tovik::sdk::auth {
namespace {

namespace asio = boost::asio;
namespace context = framework::context;
using namespace std::chrono_literals;

// A scripted metadata service on a loop of its own: answers in order (the
// last one repeats); an empty answer keeps the connection silent until the
// client leaves.
class MetadataService {
 public:
  explicit MetadataService(std::vector<std::string> answers)
      : answers_(std::move(answers)),
        origin_(loop_.io(), [this](const test::OriginRequest&, test::OriginConn& c) -> asio::awaitable<bool> {
          const std::string& a = answers_[std::min(served_++, answers_.size() - 1)];
          if (a.empty()) {
            co_await c.Socket().async_wait(asio::ip::tcp::socket::wait_read, framework::async::kUseTuple);
            co_return false;
          }
          co_return co_await c.Write(a);
        }) {}
  std::string URL() const { return "http://" + origin_.Target() + "/v1/iam/sa/token"; }
  std::vector<test::OriginRequest> Requests() const { return origin_.Requests(); }

 private:
  net::h2::testing::LoopThread loop_;
  std::vector<std::string> answers_;
  std::size_t served_ = 0;
  test::HTTPOrigin origin_;
};

std::string Token(std::string_view json) { return test::Answer(200, "Content-Type: application/json\r\n", json); }

struct Fetched {
  Result<BearerToken> token;
  std::vector<std::chrono::nanoseconds> waits;
  std::vector<test::OriginRequest> requests;
};

Fetched Fetch(std::vector<std::string> answers, IMDSOptions options = {}, std::string url = "") {
  asio::io_context io;
  MetadataService service(std::move(answers));
  Fetched run;
  options.Sleep = [&run](const context::Context&, std::chrono::nanoseconds d) -> asio::awaitable<Err> {
    run.waits.push_back(d);
    co_return Err{};
  };
  {
    auto imds = NewIMDSTokenizer(url.empty() ? service.URL() : url, options);
    EXPECT_TRUE(imds.has_value());
    run.token = test::RunCoro(io, [&]() -> asio::awaitable<Result<BearerToken>> {
      co_return co_await (*imds)->GetBearerToken(context::Background());
    });
  }
  run.requests = service.Requests();
  return run;
}

TEST(IMDSTest, AnswersAndFailures) {
  const std::string big(70'000, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    int requests;
    std::vector<std::chrono::nanoseconds> waits;
    std::string token;  // expected token, or
    std::string error;  // expected error text
  };
  const Case cases[] = {
      {"token", {Token(R"({"access_token":"v1.a.secret","expires_at":"2030-01-02T03:04:05Z","x":1} trailing)")},
       1, {}, "v1.a.secret", ""},
      {"503 503 200", {test::Answer(503, "", "busy"), test::Answer(503, "", "busy"), Token(R"({"access_token":"t3"})")},
       3, {200ms, 400ms}, "t3", ""},
      {"503 thrice", {test::Answer(503, "", "b1"), test::Answer(503, "", "b2"), test::Answer(503, "", "b3")},
       3, {200ms, 400ms}, "", "IMDS token request failed: 503 Service Unavailable: b3"},
      {"429 then 200", {test::Answer(429, "", ""), Token(R"({"access_token":"t2"})")}, 2, {200ms}, "t2", ""},
      {"404 at once", {test::Answer(404, "", "no such account")}, 1, {},
       "", "IMDS token request failed: 404 Not Found: no such account"},
      {"error body cut", {test::Answer(400, "", big)}, 1, {},
       "", "IMDS token request failed: 400 Bad Request: " + big.substr(0, 65536) +
               "\n... IMDS response body truncated after 65536 bytes"},
      {"malformed JSON", {Token(R"({"access_token": )")}, 1, {}, "", "decode IMDS token response: invalid JSON: "},
      {"wrong type", {Token(R"({"access_token": 42})")}, 1, {},
       "", "decode IMDS token response: cannot decode JSON number into access_token"},
      {"bad expiry", {Token(R"({"access_token":"t","expires_at":"soon"})")}, 1, {},
       "", "decode IMDS token response: parsing time \"soon\" as RFC 3339: malformed"},
      {"empty object", {Token("{}")}, 1, {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fetched run = Fetch(c.answers);
    EXPECT_EQ(static_cast<int>(run.requests.size()), c.requests);
    EXPECT_EQ(run.waits, c.waits);
    for (const auto& req : run.requests) {
      EXPECT_EQ(req.method, "GET");
      EXPECT_EQ(req.target, "/v1/iam/sa/token");
      EXPECT_EQ(req.header.Get("Metadata"), "true");
    }
    if (c.error.empty()) {
      ASSERT_TRUE(run.token.has_value()) << run.token.error().Text();
      EXPECT_EQ(run.token->Token, c.token);
    } else {
      ASSERT_FALSE(run.token.has_value());
      EXPECT_EQ(run.token.error().Text().substr(0, c.error.size()), c.error);
      if (std::string(c.name) != "malformed JSON") {
        EXPECT_EQ(run.token.error().Text(), c.error);
      }
    }
  }
}

TEST(IMDSTest, ExpiryIsRead) {
  Fetched run = Fetch({Token(R"({"access_token":"t","expires_at":"2030-01-02T03:04:05Z"})")});
  ASSERT_TRUE(run.token.has_value());
  EXPECT_EQ(run.token->ExpiresAt, std::chrono::sys_days(std::chrono::year(2030) / 1 / 2) + 3h + 4min + 5s);
  Fetched none = Fetch({Token(R"({"access_token":"t"})")});
  ASSERT_TRUE(none.token.has_value());
  EXPECT_FALSE(none.token->HasExpiry());
  EXPECT_FALSE(none.token->IsExpired(WallClock::now()));
}

TEST(IMDSTest, RefusedConnectionIsFinal) {
  Fetched run = Fetch({Token("{}")}, {}, "http://127.0.0.1:" + std::to_string(test::FreePort()) + "/t");
  ASSERT_FALSE(run.token.has_value());
  EXPECT_TRUE(run.token.error().Text().starts_with("request IMDS token: ")) << run.token.error().Text();
  EXPECT_TRUE(run.waits.empty());
}

TEST(IMDSTest, SlowAnswerHitsTheTimeout) {
  Fetched run = Fetch({""}, {.Timeout = 200ms});
  ASSERT_FALSE(run.token.has_value());
  EXPECT_EQ(run.token.error().Text(), "request IMDS token: context deadline exceeded");
  EXPECT_EQ(run.requests.size(), 1u);
}

TEST(IMDSTest, BadEndpoints) {
  EXPECT_EQ(NewIMDSTokenizer("").error().Text(), "empty IMDS endpoint");
  Fetched https = Fetch({Token("{}")}, {}, "https://127.0.0.1:1/t");
  ASSERT_FALSE(https.token.has_value());
  EXPECT_EQ(https.token.error().Text(), "build IMDS token request: unsupported protocol scheme \"https\"");
  Fetched none = Fetch({Token("{}")}, {.MaxAttempts = 0});
  ASSERT_FALSE(none.token.has_value());
  EXPECT_EQ(none.token.error().Text(), "failed to get IMDS token");
  EXPECT_TRUE(none.requests.empty());
}

TEST(IMDSTest, ContextEndingDuringTheWaitEndsTheCall) {
  asio::io_context io;
  MetadataService service({test::Answer(503, "", "")});
  auto imds = NewIMDSTokenizer(service.URL(), {.BaseBackoff = 1h});
  const auto started = std::chrono::steady_clock::now();
  auto token = test::RunCoro(io, [&]() -> asio::awaitable<Result<BearerToken>> {
    auto [ctx, cancel] = context::WithTimeout(context::Background(), co_await asio::this_coro::executor, 100ms);
    co_return co_await (*imds)->GetBearerToken(ctx);
  });
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error(), context::DeadlineExceeded());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(IMDSTest, HandleErrorComparesWithAFreshToken) {
  const Err rejected = framework::errors::Plain("rejected");
  struct Case {
    std::string answer;
    std::string want;  // "" no error
  };
  const Case cases[] = {
      {Token(R"({"access_token":"same"})"), "rejected"},
      {Token(R"({"access_token":"other"})"), ""},
      {test::Answer(404, "", "gone"), "IMDS token request failed: 404 Not Found: gone\nrejected"},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    MetadataService service({c.answer});
    auto imds = NewIMDSTokenizer(service.URL());
    Err err = test::RunCoro(io, [&]() -> asio::awaitable<Err> {
      const BearerToken same{.Token = "same"};
      co_return co_await (*imds)->HandleError(context::Background(), same, rejected);
    });
    EXPECT_EQ(err.Text(), c.want);
  }
}

}  // namespace
}  // namespace tovik::sdk::auth
