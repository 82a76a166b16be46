/*
 * Checks token masking, the printed form of a token and timestamp parsing against fixed inputs.
 * The masking and parsing tests loop over tables of cases, while the printing test builds its
 * tokens around one fixed instant. Nothing here reads the real clock, so the exact texts stay the
 * same from run to run.
 */
#include "sdk/auth/bearer_token.hpp"

#include <gtest/gtest.h>

namespace tovik::sdk::auth {
namespace {

using namespace std::chrono_literals;

TEST(SanitizeTest, HidesTheSecretPart) {
  struct Case {
    std::string token, want;
  };
  const Case cases[] = {
      {"", ""},
      {"v0.0123456789abcdefSECRET", "v0.0123456789abcde**"},
      {"v0.0123456789abcde", "**"},  // 15 characters after the prefix
      {"v1.header.SECRET.tail", "v1.header.**.tail"},
      {"v1.nosecondpart", "**"},
      {"v1.longer-than-fifteen", "v1.longer-than-**"},
      {"eyJhbGciOi.eyJzdWIi.SIGNATURE", "eyJhbGciOi.eyJzdWIi.**"},
      {"t1.SECRET.rest", "t1.**.rest"},
      {"c1.SECRET", "c1.**"},
      {"plain-opaque-token-SECRET", "plain-opaque-to**"},
      {"short", "**"},
  };
  // The token is added to the failure message to identify the case; EXPECT lets the remaining
  // cases run.
  for (const Case& c : cases) EXPECT_EQ(Sanitize(c.token), c.want) << c.token;
}

TEST(BearerTokenTest, TextFormNeverShowsTheToken) {
  // 03:00 UTC on a fixed day, passed to String and IsExpired in place of the current time.
  const Instant now = std::chrono::sys_days(std::chrono::year(2030) / 1 / 2) + 3h;
  EXPECT_EQ(BearerToken{}.String(now), "Token(<empty>)");
  EXPECT_EQ((BearerToken{.Token = "v1.a.SECRET"}).String(now), "Token(v1.a.**)");
  // The 400 ms stay visible in the printed instant but are rounded away in the time left.
  EXPECT_EQ((BearerToken{.Token = "v1.a.SECRET", .ExpiresAt = now + 90min + 400ms}).String(now),
            "Token(v1.a.**, expires at 2030-01-02 04:30:00.4 +0000 UTC, in 1h30m0s)");
  EXPECT_EQ((BearerToken{.Token = "v1.a.SECRET", .ExpiresAt = now - 5s}).String(now),
            "Token(v1.a.**, expires at 2030-01-02 02:59:55 +0000 UTC, in -5s)");
  EXPECT_TRUE((BearerToken{.Token = "x", .ExpiresAt = now - 1s}).IsExpired(now));
  EXPECT_FALSE((BearerToken{.Token = "x"}).IsExpired(now));
}

TEST(ParseRFC3339Test, Instants) {
  // Midnight UTC of a day; the cases add the time of day and subtract the zone offset, so +01:30
  // becomes -90min.
  const auto at = [](int y, unsigned m, unsigned d) { return Instant(std::chrono::sys_days(std::chrono::year(y) / m / d)); };
  struct Case {
    const char* text;
    std::optional<Instant> want;  // nullopt: an error
  };
  const Case cases[] = {
      {"2030-01-02T03:04:05Z", at(2030, 1, 2) + 3h + 4min + 5s},
      {"2030-01-02T03:04:05.25+01:30", at(2030, 1, 2) + 3h + 4min + 5s + 250ms - 90min},
      {"1970-01-01T00:00:00Z", at(1970, 1, 1)},
      {"9999-12-31T23:59:59Z", Instant::max()},                      // clamped
      {"0001-01-01T00:00:00Z", kNoExpiry + std::chrono::nanoseconds(1)},  // clamped, still an expiry
      {"2030-02-30T00:00:00Z", std::nullopt},
      {"2030-01-02T24:00:00Z", std::nullopt},
      {"2030-01-02 03:04:05Z", std::nullopt},
      {"2030-01-02T03:04:05", std::nullopt},
      {"2030-01-02T03:04:05Zjunk", std::nullopt},
      {"-001-01-01T00:00:00Z", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseRFC3339(c.text);
    if (c.want) {
      // ASSERT leaves the test at once on an unexpected error, so the dereference below never
      // touches a result without a value.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text;
    }
  }
}

}  // namespace
}  // namespace tovik::sdk::auth
