#pragma once

// A configuration value: null, a scalar (text, signed or unsigned integer,
// float, boolean), a sequence, or a mapping from lower-case keys to values.
// The settings store keeps its layers as mappings of these, and the decoder
// reads records from them.
//
//   Value v = Value::FromMapping({{"port", Value(9000)}, {"address", Value("localhost")}});
//   if (const Value* port = v.Find("port"); port && port->Kind() == ValueKind::kInt) ...
//
// Scalars from YAML keep the type YAML gives them: `30` is an integer and
// `"30"` a text, which matters for durations (a bare integer counts
// nanoseconds, a text is parsed). They also keep the text they were written
// as, which is what a text field receives.
//
// Thread safety: a plain value.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovik::framework::config {

enum class ValueKind { kNull, kString, kInt, kUint, kFloat, kBool, kSequence, kMapping };

class Value {
 public:
  using Sequence = std::vector<Value>;
  using Mapping = std::map<std::string, Value>;

  Value() = default;  // null
  Value(std::string s) : data_(std::move(s)) {}          // NOLINT: implicit by design
  Value(const char* s) : data_(std::string(s)) {}        // NOLINT
  Value(std::string_view s) : data_(std::string(s)) {}   // NOLINT
  Value(bool b) : data_(b) {}                            // NOLINT
  Value(double f) : data_(f) {}                          // NOLINT
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  Value(T i) : data_(static_cast<std::int64_t>(i)) {}  // NOLINT
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T u) : data_(static_cast<std::uint64_t>(u)) {}  // NOLINT
  // A duration is stored as its count of nanoseconds.
  Value(std::chrono::nanoseconds d) : data_(static_cast<std::int64_t>(d.count())) {}  // NOLINT

  static Value FromSequence(Sequence items);
  static Value FromMapping(Mapping entries);
  // A scalar resolved from YAML that remembers how it was written, so that
  // `version: 1.10` read into a text field stays "1.10".
  static Value WithSourceText(Value resolved, std::string source);

  ValueKind Kind() const noexcept { return static_cast<ValueKind>(data_.index()); }
  bool IsNull() const noexcept { return Kind() == ValueKind::kNull; }
  bool IsMapping() const noexcept { return Kind() == ValueKind::kMapping; }
  bool IsSequence() const noexcept { return Kind() == ValueKind::kSequence; }

  // Accessors; each requires the matching kind.
  const std::string& Str() const { return std::get<std::string>(data_); }
  std::int64_t Int() const { return std::get<std::int64_t>(data_); }
  std::uint64_t Uint() const { return std::get<std::uint64_t>(data_); }
  double Float() const { return std::get<double>(data_); }
  bool Bool() const { return std::get<bool>(data_); }
  const Sequence& Seq() const { return std::get<Sequence>(data_); }
  Sequence& Seq() { return std::get<Sequence>(data_); }
  const Mapping& Map() const { return std::get<Mapping>(data_); }
  Mapping& Map() { return std::get<Mapping>(data_); }

  // The text a YAML scalar was written as; nullptr for values made in code.
  const std::string* SourceText() const noexcept { return has_source_ ? &source_ : nullptr; }

  // The entry under `key` (compared without case) of a mapping; nullptr when
  // absent or when this is not a mapping.
  const Value* Find(std::string_view key) const;

  // "null", "string", "int", "uint", "float", "bool", "list", "map".
  std::string_view KindName() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  // Order matches ValueKind.
  std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, double, bool, Sequence, Mapping> data_;
  std::string source_;
  bool has_source_ = false;
};

}  // namespace tovik::framework::config
