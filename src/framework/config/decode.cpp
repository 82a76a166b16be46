/*
 * Turns single settings values into C++ scalars, with number and boolean parsing that follows Go's
 * strconv down to the error texts. The template DecodeInto in the header picks one of the detail
 * functions by field type; these switch on the kind of the value and send texts to ParseInt,
 * ParseUint or ParseBool. They return the bare cause, and AtPath adds the key afterwards. On
 * failure they leave the output argument untouched, and the parsers share ParseUintCore, which
 * reports a status so that each caller can name itself in the error.
 */
#include "framework/config/decode.hpp"

#include <charconv>
#include <cmath>

#include "framework/text/text.hpp"

namespace tovik::framework::config {
namespace {

namespace errors = framework::errors;

// Sets the bit that separates upper from lower case in ASCII. Other characters may change too, but
// only letters land in 'a' to 'z', so comparing the result with letters is exact.
char Lower(char c) { return static_cast<char>(c | 0x20); }

Err SyntaxError(std::string_view fn, std::string_view s) {
  return errors::Plain("strconv." + std::string(fn) + ": parsing " + text::Quote(s) + ": invalid syntax");
}
Err RangeError(std::string_view fn, std::string_view s) {
  return errors::Plain("strconv." + std::string(fn) + ": parsing " + text::Quote(s) + ": value out of range");
}

// Whether "_" only ever stands between digits (or after a base prefix).
bool UnderscoreOK(std::string_view s) {
  // Class of the previous character: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else. "1__0" fails at the second "_", "_1" at the first, and "1_"
  // at the final check, while "0x_1F" passes because the prefix counts as a digit.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && Lower(s[i]) >= 'a' && Lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

struct UintParse {
  // Zero after a syntax error and the largest value of the width after a range error, so status
  // has to be checked first.
  std::uint64_t value = 0;
  enum { kOk, kSyntax, kRange } status = kOk;
};

UintParse ParseUintCore(std::string_view s, int base, int bits) {
  if (s.empty()) return {0, UintParse::kSyntax};
  // The input with its prefix, which UnderscoreOK needs in order to accept "0x_1".
  const std::string_view s0 = s;
  const bool base0 = base == 0;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        // A leading 0 alone means octal: "017" gives 15. A lone "0" leaves no digits and yields 0,
        // and "0x" without digits also lands here, where "x" is then refused as a digit.
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return {0, UintParse::kSyntax};
  }
  if (bits <= 0 || bits > 64) bits = 64;
  // A shift by 64 would be undefined, so the full width is handled apart.
  const std::uint64_t max = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  // The smallest n for which n * base no longer fits in 64 bits. Testing n against it before the
  // multiplication catches the overflow before it happens.
  const std::uint64_t cutoff = ~std::uint64_t{0} / static_cast<std::uint64_t>(base) + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d = 0;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return {0, UintParse::kSyntax};
    }
    if (d >= static_cast<unsigned>(base)) return {0, UintParse::kSyntax};
    if (n >= cutoff) return {max, UintParse::kRange};
    n *= static_cast<std::uint64_t>(base);
    const std::uint64_t n1 = n + d;
    // The first test catches wrap-around of the 64-bit sum, the second a result too large for a
    // narrower width: with 16 bits, "70000" reaches 7000 * 10 = 70000, above 65535.
    if (n1 < n || n1 > max) return {max, UintParse::kRange};
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return {0, UintParse::kSyntax};
  return {n, UintParse::kOk};
}

// Go's FormatFloat(f, 'f', -1, 64).
std::string FloatText(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // Fixed notation writes out every place, and 1e308 alone takes 309 digits, hence the large
  // buffer.
  char buf[512];
  const auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace

Result<std::uint64_t> ParseUint(std::string_view s, int base, int bits) {
  // No sign is accepted here: "-1" is a syntax error, not a range error.
  const UintParse r = ParseUintCore(s, base, bits);
  if (r.status == UintParse::kSyntax) return std::unexpected(SyntaxError("ParseUint", s));
  if (r.status == UintParse::kRange) return std::unexpected(RangeError("ParseUint", s));
  return r.value;
}

Result<std::int64_t> ParseInt(std::string_view s, int base, int bits) {
  if (s.empty()) return std::unexpected(SyntaxError("ParseInt", s));
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+') {
    digits.remove_prefix(1);
  } else if (digits[0] == '-') {
    neg = true;
    digits.remove_prefix(1);
  }
  // Repeated from ParseUintCore because the shift for the cutoff below needs a width from 1 to 64.
  if (bits <= 0 || bits > 64) bits = 64;
  const UintParse r = ParseUintCore(digits, base, bits);
  // The errors quote s rather than digits, so the sign the user wrote stays visible.
  if (r.status == UintParse::kSyntax) return std::unexpected(SyntaxError("ParseInt", s));
  if (r.status == UintParse::kRange) return std::unexpected(RangeError("ParseInt", s));
  // Magnitude of the lowest value. For 8 bits it is 128, so "128" fails while "-128" passes.
  const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
  if (!neg && r.value >= cutoff) return std::unexpected(RangeError("ParseInt", s));
  if (neg && r.value > cutoff) return std::unexpected(RangeError("ParseInt", s));
  // Two's complement negation of the magnitude, well defined in unsigned arithmetic.
  return neg ? static_cast<std::int64_t>(~r.value + 1) : static_cast<std::int64_t>(r.value);
}

Result<bool> ParseBool(std::string_view s) {
  // Only these spellings count; "yes" and "tRUE" are syntax errors.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::unexpected(SyntaxError("ParseBool", s));
}

namespace detail {

Err ExpectedError(std::string_view expected, const Value& v) {
  return errors::Plain("expected " + std::string(expected) + ", got " + std::string(v.KindName()));
}

Err AtPath(const std::string& path, Err cause) { return errors::Prefix("error decoding '" + path + "': ", std::move(cause)); }

std::string JoinKey(const std::string& prefix, std::string_view key) {
  // Lower-cased so that error paths and collected keys look the same however the field is spelled.
  std::string lower = text::ToLower(key);
  return prefix.empty() ? lower : prefix + "." + lower;
}

Err DecodeText(const Value& v, std::string& out) {
  // The spelling in the document comes first, so 0x10 stays "0x10" instead of becoming "16". Lists
  // and mappings are kept out and end in the error below.
  if (const std::string* source = v.SourceText(); source != nullptr && !v.IsSequence() && !v.IsMapping()) {
    out = *source;
    return {};
  }
  switch (v.Kind()) {
    case ValueKind::kString: out = v.Str(); return {};
    case ValueKind::kInt: out = std::to_string(v.Int()); return {};
    case ValueKind::kUint: out = std::to_string(v.Uint()); return {};
    case ValueKind::kFloat: out = FloatText(v.Float()); return {};
    case ValueKind::kBool: out = v.Bool() ? "1" : "0"; return {};
    default: return ExpectedError("a text", v);
  }
}

Err DecodeBool(const Value& v, bool& out) {
  switch (v.Kind()) {
    case ValueKind::kBool: out = v.Bool(); return {};
    case ValueKind::kInt: out = v.Int() != 0; return {};
    case ValueKind::kUint: out = v.Uint() != 0; return {};
    case ValueKind::kFloat: out = v.Float() != 0; return {};
    case ValueKind::kString: {
      // ParseBool would refuse an empty text, so it is taken as false beforehand.
      if (v.Str().empty()) {
        out = false;
        return {};
      }
      auto b = ParseBool(v.Str());
      if (!b) return b.error();
      out = *b;
      return {};
    }
    default: return ExpectedError("a boolean", v);
  }
}

Err DecodeSigned(const Value& v, int bits, std::int64_t& out) {
  // For 8 bits the limits are -128 and 127. At 64 bits the shift would overflow the signed type,
  // so the limits come from numeric_limits.
  const std::int64_t min = bits >= 64 ? std::numeric_limits<std::int64_t>::min() : -(std::int64_t{1} << (bits - 1));
  const std::int64_t max = bits >= 64 ? std::numeric_limits<std::int64_t>::max() : (std::int64_t{1} << (bits - 1)) - 1;
  auto range = [&](const std::string& shown) { return errors::Plain("value " + shown + " out of range"); };
  switch (v.Kind()) {
    case ValueKind::kInt:
      if (v.Int() < min || v.Int() > max) return range(std::to_string(v.Int()));
      out = v.Int();
      return {};
    case ValueKind::kUint:
      if (v.Uint() > static_cast<std::uint64_t>(max)) return range(std::to_string(v.Uint()));
      out = static_cast<std::int64_t>(v.Uint());
      return {};
    case ValueKind::kFloat: {
      // Truncation comes before the range check, so 127.9 still fits 8 bits as 127.
      const double t = std::trunc(v.Float());
      // max + 1 is a power of two and exact as a double.
      if (std::isnan(t) || t < static_cast<double>(min) || t >= -static_cast<double>(min)) {
        return range(FloatText(v.Float()));
      }
      out = static_cast<std::int64_t>(t);
      return {};
    }
    case ValueKind::kBool: out = v.Bool() ? 1 : 0; return {};
    case ValueKind::kString: {
      // Base 0 lets the text choose its base by prefix, and an empty text is read as "0".
      auto i = ParseInt(v.Str().empty() ? std::string_view("0") : std::string_view(v.Str()), 0, bits);
      if (!i) return i.error();
      out = *i;
      return {};
    }
    default: return ExpectedError("an integer", v);
  }
}

Err DecodeUnsigned(const Value& v, int bits, std::uint64_t& out) {
  const std::uint64_t max = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  auto range = [&](const std::string& shown) { return errors::Plain("value " + shown + " out of range"); };
  switch (v.Kind()) {
    case ValueKind::kInt:
      // The sign is tested before the cast: at 64 bits, -1 would turn into the maximum itself and
      // pass.
      if (v.Int() < 0 || static_cast<std::uint64_t>(v.Int()) > max) return range(std::to_string(v.Int()));
      out = static_cast<std::uint64_t>(v.Int());
      return {};
    case ValueKind::kUint:
      if (v.Uint() > max) return range(std::to_string(v.Uint()));
      out = v.Uint();
      return {};
    case ValueKind::kFloat: {
      const double t = std::trunc(v.Float());
      // Compares with 2^bits, which a double holds exactly, whereas the 64-bit maximum would be
      // rounded. A value such as -0.5 truncates to negative zero, which is not below 0, and gives
      // 0.
      if (std::isnan(t) || t < 0 || t >= std::ldexp(1.0, bits)) return range(FloatText(v.Float()));
      out = static_cast<std::uint64_t>(t);
      return {};
    }
    case ValueKind::kBool: out = v.Bool() ? 1 : 0; return {};
    case ValueKind::kString: {
      auto u = ParseUint(v.Str().empty() ? std::string_view("0") : std::string_view(v.Str()), 0, bits);
      if (!u) return u.error();
      out = *u;
      return {};
    }
    default: return ExpectedError("an unsigned integer", v);
  }
}

Err DecodeNanoseconds(const Value& v, std::chrono::nanoseconds& out) {
  // Texts never reach DecodeSigned, which would read "30" as a plain number; ParseDuration insists
  // on a unit.
  if (v.Kind() == ValueKind::kString) {
    auto d = text::ParseDuration(v.Str());
    if (!d) return errors::Plain(std::move(d).error());
    out = *d;
    return {};
  }
  std::int64_t count = 0;
  // Checked here so that the message asks for a duration; DecodeSigned would say "an integer".
  if (v.Kind() == ValueKind::kSequence || v.Kind() == ValueKind::kMapping) return ExpectedError("a duration", v);
  // The remaining kinds follow the integer rules, so 2.9 becomes 2 ns and true becomes 1 ns.
  TOVIK_RETURN_IF_ERROR(DecodeSigned(v, 64, count));
  out = std::chrono::nanoseconds(count);
  return {};
}

}  // namespace detail
}  // namespace tovik::framework::config
