/*
 * Turns bearer tokens into printable text and reads RFC 3339 timestamps into clock instants.
 * Sanitize looks for a known prefix and then either keeps a short head or has HidePart replace one
 * dot-separated part; Cut is the fallback when no format matches or the part does not exist.
 * BearerToken::String puts that masked text and the time left into one line. ParseRFC3339 checks
 * the fixed columns through Digits, then the optional fraction and the zone, and clamps the result
 * to the clock's range. No function keeps state between calls.
 */
#include "sdk/auth/bearer_token.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

#include "framework/errors/error.hpp"
#include "framework/text/text.hpp"

namespace tovik::sdk::auth {

namespace errors = framework::errors;

namespace {

// How a token format hides its secret.
enum class Rule {
  kKeepPrefixAnd15,  // the prefix and the next 15 characters stay
  kHidePart2,        // split on '.', part 2 (from 0) becomes "**"
  kHidePart1,        // split on '.', part 1 becomes "**"
};

struct Format {
  std::string_view prefix;
  Rule rule;
};

// The token formats of the identity service, by prefix. The last two
// prefixes are placeholders for the deployment's own formats: replace them,
// keeping a three-character prefix each.
constexpr std::array<Format, 5> kFormats{{
    {"v0.", Rule::kKeepPrefixAnd15},
    {"v1.", Rule::kHidePart2},
    {"eyJ", Rule::kHidePart2},  // JWT: the signature
    {"t1.", Rule::kHidePart1},  // placeholder
    {"c1.", Rule::kHidePart1},  // placeholder
}};

constexpr std::size_t kShown = 15;

std::string Cut(std::string_view token) {
  // A token of 15 characters or fewer would be shown whole, so nothing of it is kept: "short"
  // gives "**".
  if (token.size() <= kShown) return "**";
  return std::string(token.substr(0, kShown)) + "**";
}

std::string HidePart(std::string_view token, std::size_t part) {
  // The parts are views into `token`. Empty parts count too, so a part's number equals the number
  // of dots before it.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (part >= parts.size()) return Cut(token);
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '.';
    out += i == part ? std::string_view("**") : parts[i];
  }
  return out;
}

// Reads exactly `n` decimal digits at `at`, with no sign or space allowed. On false, `out` may be
// untouched or hold a partial number, so callers use it only after true.
bool Digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string Sanitize(std::string_view token) {
  if (token.empty()) return "";
  for (const Format& f : kFormats) {
    if (!token.starts_with(f.prefix)) continue;
    switch (f.rule) {
      case Rule::kKeepPrefixAnd15:
        // The subtraction cannot wrap, because the prefix has matched. "v0.0123456789abcde" has 18
        // - 3 = 15 characters left, which would show the token whole.
        if (token.size() - f.prefix.size() <= kShown) return "**";
        return std::string(token.substr(0, f.prefix.size() + kShown)) + "**";
      case Rule::kHidePart2:
        return HidePart(token, 2);
      case Rule::kHidePart1:
        return HidePart(token, 1);
    }
  }
  return Cut(token);
}

std::string BearerToken::String(Instant now) const {
  if (Token.empty()) return "Token(<empty>)";
  std::string out = "Token(" + Sanitize(Token);
  if (HasExpiry()) {
    // Clamped: a clamped expiry far in the past or future minus now would
    // overflow the nanosecond count.
    constexpr __int128 kLimit = std::numeric_limits<std::int64_t>::max() / 2;
    const __int128 diff = static_cast<__int128>(ExpiresAt.time_since_epoch().count()) - now.time_since_epoch().count();
    // Rounds to the nearest second, so 1h30m0.4s prints as 1h30m0s; an expiry in the past gives a
    // negative duration.
    const auto left = std::chrono::round<std::chrono::seconds>(
        Instant::duration(static_cast<std::int64_t>(std::clamp(diff, -kLimit, kLimit))));
    out += ", expires at " + errors::ValueText(ExpiresAt) + ", in " + framework::text::FormatDuration(left);
  }
  return out + ")";
}

Result<Instant> ParseRFC3339(std::string_view s) {
  const auto bad = [&](std::string_view why) -> Result<Instant> {
    return std::unexpected(
        errors::Plain("parsing time " + framework::text::Quote(s) + " as RFC 3339: " + std::string(why)));
  };
  int year, month, day, hour, minute, second;
  // The size test must precede s[4] and the later separators, which are read by index. 20 is the
  // length of the shortest valid form, "2030-01-02T03:04:05Z".
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return bad("malformed");
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  if (!ymd.ok()) return bad("day out of range");
  if (hour > 23 || minute > 59 || second > 59) return bad("time out of range");
  std::size_t at = 19;
  std::int64_t frac_ns = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t first = at;
    // The first digit is worth 100,000,000 ns, so ".25" adds 200,000,000 + 50,000,000. After nine
    // digits the scale is 0: further digits are consumed but add nothing.
    std::int64_t scale = 100'000'000;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      frac_ns += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first) return bad("malformed fraction");
  }
  std::int64_t offset = 0;
  if (at < s.size() && s[at] == 'Z') {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!Digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !Digits(s, at + 4, 2, om) || oh > 23 ||
        om > 59) {
      return bad("malformed zone offset");
    }
    // An offset ahead of UTC is positive and is subtracted below: "+01:30" gives 5400, so 03:04:05
    // local becomes 01:34:05 UTC. The whole "+hh:mm" takes six characters.
    offset = (oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return bad("missing zone");
  }
  if (at != s.size()) return bad("extra text");
  const std::int64_t secs = std::int64_t{std::chrono::sys_days(ymd).time_since_epoch().count()} * 86400 +
                            hour * 3600 + minute * 60 + second - offset;
  // The clock counts nanoseconds in 64 bits: about the years 1678 to 2262.
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (secs > kMaxSecs) return Instant::max();
  // One tick above kNoExpiry, since the lowest instant itself would turn a very old expiry into
  // "never expires".
  if (secs < -kMaxSecs) return kNoExpiry + std::chrono::nanoseconds(1);
  return Instant(std::chrono::duration_cast<Instant::duration>(std::chrono::seconds(secs) +
                                                               std::chrono::nanoseconds(frac_ns)));
}

}  // namespace tovik::sdk::auth
