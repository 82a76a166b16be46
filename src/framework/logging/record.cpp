/*
 * Converts levels to and from their names and builds the typed values that log attributes carry.
 * ToString and ParseLevel share one scheme, a base name plus a signed distance, so what the first
 * prints the second reads back to the same level. Each value function fixes the type a Value
 * holds, and the attribute helpers pair such a value with a key. Values computed on demand stay
 * unevaluated until Resolve is called.
 */
#include "framework/logging/record.hpp"

#include <charconv>
#include <limits>

#include "framework/text/text.hpp"

namespace tovik::framework::logging {

// Picks the highest name not above the level and appends the distance: 5 lies in the WARN band and
// gives "WARN+1". Anything under INFO is measured from DEBUG, so -6 gives "DEBUG-2".
std::string ToString(Level level) {
  const int l = level.value;
  auto named = [](const char* base, int distance) {
    std::string out = base;
    // Only the plus needs adding, as to_string writes the minus itself.
    if (distance > 0) out += '+';
    if (distance != 0) out += std::to_string(distance);
    return out;
  };
  if (l < kInfo.value) return named("DEBUG", l - kDebug.value);
  if (l < kWarn.value) return named("INFO", l - kInfo.value);
  if (l < kError.value) return named("WARN", l - kWarn.value);
  return named("ERROR", l - kError.value);
}

// Splits the input at its first sign, so "warn-1" is the name "warn" and the offset -1, giving 3.
// Blanks are not trimmed.
Result<Level> ParseLevel(std::string_view input) {
  auto fail = [&](std::string_view why) {
    std::string text = "slog: level string ";
    text += text::Quote(input);
    text += ": ";
    text += why;
    return std::unexpected(errors::Plain(std::move(text)));
  };
  std::string_view name = input;
  long long offset = 0;
  if (const std::size_t sign = input.find_first_of("+-"); sign != std::string_view::npos) {
    name = input.substr(0, sign);
    std::string_view digits = input.substr(sign + 1);
    const bool negative = input[sign] == '-';
    long long magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // from_chars accepts a minus of its own, which would let "info+-1" through, hence the test of
    // the first digit. Comparing the end pointer rejects trailing characters, as in "info+2x".
    if (digits.empty() || digits[0] == '-' || ec != std::errc() || end != digits.data() + digits.size()) {
      return fail("invalid offset " + text::Quote(input.substr(sign)));
    }
    offset = negative ? -magnitude : magnitude;
  }
  long long base;
  if (text::EqualFold(name, "DEBUG")) {
    base = kDebug.value;
  } else if (text::EqualFold(name, "INFO")) {
    base = kInfo.value;
  } else if (text::EqualFold(name, "WARN")) {
    base = kWarn.value;
  } else if (text::EqualFold(name, "ERROR")) {
    base = kError.value;
  } else {
    return fail("unknown name");
  }
  const long long level = base + offset;
  // The offset must fit an int by itself, not just the sum: "debug+2147483650" would give
  // 2147483646, which fits, but is still refused.
  if (offset > std::numeric_limits<int>::max() || offset < std::numeric_limits<int>::min() ||
      level > std::numeric_limits<int>::max() || level < std::numeric_limits<int>::min()) {
    return fail("offset out of range");
  }
  return Level{static_cast<int>(level)};
}

// A null group reads as empty. The span points into the shared vector, so it is valid only while
// some Value still holds that group.
std::span<const Attr> Value::AsGroup() const {
  const Group& g = std::get<Group>(v_);
  if (!g) return {};
  return *g;
}

// Follows a chain of computed values until a plain one appears. The limit stops a value that keeps
// returning further computed ones, and the caller then gets an error value to log. Only the value
// itself is resolved, not the members of a group.
Value Value::Resolve() const {
  Value v = *this;
  for (int i = 0; i < 100; ++i) {
    if (v.Kind() != ValueKind::kLogValuer) return v;
    v = v.AsLogValuer().LogValue();
  }
  return ErrorValue(errors::Plain("LogValue called too many times on Value of type LogValuer"));
}

// Naming the type explicitly keeps a bool, integer or double from being converted to another type
// the Value could hold.
Value StringValue(std::string v) { return Value(std::in_place_type<std::string>, std::move(v)); }
Value Int64Value(std::int64_t v) { return Value(std::in_place_type<std::int64_t>, v); }
Value Uint64Value(std::uint64_t v) { return Value(std::in_place_type<std::uint64_t>, v); }
Value Float64Value(double v) { return Value(std::in_place_type<double>, v); }
Value BoolValue(bool v) { return Value(std::in_place_type<bool>, v); }
Value DurationValue(std::chrono::nanoseconds v) { return Value(std::in_place_type<std::chrono::nanoseconds>, v); }
Value TimeValue(TimePoint v) { return Value(std::in_place_type<TimePoint>, v); }
Value LevelValue(Level v) { return Value(std::in_place_type<Level>, v); }
Value SourceValue(std::source_location v) { return Value(std::in_place_type<std::source_location>, v); }
Value ErrorValue(Err v) { return Value(std::in_place_type<Err>, std::move(v)); }
// The attributes move into an immutable shared vector, so copying the Value does not copy the
// list.
Value GroupValue(std::vector<Attr> attrs) {
  return Value(std::in_place_type<Value::Group>, std::make_shared<const std::vector<Attr>>(std::move(attrs)));
}
Value LogValuerValue(std::shared_ptr<const LogValuer> v) {
  return Value(std::in_place_type<std::shared_ptr<const LogValuer>>, std::move(v));
}
Value TextMarshalerValue(std::shared_ptr<const TextMarshaler> v) {
  return Value(std::in_place_type<std::shared_ptr<const TextMarshaler>>, std::move(v));
}

Attr String(std::string key, std::string value) { return Attr(std::move(key), StringValue(std::move(value))); }
Attr Int(std::string key, std::int64_t value) { return Attr(std::move(key), Int64Value(value)); }
Attr Uint(std::string key, std::uint64_t value) { return Attr(std::move(key), Uint64Value(value)); }
Attr Float(std::string key, double value) { return Attr(std::move(key), Float64Value(value)); }
// Builds the same kind of value as Int, just as Uint64 and Float64 match Uint and Float.
Attr Int64(std::string key, std::int64_t value) { return Attr(std::move(key), Int64Value(value)); }
Attr Uint64(std::string key, std::uint64_t value) { return Attr(std::move(key), Uint64Value(value)); }
Attr Float64(std::string key, double value) { return Attr(std::move(key), Float64Value(value)); }
Attr Bool(std::string key, bool value) { return Attr(std::move(key), BoolValue(value)); }
Attr Duration(std::string key, std::chrono::nanoseconds value) { return Attr(std::move(key), DurationValue(value)); }
Attr Time(std::string key, TimePoint value) { return Attr(std::move(key), TimeValue(value)); }
Attr Group(std::string key, std::vector<Attr> attrs) { return Attr(std::move(key), GroupValue(std::move(attrs))); }

}  // namespace tovik::framework::logging
