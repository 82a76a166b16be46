/*
 * Mints resource IDs and random UUIDs from a byte source that the caller can replace. The checked
 * factories and the unchecked shortcuts on Type and RoutingCode both end in a Generator holding
 * type, code and source. GenerateID then maps random bytes to characters, while Create takes the
 * weak ID from its caller. Failures come back as errors except where the return type has no room
 * for one; there Die ends the process.
 */
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "framework/text/text.hpp"
#include "nid/nid.hpp"

namespace tovik::nid {
namespace {

namespace errors = framework::errors;
using framework::text::Quote;

constexpr std::string_view kDefaultRoutingCode = "e0t";

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

ByteSource CryptoRandom() {
  return [](std::span<std::uint8_t> out) -> Err {
    std::size_t done = 0;
    while (done < out.size()) {
      // getrandom may deliver fewer bytes than asked for, so each round continues after those
      // already filled. An empty span succeeds without a system call.
      const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errors::FromCode(std::error_code(errno, std::system_category()));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  };
}

Result<std::string> NewRandomUUID(const ByteSource& random) {
  std::array<std::uint8_t, 16> b{};
  if (Err err = random(b)) return std::unexpected(err);
  // Just the fixed bits are overwritten and the other 122 stay random: 0xAB becomes 0x4B here, and
  // 0xFF becomes 0xBF on the next line.
  b[6] = (b[6] & 0x0F) | 0x40;  // version 4
  b[8] = (b[8] & 0x3F) | 0x80;  // the RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xF];
  }
  return out;
}

Generator Type::Generator() const { return nid::Generator(*this, RoutingCode(std::string(kDefaultRoutingCode)), CryptoRandom()); }
Generator Type::GeneratorFor(const RoutingCode& code) const { return nid::Generator(*this, code, CryptoRandom()); }
Generator RoutingCode::GeneratorFor(const Type& type) const { return nid::Generator(type, *this, CryptoRandom()); }

Nid Generator::GenerateID() const {
  std::array<std::uint8_t, kGeneratedWeakIDLength> bytes{};
  // Calling an empty std::function would throw, so a missing source is turned into an ordinary
  // error first.
  if (Err err = random_ ? random_(bytes) : errors::Plain("no random source")) {
    Die("Can not generate random int: " + err.Text());
  }
  std::string weak(kGeneratedWeakIDLength, '\0');
  // One byte yields one character: 25 % 22 is 3, giving 'd'. Neither alphabet contains '-', so the
  // result meets the weak-ID rule.
  weak[0] = kFirstAlphabet[bytes[0] % kFirstAlphabet.size()];
  for (std::size_t i = 1; i < bytes.size(); ++i) weak[i] = kAlphabet[bytes[i] % kAlphabet.size()];
  return Nid{nid_type_, nid_routing_code_, WeakID(std::move(weak)), Reserved()};
}

Result<Nid> Generator::Create(std::string_view weak_id) const {
  WeakID weak{std::string(weak_id)};
  if (!weak.IsValid()) return std::unexpected(errors::Plain(fmt::format("external id {} is invalid", Quote(weak_id))));
  return Nid{nid_type_, nid_routing_code_, std::move(weak), Reserved()};
}

Result<Generator> NewGenerator(const Type& type) {
  return NewGeneratorWithRoutingCodeAndRandom(type, RoutingCode(std::string(kDefaultRoutingCode)), CryptoRandom());
}

Result<Generator> NewGeneratorWithRoutingCodeAndRandom(const Type& type, const RoutingCode& code, ByteSource random) {
  // The type is tested first, so when both arguments are bad the error names the type.
  if (!type.IsValid()) return std::unexpected(errors::Plain(fmt::format("invalid type {}", Quote(type.String()))));
  if (!code.IsValid()) {
    return std::unexpected(errors::Plain(fmt::format("invalid routing code {}", Quote(code.String()))));
  }
  return Generator(type, code, std::move(random));
}

Type MustValidateTunnelType(std::string_view type) {
  auto t = NewType(type);
  // Die does not return, so the dereference below is reached only with a value.
  if (!t) Die(fmt::format("fqdn: invalid tunnel NID type {}: {}", type, t.error().Text()));
  return *t;
}

}  // namespace tovik::nid
