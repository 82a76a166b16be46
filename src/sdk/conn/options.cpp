/*
 * Turns environment variables, the host's uname data and service IDs into the settings a gRPC
 * client dials with. Lookup folds unset and blank into one empty result, Duration builds on it,
 * and KeepAliveFromEnv checks the values against each other once all are parsed.
 * ResolveServiceAddress joins a prefix to what DomainWithPort returns. The timeout error's class
 * is local to this file, so other code makes and recognises it through the two functions at the
 * end.
 */
#include "sdk/conn/options.hpp"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <cstdlib>

#include "framework/config/decode.hpp"
#include "framework/errors/error.hpp"
#include "framework/text/text.hpp"
#include "sdk/auth/identity_service.hpp"

namespace tovik::sdk::conn {

namespace errors = framework::errors;
namespace text = framework::text;

namespace {

// The client library's own version, for the user agent.
constexpr std::string_view kClientVersion = "1.0.0";

class TimeoutError final : public errors::ErrorNode {
 public:
  // The base class is initialised before cause_, so the text is read before the move empties the
  // parameter.
  explicit TimeoutError(Err cause) : ErrorNode("kelbin request timeout: " + cause.Text()), cause_(std::move(cause)) {}
  Err Unwrap() const override { return cause_; }

 private:
  Err cause_;
};

// A variable's trimmed value, or empty when it is unset or blank.
std::string Lookup(const GetenvFunc& getenv, const char* name) {
  // An empty GetenvFunc means the process environment; calling it would throw
  // std::bad_function_call.
  const char* v = getenv ? getenv(name) : std::getenv(name);
  return v == nullptr ? std::string() : std::string(text::TrimSpace(v));
}

// Gives the fallback only for an unset or blank variable; a malformed value is an error. Zero
// passes, since KeepAliveFromEnv gives it a meaning.
Result<std::chrono::nanoseconds> Duration(const GetenvFunc& getenv, const char* name,
                                          std::chrono::nanoseconds fallback) {
  const std::string v = Lookup(getenv, name);
  if (v.empty()) return fallback;
  auto d = text::ParseDuration(v);
  if (!d) return std::unexpected(errors::Plain(fmt::format("parse {}: {}", name, d.error())));
  if (*d < std::chrono::nanoseconds::zero()) {
    return std::unexpected(errors::Plain(fmt::format("{} must not be negative", name)));
  }
  return *d;
}

std::string Arch(std::string_view machine) {
  if (machine == "x86_64") return "amd64";
  if (machine == "aarch64") return "arm64";
  if (machine == "i686" || machine == "i386") return "386";
  return std::string(machine);
}

}  // namespace

Result<KeepAlive> KeepAliveFromEnv(const GetenvFunc& getenv) {
  KeepAlive ka;
  auto time = Duration(getenv, kEnvKeepAliveTime, ka.Time);
  if (!time) return std::unexpected(time.error());
  auto timeout = Duration(getenv, kEnvKeepAliveTimeout, ka.Timeout);
  if (!timeout) return std::unexpected(timeout.error());
  if (const std::string v = Lookup(getenv, kEnvKeepAlivePermitWithoutStream); !v.empty()) {
    auto b = framework::config::ParseBool(v);
    if (!b) return std::unexpected(errors::Prefix(fmt::format("parse {}: ", kEnvKeepAlivePermitWithoutStream), b.error()));
    ka.PermitWithoutStream = *b;
  }
  ka.Time = *time;
  ka.Timeout = *timeout;
  // Judged only after both durations are known: time 0 with timeout 0 passes as switched off,
  // while the default time of 20s with timeout 0 is refused.
  ka.Enabled = ka.Time > std::chrono::nanoseconds::zero();
  if (ka.Enabled && ka.Timeout == std::chrono::nanoseconds::zero()) {
    return std::unexpected(
        errors::Plain(fmt::format("{} must be positive when keepalive is enabled", kEnvKeepAliveTimeout)));
  }
  return ka;
}

std::string UserAgent(std::string_view prefix) {
  struct utsname u{};
  std::string os = "unknown";
  std::string arch = "unknown";
  if (uname(&u) == 0) {
    os = text::ToLower(u.sysname);
    arch = Arch(u.machine);
  }
  std::string ua = fmt::format("vantor-kelbin/{} (private; {} {}; g++/{})", kClientVersion, os, arch, __VERSION__);
  return prefix.empty() ? ua : fmt::format("{} {}", prefix, ua);
}

std::string DomainWithPort(std::string_view domain) {
  std::string out(domain);
  if (out.find(':') == std::string::npos) out += ":443";
  return out;
}

Result<std::string> ResolveServiceAddress(std::string_view service_id, std::string_view domain) {
  std::vector<std::string_view> parts;
  // Splits at the dots and keeps the piece after the last one, so "vantor.iam" gives two parts and
  // fails the check for three below.
  for (std::size_t start = 0;;) {
    const auto dot = service_id.find('.', start);
    parts.push_back(service_id.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 3 || parts[0] != "vantor") {
    return std::unexpected(errors::Plain(fmt::format("unknown service {}", service_id)));
  }
  // The second part is the default, as in "compute" for "vantor.compute.v1.InstanceService"; a
  // table entry replaces it only when the whole ID matches.
  std::string_view prefix = parts[1];
  for (const auto& entry : auth::kServiceAddressPrefixes) {
    if (entry.service_id == service_id) prefix = entry.prefix;
  }
  return fmt::format("{}.{}", prefix, DomainWithPort(domain));
}

Err NewTimeoutError(Err cause) { return Err(std::make_shared<TimeoutError>(std::move(cause))); }

bool IsTimeoutError(const Err& err) { return errors::As<TimeoutError>(err) != nullptr; }

}  // namespace tovik::sdk::conn
