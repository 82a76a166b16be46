/*
 * Compares the exact output of the text helpers with literals, so any change in spelling, escaping
 * or exponent style fails here.
 */
#include <gtest/gtest.h>

#include "framework/text/text.hpp"

namespace tovik::framework::text {
namespace {

using namespace std::chrono_literals;

TEST(TextTest, Quote) {
  EXPECT_EQ(Quote(""), R"("")");
  EXPECT_EQ(Quote("a b"), R"("a b")");
  EXPECT_EQ(Quote("q\"\\"), R"("q\"\\")");
  EXPECT_EQ(Quote("\a\b\f\n\r\t\v"), R"("\a\b\f\n\r\t\v")");
  EXPECT_EQ(Quote(std::string("\x01\x7f", 2)), R"("\x01\x7f")");
  EXPECT_EQ(Quote("h\xc3\xa9"), "\"h\xc3\xa9\"");  // printable non-ASCII stays
  EXPECT_EQ(Quote("\xff"), R"("\xff")");           // invalid UTF-8
  // The two bytes decode to one code point, 0x02 << 6 | 0x05 = 0x85, and the escape names that
  // code point; the undecodable byte above is escaped as a byte.
  EXPECT_EQ(Quote("\xc2\x85"), R"("\u0085")");     // C1 control
}

TEST(TextTest, FormatDuration) {
  // Smaller units stay once a larger one appears, even at zero (1h0m0s). Below one second the unit
  // shrinks instead, so 250ms is not 0.25s.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "0s"}, {250ms, "250ms"}, {1500ms, "1.5s"}, {123s, "2m3s"}, {1h, "1h0m0s"},
      {1us, "1\xC2\xB5s"}, {42ns, "42ns"}, {-1500ms, "-1.5s"}, {90s + 1ns, "1m30.000000001s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want);
}

TEST(TextTest, ParseDuration) {
  const std::pair<const char*, std::chrono::nanoseconds> good[] = {
      {"30s", 30s}, {"1m30s", 90s}, {"0", 0ns}, {"-1.5h", -90min}, {"250ms", 250ms},
      {"10us", 10us}, {"1\xC2\xB5s", 1us}, {".5s", 500ms},
  };
  for (const auto& [in, want] : good) {
    auto got = ParseDuration(in);
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_EQ(*got, want) << in;
  }
  // A unit is required here although the table above accepts a bare 0.
  EXPECT_EQ(ParseDuration("30").error(), R"(time: missing unit in duration "30")");
  EXPECT_EQ(ParseDuration("3x").error(), R"(time: unknown unit "x" in duration "3x")");
  EXPECT_EQ(ParseDuration("").error(), R"(time: invalid duration "")");
  EXPECT_EQ(ParseDuration("s").error(), R"(time: invalid duration "s")");
}

TEST(TextTest, FormatFloat) {
  // Covers both sides of each switch to an exponent: 0.0001 stays plain but 1e-5 does not, 100000
  // stays plain but 1e6 does not.
  const std::pair<double, const char*> cases[] = {
      {1e6, "1e+06"}, {1e-5, "1e-05"}, {100000, "100000"}, {0.5, "0.5"}, {1.25, "1.25"},
      {0.0001, "0.0001"}, {123456.5, "123456.5"}, {-2, "-2"}, {0, "0"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatFloat(v), want) << v;
}

}  // namespace
}  // namespace tovik::framework::text
