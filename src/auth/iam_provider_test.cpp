/*
 * Checks the service-account provider at its two ends: construction errors, compared by their full
 * text, and the life of a token. The second test runs against a local token server that numbers
 * the tokens it issues, so a token's text tells which exchange produced it.
 */
#include "auth/iam_provider.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "framework/async/runtime.hpp"
#include "framework/errors/error.hpp"
#include "sdk/auth/identity_service.hpp"
#include "tests/support/coro.hpp"
#include "tests/support/keys.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/token_server.hpp"

namespace tovik::auth {
namespace {

namespace asio = boost::asio;
namespace async = framework::async;
namespace context = framework::context;
namespace errors = framework::errors;

TEST(IAMTokenProviderTest, ConstructionFailsBeforeAnyNetwork) {
  test::TempDir dir;
  async::Runtime rt(1);
  const std::string rsa = dir.Write("rsa.pem", test::RSAKeyPEM(2048, test::KeyFormat::kPKCS8));
  const std::string ec = dir.Write("ec.pem", test::ECKeyPEM());
  struct Case {
    const char* name;
    std::string domain, path, error;
  };
  // Each row breaks one thing. The key is read before the client is built, so the domain row needs
  // a valid RSA key to get as far as the client's error.
  const Case cases[] = {
      {"not rsa", "d", ec, "failed to read service account credentials\nprivate key is not an RSA key (EC)"},
      {"missing", "d", dir.Sub("none.pem"),
       "failed to read service account credentials\nopen " + dir.Sub("none.pem") + ": No such file or directory"},
      {"no domain", "", rsa,
       "failed to create kelbin client\nmissing mandatory kelbin.WithDomain option or kelbin.WithConfigReader option"},
  };
  for (const auto& c : cases) {
    auto p = NewIAMTokenProvider(context::Background(), c.domain, "sa", "kid", c.path, rt.Executor(0));
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().Text(), c.error) << c.name;
  }
}

TEST(IAMTokenProviderTest, OneExchangeUntilTheTokenIsRejected) {
  test::TokenServer server;
  // Set before the provider is built, so that the local server's certificate is the trusted one
  // for the length of this test.
  test::ScopedEnv trust("SSL_CERT_FILE", server.CertFile());
  std::atomic<int> issued{0};
  server.SetHandler([&](const test::TokenServer::Call&, test::TokenServer::Reply& reply) {
    // The first exchange gives tok-1, the second tok-2.
    reply.access_token = "tok-" + std::to_string(++issued);
    return std::optional<grpc::Status>(grpc::Status::OK);
  });
  test::TempDir dir;
  async::Runtime rt(1);
  sdk::conn::Options client;
  // Sends the token exchange to the local server instead of an address derived from the domain.
  client.Addresses = {{std::string(sdk::auth::kTokenExchangeServiceID), server.Address()}};
  auto p = NewIAMTokenProvider(context::Background(), "iam.tovik.example", "sa", "kid",
                               dir.Write("sa.pem", test::RSAKeyPEM(2048, test::KeyFormat::kPKCS1)), rt.Executor(0),
                               std::move(client));
  ASSERT_TRUE(p) << p.error().Text();
  const context::Context ctx;
  auto a = test::RunCoro([&] { return (*p)->GetToken(ctx); });
  auto b = test::RunCoro([&] { return (*p)->GetToken(ctx); });
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(*a, "tok-1");
  EXPECT_EQ(*b, "tok-1");
  // Two GetToken calls and one exchange: the second token came from the cache.
  EXPECT_EQ(server.Calls().size(), 1u);
  // A false Err means the rejection was handled. It drops the cached tok-1, so the next GetToken
  // makes a second exchange and returns tok-2.
  EXPECT_FALSE(test::RunCoro([&] { return (*p)->HandleTokenError(ctx, *a, errors::New("registration rejected")); }));
  auto c = test::RunCoro([&] { return (*p)->GetToken(ctx); });
  EXPECT_EQ(*c, "tok-2");
  EXPECT_FALSE((*p)->Close());
}

}  // namespace
}  // namespace tovik::auth
