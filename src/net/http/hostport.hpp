#pragma once

// Network addresses written as "host:port", split and joined one way for the
// whole agent (the edge address, listen addresses, test clients).
//
//   auto hp = http::SplitHostPort("[::1]:8443");   // {"::1", "8443"}
//   auto port = http::ParsePort(hp->port);          // 8443
//   http::JoinHostPort("::1", "8443");              // "[::1]:8443"
//
// The rules are Go's net.SplitHostPort: the port follows the last colon; a
// host holding colons (an IPv6 literal) is written in brackets; the host and
// the port may be empty (":80" listens on every address). Errors read
// `address <addr>: <why>`, why being "missing port in address", "too many
// colons in address", "missing ']' in address", "unexpected '[' in address"
// or "unexpected ']' in address".
//
// Thread safety: pure functions.

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/errors/err.hpp"

namespace tovik::net::http {

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // as written, possibly a service name or empty
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

Result<HostPort> SplitHostPort(std::string_view address);

// "host:port", with brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, std::uint16_t port);

// A decimal port number 0-65535 (digits only); an error otherwise, reading
// `invalid port "<port>"`.
Result<std::uint16_t> ParsePort(std::string_view port);

}  // namespace tovik::net::http
