/*
 * Runs the SDK against a token server on loopback and checks what goes over the wire and which
 * errors come back. In the SDKTest cases, a handler on the server scripts the answers, an SDK is
 * built whose token exchange address points at that server, and a coroutine is run to its end
 * before the results are compared. The handler must be set before the first call, and the server's
 * recorded calls show how many exchanges took place and with which credentials. The last test
 * needs no server, because there SDK::New itself fails.
 */
#include "sdk/conn/sdk.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <nlohmann/json.hpp>

#include "framework/async/runtime.hpp"
#include "sdk/auth/identity_service.hpp"
#include "tests/support/coro.hpp"
#include "tests/support/keys.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/token_server.hpp"
#include "tovik/grpc_status.pb.h"
#include "vantor/common/v1/service_error.pb.h"

namespace tovik::sdk::conn {
namespace {

namespace asio = boost::asio;
namespace async = framework::async;
namespace context = framework::context;
namespace errors = framework::errors;
using namespace std::chrono_literals;
using test::TokenServer;

// The key is generated on the first call and then shared by all tests in the process, so the cost
// of creating a 2048-bit RSA key is paid once.
const std::string& KeyPEM() {
  static const std::string pem = test::RSAKeyPEM(2048, test::KeyFormat::kPKCS1);
  return pem;
}

// The identity service on loopback, trusted through SSL_CERT_FILE, and a
// client for it whose refresh runs on a worker of its own.
class SDKTest : public ::testing::Test {
 protected:
  // The certificate path comes from server_, so server_ has to stay declared before trust_:
  // members are initialized in declaration order, not in the order of this list. The variable is
  // in place before a test body can call SDK::New.
  SDKTest() : trust_("SSL_CERT_FILE", server_.CertFile()) {}

  // The default timeout of 60s is far longer than a loopback call needs; the deadline test passes
  // a short one instead.
  std::shared_ptr<SDK> NewSDK(std::chrono::nanoseconds timeout = 60s) {
    auto key = auth::ParseRSAPrivateKey(KeyPEM());
    EXPECT_TRUE(key);
    Options options;
    options.Credentials = std::make_shared<auth::StaticServiceAccount>(auth::ServiceAccount{*key, "key-id", "sa-id"});
    options.Domain = "iam.tovik.example";
    options.Timeout = timeout;
    // The exchange service is mapped straight to the loopback address. Domain still shows up in
    // the audience of the signed JWT: "iam.tovik.example" becomes "tokens.iam.iam.tovik.example".
    options.Addresses = {{std::string(auth::kTokenExchangeServiceID), server_.Address()}};
    options.Executor = rt_.Executor(0);
    auto sdk = SDK::New(context::Background(), std::move(options));
    EXPECT_TRUE(sdk) << sdk.error().Text();
    return *sdk;
  }

  // Answers exchanges (no authorization) with "tok-<n>", n counting them.
  void IssueNumberedTokens(std::string token_type = "Bearer") {
    // The handler outlives this method, so token_type is captured by value; the counter is reached
    // through the fixture.
    server_.SetHandler([this, token_type](const TokenServer::Call& call, TokenServer::Reply& reply)
                           -> std::optional<grpc::Status> {
      // Calls that carry a bearer are turned away before the counter moves, so the numbers count
      // exchanges alone.
      if (!call.Meta("authorization").empty()) return grpc::Status(grpc::UNIMPLEMENTED, "not an exchange");
      // Incremented before use, so the first exchange gives "tok-1" and the second "tok-2".
      reply.access_token = "tok-" + std::to_string(++issued_);
      reply.token_type = token_type;
      return grpc::Status::OK;
    });
  }

