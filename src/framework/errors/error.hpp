#pragma once

// The agent's own error value: a short lower-case message, optional key/value
// attributes and an optional cause. Its text is computed once, at
// construction: the message, then one "\tkey = value\n" line per attribute,
// then a newline and the cause's text.
//
//   return errors::Wrap(err, "failed to parse config");
//   return errors::New("server did not negotiate a tunnel protocol",
//                      errors::WithKV("negotiated", proto));
//   if (auto* e = errors::As<errors::Error>(err)) e->GetMessage();
//
// `Wrap` of no error is no error, so callers may wrap unconditionally.
//
// Thread safety: immutable after construction; safe to share.

#include <any>
#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/errors/err.hpp"

namespace tovik::framework::errors {

// The type of the `error_type` attribute; its text is its own value.
struct ErrType {
  std::string value;
  const std::string& String() const { return value; }
  friend bool operator==(const ErrType&, const ErrType&) = default;
};

// A 16-byte UUID (the `error_id` attribute).
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  std::string String() const;  // 8-4-4-4-12 lower-case hexadecimal
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// gRPC status codes (the `grpc_code` attribute), numbered as on the wire.
enum class GRPCCode : int {
  kOK = 0, kCanceled, kUnknown, kInvalidArgument, kDeadlineExceeded, kNotFound, kAlreadyExists,
  kPermissionDenied, kResourceExhausted, kFailedPrecondition, kAborted, kOutOfRange,
  kUnimplemented, kInternal, kUnavailable, kDataLoss, kUnauthenticated,
};
std::string ToString(GRPCCode code);

// The default text form of an attribute value.
std::string ValueText(const std::string& v);
std::string ValueText(const char* v);
std::string ValueText(bool v);
std::string ValueText(double v);
std::string ValueText(const Err& v);
std::string ValueText(std::chrono::nanoseconds v);
std::string ValueText(std::chrono::system_clock::time_point v);
std::string ValueText(GRPCCode v);
template <std::integral T>
  requires(!std::same_as<T, bool>)
std::string ValueText(T v) {
  return std::to_string(v);
}
template <class T>
  requires requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
  }
std::string ValueText(const T& v) {
  return v.String();
}

struct Attr {
  std::string Key;
  std::any Value;
  std::string Text;  // Value in its default text form, computed once
  bool IsPublic = false;

  // True when Value has the same type as, and equals, one of `values`.
  template <class... V>
  bool ValueOneOf(const V&... values) const {
    return (Holds(values) || ...);
  }

 private:
  template <class V>
  bool Holds(const V& v) const {
    using Stored = std::conditional_t<std::is_convertible_v<V, std::string_view> && !std::is_same_v<V, std::string>, void, V>;
    if constexpr (std::is_void_v<Stored>) {
      const auto* s = std::any_cast<std::string>(&Value);
      return s != nullptr && *s == std::string_view(v);
    } else {
      const auto* s = std::any_cast<V>(&Value);
      return s != nullptr && *s == v;
    }
  }
};

// An attribute with IsPublic false. Character strings are stored as
// std::string.
template <class T>
Attr WithKV(std::string key, T value) {
  if constexpr (std::is_convertible_v<T, std::string_view> && !std::is_same_v<T, std::string>) {
    std::string s{std::string_view(value)};
    std::string text = s;
    return Attr{std::move(key), std::any(std::move(s)), std::move(text), false};
  } else {
    std::string text = ValueText(value);
    return Attr{std::move(key), std::any(std::move(value)), std::move(text), false};
  }
}

class Error final : public ErrorNode {
 public:
  Error(std::string message, std::vector<Attr> attrs, Err inner)
      : Error(std::move(message), ToMap(std::move(attrs)), std::move(inner)) {}

  const std::string& GetMessage() const { return message_; }
  const std::map<std::string, Attr>& Attrs() const { return attrs_; }
  Err Unwrap() const override { return inner_; }
  // The full text (PreparedError).
  const std::string& String() const { return Text(); }
  // The chain's public messages joined by ": " (PreparedPublicError).
  const std::string& PublicError() const { return public_error_; }

  // The value under `key` when it holds a T.
  template <class T>
  std::optional<T> Get(const std::string& key) const {
    auto it = attrs_.find(key);
    if (it == attrs_.end()) return std::nullopt;
    const T* v = std::any_cast<T>(&it->second.Value);
    if (v == nullptr) return std::nullopt;
    return *v;
  }
  std::optional<Uuid> GetErrorID() const { return Get<Uuid>("error_id"); }
  std::optional<std::chrono::system_clock::time_point> GetTimestamp() const {
    return Get<std::chrono::system_clock::time_point>("timestamp");
  }
  std::optional<std::string> GetStackTrace() const { return Get<std::string>("stack_trace"); }
  std::optional<std::string> GetPublicMessage() const { return Get<std::string>("public_message"); }
  std::optional<GRPCCode> GetGRPCCode() const { return Get<GRPCCode>("grpc_code"); }
  std::optional<ErrType> GetErrorType() const { return Get<ErrType>("error_type"); }
  std::optional<std::string> GetHelmErrorType() const { return Get<std::string>("helm_error_type"); }
  // The cloud API's service-error message is stored under this key by the
  // identity client; read it with Get<ThatType>(kAPIServiceErrorKey).
  static constexpr const char* kAPIServiceErrorKey = "api_service_error";

 private:
  static std::map<std::string, Attr> ToMap(std::vector<Attr> attrs);

  Error(std::string message, std::map<std::string, Attr> attrs, Err inner);

  std::string message_;
  std::map<std::string, Attr> attrs_;
  Err inner_;
  std::string public_error_;
};

// An Error without a cause.
template <class... A>
Err New(std::string message, A&&... attrs) {
  return Err(std::make_shared<Error>(std::move(message), std::vector<Attr>{std::forward<A>(attrs)...}, Err()));
}

// No error when `cause` is none; otherwise an Error whose cause it is.
template <class... A>
Err Wrap(Err cause, std::string message, A&&... attrs) {
  if (!cause) return {};
  return Err(std::make_shared<Error>(std::move(message), std::vector<Attr>{std::forward<A>(attrs)...}, std::move(cause)));
}

}  // namespace tovik::framework::errors
