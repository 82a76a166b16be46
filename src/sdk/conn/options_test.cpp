/*
 * Checks the exact values and error texts of the option helpers, so rewording a message breaks a
 * test. The keep-alive cases run from a table with an injected environment and don't depend on the
 * variables of the machine running them. The user agent test reads the real uname and expects
 * Linux.
 */
#include "sdk/conn/options.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tovik::sdk::conn {
namespace {

using namespace std::chrono_literals;

// Each row gives either an expected error or the full expected settings; rows with an error leave
// `want` at its defaults, which are not compared.
TEST(KeepAliveTest, FromEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string error;  // empty: no error
    KeepAlive want{};
  };
  const Case cases[] = {
      {"defaults", {}, "", {true, 20s, 10s, true}},
      {"blank counts as unset", {{kEnvKeepAliveTime, "  "}, {kEnvKeepAlivePermitWithoutStream, " "}}, "",
       {true, 20s, 10s, true}},
      {"values trimmed", {{kEnvKeepAliveTime, " 1m30s "}, {kEnvKeepAliveTimeout, "5s"}, {kEnvKeepAlivePermitWithoutStream, "F"}},
       "", {true, 90s, 5s, false}},
      {"zero time switches it off", {{kEnvKeepAliveTime, "0"}, {kEnvKeepAliveTimeout, "0"}}, "", {false, 0s, 0s, true}},
      {"zero timeout with keep-alive on", {{kEnvKeepAliveTimeout, "0"}},
       "VANTOR_GRPC_KEEPALIVE_TIMEOUT must be positive when keepalive is enabled"},
      {"no unit", {{kEnvKeepAliveTime, "30"}}, "parse VANTOR_GRPC_KEEPALIVE_TIME: time: missing unit in duration \"30\""},
      {"negative", {{kEnvKeepAliveTimeout, "-1s"}}, "VANTOR_GRPC_KEEPALIVE_TIMEOUT must not be negative"},
      {"bad boolean", {{kEnvKeepAlivePermitWithoutStream, "yes"}},
       "parse VANTOR_GRPC_KEEPALIVE_PERMIT_WITHOUT_STREAM: strconv.ParseBool: parsing \"yes\": invalid syntax"},
  };
  for (const auto& c : cases) {
    // Returns pointers into the row's own map, which outlives the call, and null for a missing
    // name, as std::getenv does.
    const GetenvFunc getenv = [&c](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    auto ka = KeepAliveFromEnv(getenv);
    if (!c.error.empty()) {
      ASSERT_FALSE(ka) << c.name;
      EXPECT_EQ(ka.error().Text(), c.error) << c.name;
      continue;
    }
    // Stops the test here on failure, because the lines below dereference the result.
    ASSERT_TRUE(ka) << c.name << ": " << ka.error().Text();
    EXPECT_EQ(ka->Enabled, c.want.Enabled) << c.name;
    EXPECT_EQ(ka->Time, c.want.Time) << c.name;
    EXPECT_EQ(ka->Timeout, c.want.Timeout) << c.name;
    EXPECT_EQ(ka->PermitWithoutStream, c.want.PermitWithoutStream) << c.name;
  }
}

// Covers a prefix taken from the service table, a port that is kept rather than replaced by 443,
// and a prefix taken from the ID itself. The last two IDs fail for different reasons: a foreign
// first part, and too few parts.
TEST(ResolveTest, ServiceAddresses) {
  EXPECT_EQ(*ResolveServiceAddress("vantor.iam.v1.TokenExchangeService", "iam.tovik.example"),
            "tokens.iam.iam.tovik.example:443");
  EXPECT_EQ(*ResolveServiceAddress("vantor.iam.v1.TokenExchangeService", "d.example:8443"), "tokens.iam.d.example:8443");
  EXPECT_EQ(*ResolveServiceAddress("vantor.compute.v1.InstanceService", "d.example"), "compute.d.example:443");
  EXPECT_EQ(ResolveServiceAddress("other.iam.v1.X", "d").error().Text(), "unknown service other.iam.v1.X");
  EXPECT_EQ(ResolveServiceAddress("vantor.iam", "d").error().Text(), "unknown service vantor.iam");
}

// Architecture and compiler version vary by machine, so only the fixed pieces around them are
// compared.
TEST(UserAgentTest, ProductPlatformRuntime) {
  const std::string ua = UserAgent();
  EXPECT_EQ(ua.rfind("vantor-kelbin/1.0.0 (private; linux ", 0), 0u) << ua;
  EXPECT_NE(ua.find("; g++/"), std::string::npos) << ua;
  EXPECT_EQ(ua.back(), ')');
  EXPECT_EQ(UserAgent("tovik-agent/1.0.0"), "tovik-agent/1.0.0 " + ua);
}

// The wrapper must keep the original error reachable through Unwrap, and the bare cause must not
// itself count as a timeout error.
TEST(TimeoutErrorTest, WrapsTheCallError) {
  const Err cause = framework::errors::Plain("rpc error: code = DeadlineExceeded desc = x");
  const Err err = NewTimeoutError(cause);
  EXPECT_EQ(err.Text(), "kelbin request timeout: rpc error: code = DeadlineExceeded desc = x");
  EXPECT_EQ(err.Unwrap(), cause);
  EXPECT_TRUE(IsTimeoutError(err));
  EXPECT_FALSE(IsTimeoutError(cause));
}

}  // namespace
}  // namespace tovik::sdk::conn
