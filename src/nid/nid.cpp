/*
 * Checks resource IDs, splits their text into four parts and joins them again. One rule function
 * per part serves both the IsValid methods and the pattern matcher. Parse works in two stages:
 * MatchPattern finds the borders with a deliberately loose weak-ID group, then the New functions
 * apply the strict rules and copy the parts out of the input. A malformed weak ID thus gets its
 * own message instead of a pattern mismatch.
 */
#include "nid/nid.hpp"

#include <fmt/format.h>

#include <optional>

#include "framework/text/text.hpp"

namespace tovik::nid {
namespace {

namespace errors = framework::errors;
using framework::text::Quote;

// Plain ASCII ranges keep the locale out of it, and bytes above 127 fail whether char is signed or
// not.
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsLowerOrDigit(char c) { return IsLower(c) || (c >= '0' && c <= '9'); }

bool TypeRule(std::string_view s) {
  // The length is tested before s[0] is read, so an empty text is refused without being indexed.
  if (s.size() < 3 || s.size() > 50 || !IsLower(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!IsLowerOrDigit(c)) return false;
  }
  return true;
}

bool RoutingCodeRule(std::string_view s) {
  return s.size() == 3 && IsLower(s[0]) && IsLowerOrDigit(s[1]) && IsLowerOrDigit(s[2]);
}

bool WeakIDRule(std::string_view s) {
  // back() needs a non-empty view, hence the size test first. A leading '-' is allowed: "-a"
  // passes, "a-" does not.
  if (s.size() < 2 || s.size() > 72 || s.back() == '-') return false;
  for (char c : s) {
    if (!IsLowerOrDigit(c) && c != '-') return false;
  }
  return s.find("--") == std::string_view::npos;
}

// A reserved part that is present: [a-z-][a-z0-9-]{0,9}.
bool PresentReservedRule(std::string_view s) {
  // Unlike a weak ID, a reserved part may contain "--" or end in '-', so both r1--r2 and a lone
  // '-' pass.
  if (s.empty() || s.size() > 10 || !(IsLower(s[0]) || s[0] == '-')) return false;
  for (char c : s.substr(1)) {
    if (!IsLowerOrDigit(c) && c != '-') return false;
  }
  return true;
}

// Views into the text given to MatchPattern, valid only while that text lives. An empty reserved
// view means the part was absent.
struct Groups {
  std::string_view type, code, weak, reserved;
};

// Hand-written equivalent of kPattern. The type group cannot hold "-", so it
// ends at the first one; the routing code is the next three bytes; the weak
// ID (any characters but a newline, at least one) is lazy, so it is the
// shortest prefix of the rest after which either the end or "--" and a whole
// reserved part follows.
std::optional<Groups> MatchPattern(std::string_view s) {
  const std::size_t dash = s.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  Groups g;
  g.type = s.substr(0, dash);
  if (!TypeRule(g.type)) return std::nullopt;
  std::string_view rest = s.substr(dash + 1);
  // Three bytes of routing code plus at least one of weak ID; "abc-e00" leaves just three and is
  // refused.
  if (rest.size() < 4) return std::nullopt;
  g.code = rest.substr(0, 3);
  if (!RoutingCodeRule(g.code)) return std::nullopt;
  rest.remove_prefix(3);
  // For "xy--r1--r2", i = 1 leaves "y--r1--r2" and goes on; i = 2 leaves "--r1--r2", whose r1--r2
  // is a valid reserved part, so the weak ID is xy. For "xy--" nothing valid follows the dashes,
  // so the loop runs to the end and takes all four characters.
  for (std::size_t i = 1; i <= rest.size(); ++i) {
    // Tested before a match is accepted, so a newline at the very end is refused too.
    if (rest[i - 1] == '\n') return std::nullopt;
    const std::string_view tail = rest.substr(i);
    if (tail.empty() || (tail.starts_with("--") && PresentReservedRule(tail.substr(2)))) {
      g.weak = rest.substr(0, i);
      if (!tail.empty()) g.reserved = tail.substr(2);
      return g;
    }
  }
  return std::nullopt;
}

}  // namespace

bool Type::IsValid() const { return TypeRule(String()); }
bool RoutingCode::IsValid() const { return RoutingCodeRule(String()); }
bool WeakID::IsValid() const { return WeakIDRule(String()); }
bool Reserved::IsValid() const { return String().empty() || PresentReservedRule(String()); }

Result<Type> NewType(std::string_view s) {
  Type t{std::string(s)};
  if (!t.IsValid()) return std::unexpected(errors::Plain(fmt::format("type {} is invalid", Quote(s))));
  return t;
}

Result<RoutingCode> NewRoutingCode(std::string_view s) {
  RoutingCode c{std::string(s)};
  if (!c.IsValid()) return std::unexpected(errors::Plain(fmt::format("routing code {} is invalid", Quote(s))));
  return c;
}

Result<WeakID> NewWeakID(std::string_view s) {
  WeakID w{std::string(s)};
  if (!w.IsValid()) return std::unexpected(errors::Plain(fmt::format("weak id {} is invalid", Quote(s))));
  return w;
}

Result<Reserved> NewReserved(std::string_view s) {
  Reserved r{std::string(s)};
  if (!r.IsValid()) return std::unexpected(errors::Plain(fmt::format("reserved {} is invalid", Quote(s))));
  return r;
}

std::string Nid::Serialize() const {
  std::string out = Type.String();
  out += '-';
  out += RoutingCode.String();
  out += WeakID.String();
  // A bare "--" at the end would be read back as part of the weak ID, so it is left out along with
  // an empty part.
  if (!Reserved.String().empty()) {
    out += "--";
    out += Reserved.String();
  }
  return out;
}

Err Nid::Validate() const {
  if (!Type.IsValid()) return errors::Plain("type is invalid");
  if (!RoutingCode.IsValid()) return errors::Plain("routingCode is invalid");
  if (!WeakID.IsValid()) return errors::Plain("weak id is invalid");
  if (!Reserved.IsValid()) return errors::Plain("reserved is invalid");
  return {};
}

Result<Nid> Parse(std::string_view s) {
  if (s.empty()) return std::unexpected(errors::Plain("empty string"));
  if (s.size() > kMaxLength) return std::unexpected(errors::Plain("maximum NID length exceeded"));
  const auto groups = MatchPattern(s);
  if (!groups) {
    return std::unexpected(errors::Plain(fmt::format("nid {} does not match to {}", Quote(s), kPattern)));
  }
  // MatchPattern has already applied the rules for type, routing code and reserved part, so of
  // these four checks only the weak ID's can still fail.
  auto code = NewRoutingCode(groups->code);
  if (!code) return std::unexpected(code.error());
  auto type = NewType(groups->type);
  if (!type) return std::unexpected(type.error());
  auto weak = NewWeakID(groups->weak);
  if (!weak) return std::unexpected(weak.error());
  auto reserved = NewReserved(groups->reserved);
  if (!reserved) return std::unexpected(reserved.error());
  return Nid{std::move(*type), std::move(*code), std::move(*weak), std::move(*reserved)};
}

}  // namespace tovik::nid