  TokenServer server_;
  test::ScopedEnv trust_;
  async::Runtime rt_{1};
  std::atomic<int> issued_{0};
};

// Two callers ask at the same time and have to share one exchange. If each made its own, one of
// them would hold "tok-2" and the server would have recorded two calls.
TEST_F(SDKTest, ExchangesASignedJWTOnceForConcurrentCallers) {
  IssueNumberedTokens();
  auto sdk = NewSDK();
  // The two clock readings enclose the exchange, so the expiry has to lie between before + 3600s
  // and after + 3600s. That checks the lifetime without a guessed tolerance.
  const auto before = auth::WallClock::now();
  auto [a, b] = test::RunCoro([&]() -> asio::awaitable<std::pair<Result<auth::BearerToken>, Result<auth::BearerToken>>> {
    using namespace asio::experimental::awaitable_operators;
    const context::Context ctx;
    // The && operator starts both awaitables and resumes when both are done, so the second request
    // does not wait for the first one's result. Two co_await expressions in a row would only test
    // the cache.
    auto both = co_await (sdk->GetBearerToken(ctx) && sdk->GetBearerToken(ctx));
    // Each std::get moves out one element of the tuple, so the second is still intact after the
    // first has been taken.
    co_return std::make_pair(std::get<0>(std::move(both)), std::get<1>(std::move(both)));
  });
  const auto after = auth::WallClock::now();
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(a->Token, "tok-1");
  EXPECT_EQ(b->Token, "tok-1");
  EXPECT_GE(a->ExpiresAt, before + 3600s);
  EXPECT_LE(a->ExpiresAt, after + 3600s);

  const auto calls = server_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  EXPECT_EQ(call.grant_type, "urn:ietf:params:oauth:grant-type:token-exchange");
  EXPECT_EQ(call.requested_token_type, "urn:ietf:params:oauth:token-type:access_token");
  EXPECT_EQ(call.subject_token_type, "urn:ietf:params:oauth:token-type:jwt");
  EXPECT_EQ(call.Meta("authorization"), "");  // the exchange itself goes out unauthenticated
  // The two ids are not known in advance, so only their length is checked.
  EXPECT_EQ(call.Meta("x-request-id").size(), 36u);
  EXPECT_EQ(call.Meta("x-idempotency-key").size(), 36u);
  // rfind with position 0 can match only at the very start, which makes this a prefix test that
  // does not search the rest of the string.
  EXPECT_EQ(call.Meta("user-agent").rfind("vantor-kelbin/1.0.0 (private; linux ", 0), 0u) << call.Meta("user-agent");
  EXPECT_NE(call.Meta("user-agent").find(") grpc-c++/"), std::string::npos) << call.Meta("user-agent");

  const std::string& jwt = call.subject_token;
  // A JWT is header.payload.signature, and base64url text contains no dot, so the first and last
  // dots are the two separators. For "aa.bbb.cc" they are at 2 and 6, and the payload is 6 - 2 - 1
  // = 3 characters from position 3.
  const auto dot1 = jwt.find('.');
  const auto dot2 = jwt.rfind('.');
  const auto claims = nlohmann::json::parse(test::Base64URLDecode(jwt.substr(dot1 + 1, dot2 - dot1 - 1)));
  EXPECT_EQ(claims["iss"], "sa-id");
  EXPECT_EQ(claims["sub"], "sa-id");
  EXPECT_EQ(claims["aud"], nlohmann::json::array({"tokens.iam.iam.tovik.example"}));
  // The assertion is valid for 60 seconds, apart from the 3600 seconds of the token received for
  // it.
  EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>(), 60);
  // Compared as text and not as parsed JSON, so the order of the keys and the absence of blanks
  // are checked as well.
  EXPECT_EQ(test::Base64URLDecode(jwt.substr(0, dot1)), R"({"alg":"RS256","kid":"key-id","typ":"JWT"})");
  // The signature covers the encoded header and payload with the dot between them, which is
  // everything before dot2.
  EXPECT_TRUE(test::VerifyRS256(test::PublicKeyPEM(KeyPEM()), jwt.substr(0, dot2),
                                test::Base64URLDecode(jwt.substr(dot2 + 1))));
  // Closing twice is allowed, and the second call reports no error either.
  EXPECT_FALSE(sdk->Close());
  EXPECT_FALSE(sdk->Close());
}

// The comparison ignores case, and an absent type is refused just like a wrong one. The received
// value is quoted in the message, so an empty one shows as "".
TEST_F(SDKTest, TokenTypeMustBeBearer) {
  const std::pair<const char*, const char*> cases[] = {
      {"Bearer", ""},
      {"BEARER", ""},
      {"mac", "unsupported token received: expected Bearer, received \"mac\""},
      {"", "unsupported token received: expected Bearer, received \"\""},
  };
  for (const auto& [type, error] : cases) {
    IssueNumberedTokens(type);
    // A new SDK for each type, so that no token cached under the previous type can answer the
    // call.
    auto sdk = NewSDK();
    const context::Context ctx;
    auto token = test::RunCoro([&] { return sdk->GetBearerToken(ctx); });
    // An empty expected text marks the cases in which the exchange has to succeed.
    if (*error == '\0') {
      EXPECT_TRUE(token) << type;
    } else {
      ASSERT_FALSE(token) << type;
      EXPECT_EQ(token.error().Text(), error);
    }
  }
}

// Three token requests lead to two exchanges: the second is answered from the cache, and the third
// follows the rejection and has to fetch "tok-2".
TEST_F(SDKTest, HandleErrorLeadsToANewExchange) {
  IssueNumberedTokens();
  auto sdk = NewSDK();
  const context::Context ctx;
  auto first = test::RunCoro([&] { return sdk->GetBearerToken(ctx); });
  ASSERT_TRUE(first);
  auto cached = test::RunCoro([&] { return sdk->GetBearerToken(ctx); });
  EXPECT_EQ(cached->Token, "tok-1");
  // Just the token text is filled in and the other fields keep their defaults; that is enough for
  // the next request to exchange again.
  const auth::BearerToken rejected{.Token = first->Token};
  EXPECT_FALSE(test::RunCoro([&] { return sdk->Tokener()->HandleError(ctx, rejected, errors::Plain("rejected")); }));
  auto second = test::RunCoro([&] { return sdk->GetBearerToken(ctx); });
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Token, "tok-2");
  EXPECT_EQ(server_.Calls().size(), 2u);
}

