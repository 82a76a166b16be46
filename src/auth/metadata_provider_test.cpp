/*
 * Runs the metadata token provider against a local HTTP origin that numbers its answers, so the
 * text of a token shows which request produced it. The fixture starts two workers, puts the origin
 * on worker 1 and creates the provider on worker 0; its helpers block the test thread until a
 * provider coroutine has finished. The tests then count requests when callers overlap, when a
 * token is rejected and after Close. The failure case needs no origin and uses its own runtime.
 */
#include "auth/metadata_provider.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "framework/async/runtime.hpp"
#include "framework/errors/err.hpp"
#include "tests/support/http_origin.hpp"

namespace tovik::auth {
namespace {

namespace asio = boost::asio;
namespace async = framework::async;
namespace context = framework::context;
namespace errors = framework::errors;
using namespace std::chrono_literals;

// Hands out "tok-1", "tok-2", ... one per request.
class MetadataProviderTest : public ::testing::Test {
 protected:
  // The members are ready before this body runs, so the origin's address can go into the
  // provider's URL.
  MetadataProviderTest() {
    auto p = NewMetadataTokenProvider(context::Background(),
                                      "http://" + origin_.Target() + "/v1/iam/sa/token", rt_.Executor(0));
    EXPECT_TRUE(p.has_value());
    provider_ = *p;
  }
  ~MetadataProviderTest() override {
    (void)provider_->Close();
    provider_.reset();
  }

  // Fetches a token through the chosen worker; a failure is recorded as a test failure and gives
  // an empty string.
  std::string Get(int worker) {
    std::string out;
    // The lambda takes its inputs as parameters because a coroutine frame keeps parameters but not
    // the captures of its closure.
    Err err = async::RunBlocking(rt_.Executor(worker), [](TokenProvider& p, std::string& o) -> asio::awaitable<Err> {
      auto t = co_await p.GetToken(context::Background());
      if (!t) co_return t.error();
      o = *t;
      co_return Err{};
    }(*provider_, out), std::chrono::steady_clock::now() + 20s);
    EXPECT_FALSE(err) << err.Text();
    return out;
  }
  void Reject(const std::string& token) {
    (void)async::RunBlocking(rt_.Executor(0), [](TokenProvider& p, std::string t) -> asio::awaitable<void> {
      (void)co_await p.HandleTokenError(context::Background(), t, errors::Plain("registration rejected: no"));
    }(*provider_, token));
  }

  // Declared first and so destroyed last: the origin runs on one of these workers.
  async::Runtime rt_{2};
  std::atomic<int> served_{0};
  test::HTTPOrigin origin_{rt_.Worker(1), [this](const test::OriginRequest&, test::OriginConn& c) -> asio::awaitable<bool> {
                             // Incrementing before the answer is built makes the first token
                             // "tok-1".
                             const int n = ++served_;
                             co_return co_await c.Write(test::Answer(
                                 200, "", R"({"access_token":"tok-)" + std::to_string(n) + R"("})"));
                           }};
  std::shared_ptr<MetadataTokenProvider> provider_;
};

TEST_F(MetadataProviderTest, RegistrationsAtOnceCauseOneRequest) {
  std::string a, b;
  Err errs[2];
  async::TaskGroup group;
  auto get = [](TokenProvider& p, std::string& out, Err& err) -> asio::awaitable<void> {
    auto t = co_await p.GetToken(context::Background());
    if (t) out = *t; else err = t.error();
  };
  // Each task writes to its own string and error, and both are read only after the group has been
  // waited for.
  group.Spawn(rt_.Executor(0), get(*provider_, a, errs[0]));
  group.Spawn(rt_.Executor(1), get(*provider_, b, errs[1]));
  (void)async::RunBlocking(rt_.Executor(0), group.Wait());
  EXPECT_FALSE(errs[0]);
  EXPECT_EQ(a, "tok-1");
  // A failed second call would leave b empty, so this check covers errs[1] too.
  EXPECT_EQ(b, "tok-1");
  EXPECT_EQ(origin_.Requests().size(), 1u);
  EXPECT_EQ(origin_.Requests()[0].header.Get("Metadata"), "true");
}

TEST_F(MetadataProviderTest, RejectedTokenIsFetchedAnewAnyOtherKept) {
  EXPECT_EQ(Get(0), "tok-1");
  Reject("not-the-stored-one");  // the client compares with a fresh token (tok-2), kept nowhere
  EXPECT_EQ(Get(1), "tok-1");
  Reject("tok-1");  // dropped; the comparison fetches tok-3
  EXPECT_EQ(Get(0), "tok-4");
  // Two requests served callers (tok-1, tok-4) and two served comparisons (tok-2, tok-3).
  EXPECT_EQ(served_.load(), 4);
}

TEST_F(MetadataProviderTest, CloseEndsTheRefreshAndTokensStillCome) {
  EXPECT_FALSE(provider_->Close());
  // A repeated Close reports no error; the fixture's destructor relies on this when it closes once
  // more.
  EXPECT_FALSE(provider_->Close());
  EXPECT_EQ(Get(1), "tok-1");
}

TEST(MetadataProviderErrorsTest, FailuresNameTheMetadataToken) {
  async::Runtime rt(1);
  auto p = NewMetadataTokenProvider(context::Background(), "http://127.0.0.1:1/t", rt.Executor(0));
  ASSERT_TRUE(p.has_value());
  std::string text;
  (void)async::RunBlocking(rt.Executor(0), [](TokenProvider& p, std::string& out) -> asio::awaitable<void> {
    auto t = co_await p.GetToken(context::Background());
    if (!t) out = t.error().Text();
  }(**p, text));
  // Only the two leading layers of the message are fixed here; the connection failure that follows
  // them is left open.
  EXPECT_TRUE(text.starts_with("failed to get metadata token\nrequest IMDS token: ")) << text;
  EXPECT_FALSE((*p)->Close());
}

}  // namespace
}  // namespace tovik::auth
