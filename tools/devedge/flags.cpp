/*
 * Turns the command line into a Flags value and produces the usage text, both from one table of
 * options. Each table row pairs a name and help text with a setter that writes straight into a
 * Flags object and returns an error message, where an empty string means success. ParseFlags runs
 * the arguments through that table, then checks the one rule that spans two options. Usage builds
 * the same table over a throwaway object, so help and parsing share their option names.
 */
#include "tools/devedge/flags.hpp"

#include "framework/flags/flags.hpp"
#include "net/http/hostport.hpp"

namespace tovik::devedge {
namespace {

namespace flags = framework::flags;
using Outcome = FlagsResult::Outcome;

// Cuts at commas and drops empty items, so "a,,b," gives {"a", "b"} and "," gives an empty list.
// Spaces are kept as part of an item.
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    if (std::string_view item = text.substr(0, comma); !item.empty()) out.emplace_back(item);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return out;
}

// Copies the view into the field, so the field doesn't depend on the argument's storage. Any text
// is accepted, hence the constant empty result.
std::string Text(std::string& field, std::string_view value) {
  field = std::string(value);
  return {};
}

// A port option ("0": a free one) into `field`.
std::string Port(std::optional<std::uint16_t>& field, std::string_view name, std::string_view value) {
  // On a bad value the field keeps what it held; an unset field thus stays distinct from an
  // explicit 0.
  auto port = net::http::ParsePort(value);
  if (!port) return "invalid value \"" + std::string(value) + "\" for -" + std::string(name);
  field = *port;
  return {};
}

// The options, writing into `f`.
std::vector<flags::Flag> Table(Flags& f) {
  // The setters hold `f` by reference, so the table must not be used after `f` is gone. Defaults
  // quoted in the help are literal text, not read from `f`; change both together.
  return {
      {"listen", "string", "host:port agents connect to (port 0: a free one) (default \"127.0.0.1:18443\")",
       [&f](std::string_view v) { return Text(f.listen, v); }},
      {"alpn", "string", "TLS protocols accepted from agents, by preference (default \"tovik2,h2\")",
       [&f](std::string_view v) {
         // Replaces the whole list rather than adding to it, so the last -alpn wins.
         f.alpn = SplitList(v);
         return f.alpn.empty() ? std::string("-alpn needs at least one protocol") : std::string();
       }},
      {"cert", "string", "PEM certificate chain (default: a certificate made at start)",
       [&f](std::string_view v) { return Text(f.cert_file, v); }},
      {"key", "string", "PEM private key of -cert", [&f](std::string_view v) { return Text(f.key_file, v); }},
      {"cert-out", "string",
       "where the certificate made at start is written, for the agent's SSL_CERT_FILE, with its key in <file>.key; "
       "both are reused when they exist (default \"tovik-devedge.crt\")",
       [&f](std::string_view v) { return Text(f.cert_out, v); }},
      {"public-address", "string", "address the public ports listen on (default \"127.0.0.1\")",
       [&f](std::string_view v) { return Text(f.public_address, v); }},
      {"service", "value",
       "NAME=TYPE[:PORT], TYPE http or tcp: a public port for a service (repeatable); published for agents "
       "without a control plane",
       [&f](std::string_view v) {
         auto spec = ParseServiceSpec(v);
         if (!spec) return spec.error().Text();
         // Appends, which is what makes the option repeatable; command-line order is kept.
         f.services.push_back(*spec);
         return std::string();
       }},
      {"token-file", "string", "file holding the bearer token agents must present (default: any token accepted)",
       [&f](std::string_view v) { return Text(f.token_file, v); }},
      {"metadata-port", "int",
       "serve a fake metadata token endpoint on this port of 127.0.0.1 (0: a free one), handing out the -token-file "
       "token or one made at start",
       [&f](std::string_view v) { return Port(f.metadata_port, "metadata-port", v); }},
      {"admin-port", "int",
       "serve the admin endpoint on this port of 127.0.0.1 (0: a free one; no credentials asked, a local dev tool): "
       "POST /agents/gettoken or /agents/drain calls that method on every agent connected over tovik2",
       [&f](std::string_view v) { return Port(f.admin_port, "admin-port", v); }},
      {"state-file", "string", "JSON file rewritten with the listen address, agents and public endpoints",
       [&f](std::string_view v) { return Text(f.state_file, v); }},
      {"log-level", "string", "debug, info, warn or error (default \"info\")",
       [&f](std::string_view v) { return Text(f.log_level, v); }},
      {"log-format", "string", "color, text or json (default \"color\")",
       [&f](std::string_view v) { return Text(f.log_format, v); }},
  };
}

}  // namespace

FlagsResult ParseFlags(std::span<const std::string_view> args) {
  FlagsResult result;
  const flags::ParseResult parsed = flags::Parse(args, Table(result.flags));
  result.outcome = parsed.outcome;
  result.error = parsed.error;
  // True when exactly one of the two is set: -cert a.pem alone compares false with true. Checking
  // only after kOk keeps an earlier error or other outcome from being overwritten.
  if (result.outcome == Outcome::kOk && result.flags.cert_file.empty() != result.flags.key_file.empty()) {
    result.outcome = Outcome::kError;
    result.error = "-cert and -key go together";
  }
  return result;
}

std::string Usage(std::string_view program) {
  // Exists only to give the setters something to bind to; its values don't reach the caller.
  Flags unused;
  return flags::Usage(program, Table(unused));
}

}  // namespace tovik::devedge
