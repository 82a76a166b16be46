#pragma once

// Resource IDs of the cloud: "<type>-<routing code><weak id>[--<reserved>]",
// for example applicationtunnel-e00a1b2c3 (type applicationtunnel, routing
// code e00, weak ID a1b2c3, no reserved part).
//
//   auto id = nid::Parse(cfg.TunnelID);
//   if (id) edge = DefaultEdgeAddr(id->RoutingCode.String());
//
//   auto gen = nid::NewGenerator(nid::Type("applicationtunnel"));   // code e0t
//   nid::Nid fresh = gen->GenerateID();          // 15-character random weak ID
//
// The four parts are distinct types over a text. Constructing one directly
// (`nid::Type("abc")`) does not check it; `NewType` & co. do, and `IsValid`
// tells. All failures are returned as errors, except a failing random source
// during generation and an invalid built-in tunnel type at start, which print
// a message on standard error and abort.
//
// Thread safety: values are immutable after construction; all functions are
// safe to call concurrently. A Generator may be shared when its byte source
// is (the cryptographic source is).

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "framework/errors/err.hpp"

namespace tovik::nid {

class Generator;
class RoutingCode;

namespace detail {
// The common shape of the four parts: a text with equality and String.
template <class Derived>
class TextPart {
 public:
  TextPart() = default;
  explicit TextPart(std::string value) : value_(std::move(value)) {}
  const std::string& String() const noexcept { return value_; }
  friend bool operator==(const TextPart&, const TextPart&) = default;

 private:
  std::string value_;
};
}  // namespace detail

// A resource type: a lower-case letter, then 2 to 49 lower-case letters or
// digits.
class Type : public detail::TextPart<Type> {
 public:
  using TextPart::TextPart;
  bool IsValid() const;
  // A generator for this type with routing code "e0t" and the cryptographic
  // random source. Unchecked: use NewGenerator to have the type checked.
  nid::Generator Generator() const;
  nid::Generator GeneratorFor(const RoutingCode& code) const;
};

// A routing code: a lower-case letter, then two lower-case letters or digits.
class RoutingCode : public detail::TextPart<RoutingCode> {
 public:
  using TextPart::TextPart;
  bool IsValid() const;
  nid::Generator GeneratorFor(const Type& type) const;
};

// The unique part: 2 to 72 of [a-z0-9-], not ending in "-", no "--".
class WeakID : public detail::TextPart<WeakID> {
 public:
  using TextPart::TextPart;
  bool IsValid() const;
};

// Empty, or [a-z-] followed by up to nine of [a-z0-9-].
class Reserved : public detail::TextPart<Reserved> {
 public:
  using TextPart::TextPart;
  bool IsValid() const;
};

// Checked constructors: `type "X" is invalid`, `routing code "X" is invalid`,
// `weak id "X" is invalid`, `reserved "X" is invalid`.
Result<Type> NewType(std::string_view s);
Result<RoutingCode> NewRoutingCode(std::string_view s);
Result<WeakID> NewWeakID(std::string_view s);
Result<Reserved> NewReserved(std::string_view s);

// A parsed resource ID.
//
// Thread safety: a plain value.
struct Nid {
  nid::Type Type;
  nid::RoutingCode RoutingCode;
  nid::WeakID WeakID;
  nid::Reserved Reserved;

  // The text form; "--" and the reserved part only when it is not empty.
  std::string Serialize() const;
  std::string String() const { return Serialize(); }
  // The first invalid part in the order type, routing code, weak ID,
  // reserved: "type is invalid", "routingCode is invalid", "weak id is
  // invalid", "reserved is invalid".
  Err Validate() const;

  friend bool operator==(const Nid&, const Nid&) = default;
};

// The longest accepted text, in bytes.
inline constexpr std::size_t kMaxLength = 1024;
// The source of the whole-text pattern, as quoted in Parse's error.
inline constexpr std::string_view kPattern =
    "^([a-z][a-z0-9]{2,49})-([a-z][a-z0-9]{2})(.+?)(?:--([a-z-][a-z0-9-]{0,9}))?$";

// Parses a resource ID. Errors: "empty string", "maximum NID length
// exceeded", `nid "X" does not match to <pattern>`, or the first failing
// check of routing code, type, weak ID and reserved part (New* messages).
// The weak ID is the shortest text after which the end, or "--" and a
// reserved part, can follow: abc-e0txy--r1--r2 has weak ID xy and reserved
// part r1--r2.
Result<Nid> Parse(std::string_view s);

// Fills `out` completely or returns an error.
using ByteSource = std::function<Err(std::span<std::uint8_t> out)>;

// The system's cryptographic random source (getrandom).
ByteSource CryptoRandom();

// A random version-4 UUID in its 36-character lower-case form.
Result<std::string> NewRandomUUID(const ByteSource& random = CryptoRandom());

// First character of a generated weak ID, and every further one.
inline constexpr std::string_view kFirstAlphabet = "abcdefghjkmnpqrstvwxyz";
inline constexpr std::string_view kAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";
inline constexpr std::size_t kGeneratedWeakIDLength = 15;

// Mints IDs of one type and routing code.
//
// Thread safety: immutable; GenerateID may be called concurrently when the
// byte source allows it.
class Generator {
 public:
  // Unchecked; prefer NewGenerator / NewGeneratorWithRoutingCodeAndRandom.
  Generator(Type type, RoutingCode code, ByteSource random)
      : nid_type_(std::move(type)), nid_routing_code_(std::move(code)), random_(std::move(random)) {}

  // A new ID with a 15-character random weak ID and no reserved part. A
  // failing byte source prints "Can not generate random int: <error>" on
  // standard error and aborts.
  Nid GenerateID() const;
  Nid GenerateId() const { return GenerateID(); }
  // An ID with the given weak ID; `external id "X" is invalid` when it breaks
  // the weak-ID rule.
  Result<Nid> Create(std::string_view weak_id) const;
  Result<Nid> CreateWellKnownID(std::string_view weak_id) const { return Create(weak_id); }

  const Type& NidType() const noexcept { return nid_type_; }
  const RoutingCode& NidRoutingCode() const noexcept { return nid_routing_code_; }

 private:
  Type nid_type_;
  RoutingCode nid_routing_code_;
  ByteSource random_;
};

// Routing code "e0t", cryptographic random source. `invalid type "X"`.
Result<Generator> NewGenerator(const Type& type);
// `invalid type "X"`, then `invalid routing code "X"`.
Result<Generator> NewGeneratorWithRoutingCodeAndRandom(const Type& type, const RoutingCode& code,
                                                       ByteSource random);

// The resource type of a tunnel.
inline constexpr std::string_view kTunnelType = "applicationtunnel";

// Checks the built-in tunnel type once at start and returns it. An invalid
// type prints "fqdn: invalid tunnel NID type <type>: <reason>" on standard
// error and aborts (the parameter exists for tests).
Type MustValidateTunnelType(std::string_view type = kTunnelType);

}  // namespace tovik::nid