// Follows a structured detail from the server to the error text. The ServiceError is packed as an
// Any into a rich status, whose bytes travel as the binary details of the gRPC status. The request
// ID takes another way, as a response header.
TEST_F(SDKTest, ServiceErrorDetailsAreRendered) {
  server_.SetHandler([](const TokenServer::Call&, TokenServer::Reply& reply) -> std::optional<grpc::Status> {
    vantor::common::v1::ServiceError detail;
    detail.set_service("iam");
    detail.set_code("SA_NOT_FOUND");
    detail.mutable_resource_not_found()->set_resource_id("sa-id");
    tovik::grpcstatus::Status rich;
    rich.set_code(grpc::NOT_FOUND);
    rich.set_message("no such account");
    rich.add_details()->PackFrom(detail);
    reply.header.emplace_back("x-request-id", "req-7");
    return grpc::Status(grpc::NOT_FOUND, "no such account", rich.SerializeAsString());
  });
  auto sdk = NewSDK();
  const context::Context ctx;
    auto token = test::RunCoro([&] { return sdk->GetBearerToken(ctx); });
  ASSERT_FALSE(token);
  // The request ID stands on a line of its own because a detail follows, and the detail is
  // indented by two blanks below its heading.
  EXPECT_EQ(token.error().Text(),
            "exchange token: rpc error: code = NotFound desc = no such account\nrequest = req-7\n"
            "caused by service error:\n  Resource not found SA_NOT_FOUND: service iam, resource ID: sa-id");
  // The code is still found beneath the "exchange token" prefix and the service error.
  EXPECT_EQ(serviceerror::CodeOf(token.error()), serviceerror::GRPCCode::kNotFound);
}

