/*
 * Splits "host:port" text at its last colon, joins the two halves again, and turns a port's digits
 * into a number; bad input comes back as an error value that names it. Splitting leaves the port
 * as unchecked text, so a caller who needs a number passes it on to ParsePort. Joining checks
 * nothing and adds brackets whenever the host holds a colon, even if it has brackets already.
 */
#include "net/http/hostport.hpp"

#include "framework/text/text.hpp"

namespace tovik::net::http {
namespace {

Result<HostPort> AddressError(std::string_view address, std::string_view why) {
  std::string text = "address ";
  text.append(address).append(": ").append(why);
  return std::unexpected(framework::errors::Plain(std::move(text)));
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return AddressError(address, kMissingPort);
  HostPort out;
  // Where a '[' or a ']' may no longer appear.
  std::size_t open_from = 0;
  std::size_t close_from = 0;
  // front() needs a non-empty address, which the colon found above guarantees.
  if (address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return AddressError(address, "missing ']' in address");
    if (close + 1 == address.size()) return AddressError(address, kMissingPort);
    // In "[::1]:80:90" the ']' is at 4 and the last colon at 8, so 5 != 8.
    if (close + 1 != colon) {
      // The ']' is followed by something else than the last colon.
      return AddressError(address, address[close + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    out.host = address.substr(1, close - 1);
    open_from = 1;
    close_from = close + 1;
  } else {
    out.host = address.substr(0, colon);
    if (out.host.find(':') != std::string::npos) return AddressError(address, kTooManyColons);
  }
  // Both searches run to the end of the address, port included, and skip only the bracket pair
  // already used: "[a]:8]0" starts at 3 and finds the ']' at 5.
  if (address.find('[', open_from) != std::string_view::npos) return AddressError(address, "unexpected '[' in address");
  if (address.find(']', close_from) != std::string_view::npos) return AddressError(address, "unexpected ']' in address");
  out.port = address.substr(colon + 1);
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  return JoinHostPort(host, std::to_string(port));
}

Result<std::uint16_t> ParsePort(std::string_view port) {
  std::uint32_t value = 0;
  // Five digits hold every valid port, so "00080" passes and "000080" does not. Longer input may
  // wrap value, but ok stays false.
  bool ok = !port.empty() && port.size() <= 5;
  for (char c : port) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (!ok || value > 65535) {
    return std::unexpected(framework::errors::Plain("invalid port " + framework::text::Quote(port)));
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace tovik::net::http
