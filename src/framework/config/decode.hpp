#pragma once

// Decodes a settings mapping into a record without reflection. A record
// describes its fields with a `VisitFields` function template found by
// argument-dependent lookup, next to the record:
//
//   struct Metrics { std::string Address; int Port = 0; std::chrono::nanoseconds StopTimeout{}; };
//   template <class V> void VisitFields(V& v, Metrics& r) {
//     v("address", r.Address); v("port", r.Port); v("stop_timeout", r.StopTimeout);
//   }
//   Metrics m{};
//   if (Err err = Decode(settings.AllSettings(), m)) ...
//
// Field types: std::string, bool, signed and unsigned integers,
// std::chrono durations, std::vector<std::string>, nested records,
// std::vector<Record> (a list of mappings), and any type with
// `Err UnmarshalText(std::string_view)`. Keys match without case; keys that
// match no field are ignored; a field whose key is absent or null keeps its
// value.
//
// Conversions are lenient, since environment values are always text:
// - integers from text in Go's base-0 syntax (decimal, 0x, 0o, 0b, a leading
//   0 for octal, "_" between digits), "" as 0; from floats by truncation;
//   from booleans as 1/0; out-of-range values fail;
// - booleans from "1" "t" "T" "TRUE" "true" "True" and the "0"/"f" forms,
//   "" as false; from numbers as non-zero;
// - texts from YAML scalars as written (`0x10`, `1.50`, `true`); from
//   numbers set in code in decimal, from booleans set in code as "1"/"0";
// - durations from text in the compact syntax ("1m30s"; "30" fails with the
//   missing-unit error) and from a bare integer as nanoseconds;
// - lists of texts from a text split at "," ("" is the empty list), or from
//   any other scalar as a one-element list.
// Every failure names its key: `error decoding 'metrics.stop_timeout': time:
// missing unit in duration "30"`; all failures are joined.
//
// Thread safety: pure functions.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "framework/config/value.hpp"
#include "framework/errors/err.hpp"

namespace tovik::framework::config {

// Go's strconv.ParseInt / ParseUint / ParseBool, with their error texts
// (`strconv.ParseInt: parsing "x": invalid syntax`, `... value out of
// range`). base 0 reads the prefix.
Result<std::int64_t> ParseInt(std::string_view s, int base, int bits);
Result<std::uint64_t> ParseUint(std::string_view s, int base, int bits);
Result<bool> ParseBool(std::string_view s);

namespace detail {

class FieldDecoder;

template <class T>
concept Record = requires(FieldDecoder& d, T& r) { VisitFields(d, r); };

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {
  using Element = T;
};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
concept RecordVector = IsVector<T>::value && Record<typename IsVector<T>::Element>;

template <class T>
concept TextUnmarshaler = requires(T& t, std::string_view s) {
  { t.UnmarshalText(s) } -> std::same_as<Err>;
};

// Conversions of one value; the error is the bare cause, without the key.
Err DecodeText(const Value& v, std::string& out);
Err DecodeBool(const Value& v, bool& out);
Err DecodeSigned(const Value& v, int bits, std::int64_t& out);
Err DecodeUnsigned(const Value& v, int bits, std::uint64_t& out);
Err DecodeNanoseconds(const Value& v, std::chrono::nanoseconds& out);
Err ExpectedError(std::string_view expected, const Value& v);
// "error decoding '<path>': " before the cause.
Err AtPath(const std::string& path, Err cause);
std::string JoinKey(const std::string& prefix, std::string_view key);

template <class T>
void DecodeInto(const Value& v, const std::string& path, T& out, std::vector<Err>& errs);

// The visitor handed to VisitFields.
class FieldDecoder {
 public:
  FieldDecoder(const Value& mapping, std::string path, std::vector<Err>& errs)
      : mapping_(mapping), path_(std::move(path)), errs_(errs) {}

  template <class T>
  void operator()(std::string_view key, T& field) {
    if (const Value* v = mapping_.Find(key)) DecodeInto(*v, JoinKey(path_, key), field, errs_);
  }

