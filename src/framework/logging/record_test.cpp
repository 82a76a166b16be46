/*
 * Checks how attribute values get their kind and how computed values are evaluated. One test
 * builds attributes from many C++ types and compares the kind each gets; the other resolves
 * LogValuer chains on both sides of the depth limit that Resolve keeps.
 */
#include "framework/logging/record.hpp"

#include <gtest/gtest.h>

#include "framework/errors/error.hpp"

namespace tovik::framework::logging {
namespace {

using namespace std::chrono_literals;

struct Named {
  std::string String() const { return "named"; }
};

class Chain final : public LogValuer {
 public:
  explicit Chain(int depth) : depth_(depth) {}
  // Each evaluation gives a Chain one step shallower, and depth 0 gives 42, so Chain(5) needs six
  // evaluations. Start from zero or more: only 0 ends the chain.
  Value LogValue() const override {
    if (depth_ == 0) return Int64Value(42);
    return LogValuerValue(std::make_shared<const Chain>(depth_ - 1));
  }

 private:
  int depth_;
};

TEST(LoggingValues, KindFollowsTheType) {
  const std::string s = "x";
  const std::pair<Attr, ValueKind> cases[] = {
      {Attr("a", "lit"), ValueKind::kString},
      {Attr("a", s), ValueKind::kString},
      {Attr("a", std::string_view("v")), ValueKind::kString},
      {Attr("a", static_cast<const char*>(nullptr)), ValueKind::kString},
      {Attr("a", 1), ValueKind::kInt64},
      {Attr("a", 1u), ValueKind::kUint64},
      {Attr("a", 1.5f), ValueKind::kFloat64},
      {Attr("a", true), ValueKind::kBool},
      {Attr("a", 250ms), ValueKind::kDuration},
      {Attr("a", std::chrono::system_clock::now()), ValueKind::kTime},
      {Attr("a", kWarn), ValueKind::kLevel},
      {Attr("a", errors::Plain("e")), ValueKind::kError},
      {Attr("a", Named{}), ValueKind::kAny},
      {Attr("a", std::make_shared<const Chain>(1)), ValueKind::kLogValuer},
      {Group("g", {Attr("a", 1)}), ValueKind::kGroup},
      {Attr(), ValueKind::kEmpty},
  };
  for (const auto& [attr, kind] : cases) EXPECT_EQ(attr.value.Kind(), kind) << attr.key;
  EXPECT_EQ(Attr("a", Named{}).value.AsAny().MarshalText().value(), "named");
  EXPECT_EQ(Attr("a", 250ms).value.AsDuration(), 250ms);
}

TEST(LoggingValues, ResolveEvaluatesChainsWithALimit) {
  EXPECT_EQ(LogValuerValue(std::make_shared<const Chain>(5)).Resolve().AsInt64(), 42);
  const Value runaway = LogValuerValue(std::make_shared<const Chain>(1000)).Resolve();
  // This must be an ASSERT: AsError throws std::bad_variant_access on another kind, so the test
  // has to stop here if the limit did not produce an error.
  ASSERT_EQ(runaway.Kind(), ValueKind::kError);
  EXPECT_NE(runaway.AsError().Text().find("too many"), std::string::npos);
}

}  // namespace
}  // namespace tovik::framework::logging
