#pragma once

// The data of structured log records: levels, the level holder, attribute
// values, attributes and the record itself. Handlers (handler.hpp,
// color_handler.hpp) turn records into lines; the logger (logger.hpp) builds
// them. Most code only needs the attribute constructors:
//
//   logging::Info(ctx, "stream opened", logging::String("stream_type", "tcp"),
//                 logging::Int("services_count", n), logging::ErrAttr(err));
//   logging::Attr("tunnel_id", id)        // any supported type, picked by type
//
// Supported value types: texts, integers, floating-point numbers, booleans,
// std::chrono durations, system_clock time points, `Level`, an `Err` (written
// as its text), groups of attributes (`Group`), values computed when a record
// is written (`LogValuer`), and anything that renders itself as text
// (`TextMarshaler`, or any type with a `String()` method).

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "framework/errors/err.hpp"

namespace tovik::framework::logging {

using TimePoint = std::chrono::system_clock::time_point;

// A record's severity: a signed integer. The named levels are below; any
// other value is a level too (Level{2} lies between Info and Warn). A record
// is written when its level is at least the handler's minimum.
struct Level {
  int value = 0;
  friend constexpr auto operator<=>(Level, Level) = default;
};
inline constexpr Level kDebug{-4};
inline constexpr Level kInfo{0};
inline constexpr Level kWarn{4};
inline constexpr Level kError{8};

// DEBUG, INFO, WARN, ERROR; a level between two names is the lower name with
// a signed distance (INFO+2, WARN+1); below Debug, DEBUG-2.
std::string ToString(Level level);

// Parses a level name: DEBUG, INFO, WARN or ERROR in any case, optionally
// followed by a signed decimal offset ("info+2" is 2, "error-1" is 7).
// Errors read like `slog: level string "warning": unknown name`.
Result<Level> ParseLevel(std::string_view text);

// The minimum level of a handler, changeable while records are written.
//
// Thread safety: Level and Set may be called from any thread.
class LevelVar {
 public:
  explicit LevelVar(logging::Level level = kInfo) : level_(level.value) {}
  logging::Level Level() const noexcept { return logging::Level{level_.load(std::memory_order_relaxed)}; }
  void Set(logging::Level level) noexcept { level_.store(level.value, std::memory_order_relaxed); }

 private:
  std::atomic<int> level_;
};

struct Attr;
class Value;

// A value that is computed only when a record carrying it is written.
class LogValuer {
 public:
  virtual ~LogValuer() = default;
  virtual Value LogValue() const = 0;
};

// A value that renders itself as text. A failure leaves the value out of the
// colour line and writes "!ERROR:<text>" in the JSON and text lines.
class TextMarshaler {
 public:
  virtual ~TextMarshaler() = default;
  virtual Result<std::string> MarshalText() const = 0;
};

// The kinds of `Value`, in the order of its alternatives.
enum class ValueKind {
  kEmpty,
  kString,
  kInt64,
  kUint64,
  kFloat64,
  kBool,
  kDuration,
  kTime,
  kLevel,
  kSource,
  kError,
  kGroup,
  kLogValuer,
  kAny,
};

// An attribute value: one of the kinds above. Cheap to copy (groups and
// custom values are shared).
//
// Thread safety: immutable; safe to share once built.
class Value {
 public:
  using Group = std::shared_ptr<const std::vector<Attr>>;

  Value() = default;  // the empty value

  ValueKind Kind() const noexcept { return static_cast<ValueKind>(v_.index()); }

  // Accessors; each requires the matching kind.
  const std::string& AsString() const { return std::get<std::string>(v_); }
  std::int64_t AsInt64() const { return std::get<std::int64_t>(v_); }
  std::uint64_t AsUint64() const { return std::get<std::uint64_t>(v_); }
  double AsFloat64() const { return std::get<double>(v_); }
  bool AsBool() const { return std::get<bool>(v_); }
  std::chrono::nanoseconds AsDuration() const { return std::get<std::chrono::nanoseconds>(v_); }
  TimePoint AsTime() const { return std::get<TimePoint>(v_); }
  logging::Level AsLevel() const { return std::get<logging::Level>(v_); }
  const std::source_location& AsSource() const { return std::get<std::source_location>(v_); }
  const Err& AsError() const { return std::get<Err>(v_); }
  std::span<const Attr> AsGroup() const;
  const LogValuer& AsLogValuer() const { return *std::get<std::shared_ptr<const LogValuer>>(v_); }
  const TextMarshaler& AsAny() const { return *std::get<std::shared_ptr<const TextMarshaler>>(v_); }

  // The value with every LogValuer evaluated (at most 100 deep; deeper
  // chains give an error value).
  Value Resolve() const;

 private:
  friend Value StringValue(std::string v);
  friend Value Int64Value(std::int64_t v);
  friend Value Uint64Value(std::uint64_t v);
  friend Value Float64Value(double v);
  friend Value BoolValue(bool v);
  friend Value DurationValue(std::chrono::nanoseconds v);
  friend Value TimeValue(TimePoint v);
  friend Value LevelValue(logging::Level v);
  friend Value SourceValue(std::source_location v);
  friend Value ErrorValue(Err v);
  friend Value GroupValue(std::vector<Attr> attrs);
  friend Value LogValuerValue(std::shared_ptr<const LogValuer> v);
  friend Value TextMarshalerValue(std::shared_ptr<const TextMarshaler> v);

