#pragma once

// What the API client takes from its environment: keep-alive settings from
// the VANTOR_GRPC_ variables, its user agent, and service addresses from the
// identity domain.
//
//   auto ka = KeepAliveFromEnv();          // "parse VANTOR_GRPC_KEEPALIVE_TIME: ..." on a bad value
//   ResolveServiceAddress("vantor.iam.v1.TokenExchangeService", "iam.tovik.example")
//       // "tokens.iam.iam.tovik.example:443"
//
// Thread safety: pure functions (KeepAliveFromEnv reads the environment).

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "framework/errors/err.hpp"

namespace tovik::sdk::conn {

inline constexpr const char* kEnvKeepAliveTime = "VANTOR_GRPC_KEEPALIVE_TIME";
inline constexpr const char* kEnvKeepAliveTimeout = "VANTOR_GRPC_KEEPALIVE_TIMEOUT";
inline constexpr const char* kEnvKeepAlivePermitWithoutStream = "VANTOR_GRPC_KEEPALIVE_PERMIT_WITHOUT_STREAM";

struct KeepAlive {
  bool Enabled = true;  // false when the time is zero
  std::chrono::nanoseconds Time = std::chrono::seconds(20);
  std::chrono::nanoseconds Timeout = std::chrono::seconds(10);
  bool PermitWithoutStream = true;
};

// Reads an environment variable; null when unset.
using GetenvFunc = std::function<const char*(const char*)>;

// The three variables, each counting only when set and not blank (values
// trimmed). Errors: "parse <VAR>: <cause>", "<VAR> must not be negative",
// "VANTOR_GRPC_KEEPALIVE_TIMEOUT must be positive when keepalive is enabled".
Result<KeepAlive> KeepAliveFromEnv(const GetenvFunc& getenv = {});

// "vantor-kelbin/<version> (private; <os> <arch>; <runtime>/<version>)",
// with `prefix` and a blank in front when not empty.
std::string UserAgent(std::string_view prefix = {});

// The domain with ":443" appended when it has no port.
std::string DomainWithPort(std::string_view domain);

// The conventional address of a "vantor.<name>..." service ID: its prefix
// from the service table (or <name>) + "." + the domain with its port.
// Errors: "unknown service <id>".
Result<std::string> ResolveServiceAddress(std::string_view service_id, std::string_view domain);

// The error of a call that outlived its own timeout:
// "kelbin request timeout: <call error>"; Unwrap gives the call's error.
Err NewTimeoutError(Err cause);
bool IsTimeoutError(const Err& err);

}  // namespace tovik::sdk::conn