// Both cases make the same four calls: exchange, call with "tok-1", exchange, call with "tok-2".
// They differ in the answer to the last one, and a second refusal is handed to the caller without
// a third attempt.
TEST_F(SDKTest, UnauthenticatedIsRetriedOnceWithNewCredentials) {
  struct Case {
    const char* name;
    const char* accepted;  // the bearer the authenticated call accepts
    bool ok;
    std::size_t calls;     // exchanges and authenticated calls together
  };
  const Case cases[] = {
      {"second token accepted", "Bearer tok-2", true, 4},
      {"refused twice", "never", false, 4},
  };
  for (const auto& c : cases) {
    // Each case has a server of its own, so recorded calls and token numbers start afresh. The
    // trusted certificate has to follow, since the fixture's setting names the one of server_.
    TokenServer server;
    test::ScopedEnv trust("SSL_CERT_FILE", server.CertFile());
    std::atomic<int> issued{0};
    server.SetHandler([&](const TokenServer::Call& call, TokenServer::Reply& reply) -> std::optional<grpc::Status> {
      const std::string auth = call.Meta("authorization");
      if (auth.empty()) {
        reply.access_token = "tok-" + std::to_string(++issued);
        return grpc::Status::OK;
      }
      if (auth != c.accepted) return grpc::Status(grpc::UNAUTHENTICATED, "token rejected");
      // Exchanges and authenticated calls use the same method here, so the answer to the latter
      // gets a text that cannot be mistaken for an issued token.
      reply.access_token = "payload";
      return grpc::Status::OK;
    });
    auto key = auth::ParseRSAPrivateKey(KeyPEM());
    Options options;
    options.Credentials = std::make_shared<auth::StaticServiceAccount>(auth::ServiceAccount{*key, "k", "sa"});
    options.Domain = "iam.tovik.example";
    options.Addresses = {{std::string(auth::kTokenExchangeServiceID), server.Address()}};
    options.Executor = rt_.Executor(0);
    auto sdk = SDK::New(context::Background(), std::move(options));
    ASSERT_TRUE(sdk);
    auto result = test::RunCoro([&]() -> asio::awaitable<Result<auth::ExchangeTokenResponse>> {
      const auth::ExchangeTokenRequest request;
      // Default options send the call with a bearer, unlike the SDK's own exchange, which goes out
      // without one.
      const CallOptions authenticated;
      const context::Context ctx;
      co_return co_await (*sdk)->Exchange(ctx, request, authenticated);
    });
    const auto calls = server.Calls();
    // Has to stop the test on a mismatch, because the next checks index up to calls[3].
    ASSERT_EQ(calls.size(), c.calls) << c.name;
    EXPECT_EQ(calls[1].Meta("authorization"), "Bearer tok-1") << c.name;
    EXPECT_EQ(calls[3].Meta("authorization"), "Bearer tok-2") << c.name;
    if (c.ok) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().Text();
      EXPECT_EQ(result->AccessToken, "payload");
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(serviceerror::CodeOf(result.error()), serviceerror::GRPCCode::kUnauthenticated);
    }
    EXPECT_FALSE((*sdk)->Close());
  }
}

TEST_F(SDKTest, AServerThatNeverAnswersHitsTheDeadline) {
  // An empty optional means no status at all, so the call stays open until the client's 300ms
  // timeout ends it.
  server_.SetHandler([](const TokenServer::Call&, TokenServer::Reply&) { return std::optional<grpc::Status>(); });
  auto sdk = NewSDK(300ms);
  const context::Context ctx;
    auto token = test::RunCoro([&] { return sdk->GetBearerToken(ctx); });
  ASSERT_FALSE(token);
  EXPECT_TRUE(IsTimeoutError(token.error()));
  // Only the beginning is compared, as the description after the code comes from the gRPC library.
  EXPECT_EQ(token.error().Text().rfind("exchange token: kelbin request timeout: rpc error: code = DeadlineExceeded", 0),
            0u)
      << token.error().Text();
}

TEST(SDKNewTest, ConstructionErrors) {
  async::Runtime rt(1);
  const auto env = [](std::map<std::string, std::string> vars) {
    return GetenvFunc([vars](const char* name) -> const char* {
      auto it = vars.find(name);
      return it == vars.end() ? nullptr : it->second.c_str();
    });
  };
  struct Case {
    const char* name;
    std::optional<std::string> domain;
    GetenvFunc getenv;
    std::string error;
  };
  // A domain that is absent and one that is empty are told apart by separate messages. The last
  // two cases give a usable domain, "d", so that construction gets as far as reading the
  // environment.
  const Case cases[] = {
      {"no domain", std::nullopt, env({}), "missing mandatory kelbin.WithDomain option or kelbin.WithConfigReader option"},
      {"empty domain", "", env({}), "empty domain provided"},
      {"bad keep-alive", "d", env({{"VANTOR_GRPC_KEEPALIVE_TIMEOUT", "0"}}),
       "VANTOR_GRPC_KEEPALIVE_TIMEOUT must be positive when keepalive is enabled"},
      {"unreadable roots", "d", env({{"SSL_CERT_FILE", "/nonexistent/ca.pem"}}),
       "read SSL_CERT_FILE /nonexistent/ca.pem: cannot open the file"},
  };
  for (const auto& c : cases) {
    Options options;
    options.Domain = c.domain;
    options.Getenv = c.getenv;
    options.Executor = rt.Executor(0);
    auto sdk = SDK::New(context::Background(), std::move(options));
    ASSERT_FALSE(sdk) << c.name;
    EXPECT_EQ(sdk.error().Text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace tovik::sdk::conn