 private:
  const Value& mapping_;
  std::string path_;
  std::vector<Err>& errs_;
};

template <class T>
void DecodeInto(const Value& v, const std::string& path, T& out, std::vector<Err>& errs) {
  if (v.IsNull()) return;
  auto check = [&](Err err) {
    if (err) errs.push_back(AtPath(path, std::move(err)));
  };
  if constexpr (std::is_same_v<T, std::string>) {
    check(DecodeText(v, out));
  } else if constexpr (std::is_same_v<T, bool>) {
    check(DecodeBool(v, out));
  } else if constexpr (IsDuration<T>::value) {
    std::chrono::nanoseconds d{};
    Err err = DecodeNanoseconds(v, d);
    if (!err) out = std::chrono::duration_cast<T>(d);
    check(std::move(err));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    std::int64_t i = 0;
    Err err = DecodeSigned(v, std::numeric_limits<T>::digits + 1, i);
    if (!err) out = static_cast<T>(i);
    check(std::move(err));
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    std::uint64_t u = 0;
    Err err = DecodeUnsigned(v, std::numeric_limits<T>::digits, u);
    if (!err) out = static_cast<T>(u);
    check(std::move(err));
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (v.IsSequence()) {
      T items(v.Seq().size());
      for (std::size_t i = 0; i < items.size(); ++i) DecodeInto(v.Seq()[i], path + "[" + std::to_string(i) + "]", items[i], errs);
      out = std::move(items);
    } else if (v.IsMapping()) {
      check(ExpectedError("a list", v));
    } else {
      std::string text;
      if (Err err = DecodeText(v, text)) return check(std::move(err));
      out.clear();
      if (v.Kind() != ValueKind::kString) {
        out.push_back(std::move(text));
        return;
      }
      if (text.empty()) return;
      std::size_t start = 0;
      for (;;) {
        const std::size_t comma = text.find(',', start);
        out.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
  } else if constexpr (RecordVector<T>) {
    if (!v.IsSequence()) return check(ExpectedError("a list", v));
    T items(v.Seq().size());
    for (std::size_t i = 0; i < items.size(); ++i) DecodeInto(v.Seq()[i], path + "[" + std::to_string(i) + "]", items[i], errs);
    out = std::move(items);
  } else if constexpr (Record<T>) {
    if (!v.IsMapping()) return check(ExpectedError("a map", v));
    FieldDecoder d(v, path, errs);
    VisitFields(d, out);
  } else if constexpr (TextUnmarshaler<T>) {
    std::string text;
    if (Err err = DecodeText(v, text)) return check(std::move(err));
    check(out.UnmarshalText(text));
  } else {
    static_assert(sizeof(T) == 0, "field type not supported by the configuration decoder");
  }
}

// The visitor of FieldKeys.
class KeyCollector {
 public:
  KeyCollector(std::string path, std::vector<std::string>& keys) : path_(std::move(path)), keys_(keys) {}

  template <class T>
  void operator()(std::string_view key, T& field) {
    std::string path = JoinKey(path_, key);
    if constexpr (RecordVector<T>) {
      return;  // list items have no keys of their own
    } else if constexpr (Record<T>) {
      KeyCollector nested(std::move(path), keys_);
      VisitFields(nested, field);
    } else {
      keys_.push_back(std::move(path));
    }
  }

 private:
  std::string path_;
  std::vector<std::string>& keys_;
};

}  // namespace detail

// The dotted keys of the fields of T that take one value each ("metrics.port",
// "logging.level"), in field order: nested records are descended into, lists
// of records left out.
template <class T>
std::vector<std::string> FieldKeys() {
  T record{};
  std::vector<std::string> keys;
  detail::KeyCollector collector("", keys);
  VisitFields(collector, record);
  return keys;
}

// Decodes `settings` (a mapping) into `out`. No error, or every decoding
// failure joined.
template <class T>
Err Decode(const Value& settings, T& out) {
  std::vector<Err> errs;
  if (!settings.IsMapping()) return detail::ExpectedError("a map", settings);
  detail::FieldDecoder d(settings, "", errs);
  VisitFields(d, out);
  return errors::Join(errs);
}

}  // namespace tovik::framework::config