  using Storage = std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, double, bool,
                               std::chrono::nanoseconds, TimePoint, logging::Level, std::source_location, Err, Group,
                               std::shared_ptr<const LogValuer>, std::shared_ptr<const TextMarshaler>>;
  template <class T>
  explicit Value(std::in_place_type_t<T> tag, T v) : v_(tag, std::move(v)) {}

  Storage v_;
};

Value StringValue(std::string v);
Value Int64Value(std::int64_t v);
Value Uint64Value(std::uint64_t v);
Value Float64Value(double v);
Value BoolValue(bool v);
Value DurationValue(std::chrono::nanoseconds v);
Value TimeValue(TimePoint v);
Value LevelValue(logging::Level v);
// A caller's position; handlers resolve it to function, file and line.
Value SourceValue(std::source_location v);
// An error, written as its text. No error is written as <nil> (null in JSON).
Value ErrorValue(Err v);
Value GroupValue(std::vector<Attr> attrs);
Value LogValuerValue(std::shared_ptr<const LogValuer> v);
Value TextMarshalerValue(std::shared_ptr<const TextMarshaler> v);

namespace detail {

template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

// Adapts a type with String() to TextMarshaler; rendering never fails.
template <class T>
class StringerValue final : public TextMarshaler {
 public:
  explicit StringerValue(T v) : v_(std::move(v)) {}
  Result<std::string> MarshalText() const override { return std::string(v_.String()); }

 private:
  T v_;
};

template <class T>
concept SystemTimePoint = requires(const T& t) {
  requires std::is_same_v<typename T::clock, std::chrono::system_clock>;
  std::chrono::time_point_cast<TimePoint::duration>(t);
};

template <class T>
inline constexpr bool kAlwaysFalse = false;

}  // namespace detail

// The value of any supported type, its kind picked by the type.
template <class T>
Value AnyValue(T&& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, Value>) {
    return std::forward<T>(v);
  } else if constexpr (std::is_same_v<D, char*> || std::is_same_v<D, const char*>) {
    return StringValue(v == nullptr ? std::string() : std::string(v));
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return StringValue(std::string(std::string_view(v)));
  } else if constexpr (std::is_same_v<D, bool>) {
    return BoolValue(v);
  } else if constexpr (std::is_same_v<D, logging::Level>) {
    return LevelValue(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return Int64Value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<D>) {
    return Uint64Value(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    return Float64Value(static_cast<double>(v));
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
    return DurationValue(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (detail::SystemTimePoint<D>) {
    return TimeValue(std::chrono::time_point_cast<TimePoint::duration>(v));
  } else if constexpr (std::is_same_v<D, std::source_location>) {
    return SourceValue(v);
  } else if constexpr (std::is_same_v<D, Err>) {
    return ErrorValue(std::forward<T>(v));
  } else if constexpr (std::is_convertible_v<D, std::shared_ptr<const LogValuer>>) {
    return LogValuerValue(std::forward<T>(v));
  } else if constexpr (std::is_convertible_v<D, std::shared_ptr<const TextMarshaler>>) {
    return TextMarshalerValue(std::forward<T>(v));
  } else if constexpr (detail::HasString<D>) {
    return TextMarshalerValue(std::make_shared<const detail::StringerValue<D>>(std::forward<T>(v)));
  } else {
    static_assert(detail::kAlwaysFalse<D>, "no log value form for this type: convert it or give it String()");
  }
}

// A key and a value. The template constructor takes any type AnyValue takes,
// so `{"k", 1}` works wherever an Attr is expected.
struct Attr {
  std::string key;
  Value value;

  Attr() = default;
  template <class T>
  Attr(std::string k, T&& v) : key(std::move(k)), value(AnyValue(std::forward<T>(v))) {}
};

Attr String(std::string key, std::string value);
Attr Int(std::string key, std::int64_t value);
Attr Uint(std::string key, std::uint64_t value);
Attr Float(std::string key, double value);
// Same as Int, Uint and Float.
Attr Int64(std::string key, std::int64_t value);
Attr Uint64(std::string key, std::uint64_t value);
Attr Float64(std::string key, double value);
Attr Bool(std::string key, bool value);
Attr Duration(std::string key, std::chrono::nanoseconds value);
Attr Time(std::string key, TimePoint value);
// A group: its members are written as key.member in text forms and as a
// nested object in JSON. An empty key inlines the members; an empty group is
// left out.
Attr Group(std::string key, std::vector<Attr> attrs);
template <class T>
Attr Any(std::string key, T&& value) {
  return Attr(std::move(key), std::forward<T>(value));
}

// One log event. Handlers read it; a zero `time` (the epoch) means no time,
// a default `caller` (empty file name) means no known position.
//
// Thread safety: a plain value; handlers only read it.
struct Record {
  TimePoint time{};
  std::string message;
  Level level = kInfo;
  std::source_location caller{};
  std::vector<Attr> attrs;
};

}  // namespace tovik::framework::logging
