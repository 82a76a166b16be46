/*
 * Converts between raw bytes, numbers or durations and the text forms used in messages and output.
 * DecodeRune is the base of the string side: both quoting functions walk their input with it, and
 * its size result tells them how far to advance, even over invalid bytes. The duration and float
 * formatters work on decimal digits directly and do not consult the locale. The Append functions
 * add to the caller's string without clearing it, and FormatDuration and Quote are thin wrappers
 * over them.
 */
#include "framework/text/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tovik::framework::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// The lead byte gives the sequence length and its first payload bits; each continuation byte then
// adds six more. For C2 B5, rune starts as 2 and becomes (2 << 6) | 0x35 = 0xB5. The caller must
// pass a non-empty s and ignore rune when the result is false.
bool DecodeRune(std::string_view s, char32_t& rune, std::size_t& size) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  // Set before any check, so every failure leaves size at 1 and a caller can skip one byte and try
  // again.
  size = 1;
  if (b0 < 0x80) {
    rune = b0;
    return true;
  }
  std::size_t n = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, rune = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, rune = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  // A sequence cut off by the end of the input is invalid; this also keeps the loop below within
  // s.
  if (s.size() < n) return false;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return false;
    rune = (rune << 6) | (b & 0x3F);
  }
  // Comparing with min rejects overlong forms: C0 80 decodes to 0, below the 0x80 that needs two
  // bytes. Values past the Unicode range and UTF-16 surrogates are refused as well.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return false;
  size = n;
  return true;
}

namespace {

bool IsPrintableRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;  // C1 controls
  if (r == 0xAD) return false;                // soft hyphen
  if (r == 0x2028 || r == 0x2029) return false;
  if (r >= 0x200B && r <= 0x200F) return false;  // zero-width and direction marks
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // Masking the lowest bit catches the last two code points of every plane, such as U+FFFE, U+FFFF
  // and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // non-characters
  return true;
}

}  // namespace

bool IsPrintableAt(std::string_view s, std::size_t& size) {
  char32_t rune = 0;
  if (!DecodeRune(s, rune, size)) return false;
  return IsPrintableRune(rune);
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      // The continue in each case resumes the while loop, since a switch does not capture it; only
      // the default case reaches the hex and plain-character code below.
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\v': out += "\\v"; continue;
        default: break;
      }
      if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    char32_t rune = 0;
    std::size_t size = 0;
    // Only the offending byte is escaped, and decoding resumes at the next one, so valid text
    // after a broken sequence survives.
    if (!DecodeRune(s.substr(i), rune, size)) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
      continue;
    }
    if (IsPrintableRune(rune)) {
      out.append(s.substr(i, size));
    } else if (rune <= 0xFFFF) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(rune >> shift) & 0xF];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(rune >> shift) & 0xF];
    }
    i += size;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

namespace {

// Writes v / 10^prec with `prec` fractional digits, trailing zeros (and the
// point) dropped; returns the integer part left to print.
void AppendFraction(std::string& out, std::uint64_t& v, int prec) {
  // Digits are produced from the lowest up, so they are buffered and written in reverse. With v =
  // 1500000000 and prec 9, eight zeros are skipped, 5 is kept, and v ends as 1, giving ".5". The
  // buffer must hold prec digits; callers pass at most 9.
  char buf[32];
  int w = 0;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    // Once a non-zero digit has been seen, later zeros are kept: they lie inside the fraction, as
    // in .05.
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[w++] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) {
    out += '.';
    while (w > 0) out += buf[--w];
  }
}

void AppendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

void AppendDuration(std::string& out, Duration d) {
  const std::int64_t ns = d.count();
  if (ns == 0) {
    out += "0s";
    return;
  }
  // Negating the smallest int64 would overflow, so one is added before negating and put back after
  // the conversion to unsigned.
  std::uint64_t u = ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  if (ns < 0) out += '-';
  if (u < 1'000'000'000ULL) {
    // Below one second: a single unit, with a fraction.
    int prec = 0;
    const char* unit;
    if (u < 1'000ULL) {
      AppendUint(out, u);
      out += "ns";
      return;
    }
    if (u < 1'000'000ULL) {
      prec = 3, unit = "\xC2\xB5s";
    } else {
      prec = 6, unit = "ms";
    }
    // AppendFraction must run first because it strips the fraction from u, yet its text goes after
    // the integer part. 1500000 ns gives ".5" and leaves 1, hence "1.5ms".
    std::string frac;
    AppendFraction(frac, u, prec);
    AppendUint(out, u);
    out += frac;
    out += unit;
    return;
  }
  // Same order as above: the fraction is held back while u shrinks to whole seconds. For 3723.5 s,
  // u = 3723 splits into s = 3, m = 2 and h = 1, written "1h2m3.5s".
  std::string secs;
  AppendFraction(secs, u, 9);
  const std::uint64_t total_seconds = u;
  const std::uint64_t s = total_seconds % 60;
  const std::uint64_t total_minutes = total_seconds / 60;
  const std::uint64_t m = total_minutes % 60;
  const std::uint64_t h = total_minutes / 60;
  if (h > 0) {
    AppendUint(out, h);
    out += 'h';
  }
  // Tests the total rather than m, so a zero minute part still appears after hours, as in
  // "1h0m0s".
  if (total_minutes > 0) {
    AppendUint(out, m);
    out += 'm';
  }
  AppendUint(out, s);
  out += secs;
  out += 's';
}

std::string FormatDuration(Duration d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

// Reads number and unit pairs from the front, summing nanoseconds: "1m30s" adds 60e9 and 30e9.
// Units may repeat or come in any order, but only one sign is accepted, at the very start. Error
// messages quote the whole input, sign included.
std::expected<Duration, std::string> ParseDuration(std::string_view input) {
  const std::string quoted = Quote(input);
  auto invalid = [&] { return std::unexpected("time: invalid duration " + quoted); };
  std::string_view s = input;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one value accepted without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    const char c = s[0];
    if (!(c == '.' || (c >= '0' && c <= '9'))) return invalid();
    std::size_t i = 0;
    long double value = 0;
    // Digits may be missing on one side of the point, so ".5s" and "5.s" both parse; this flag
    // rejects a lone point.
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 1;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        scale /= 10;
        value += (s[i] - '0') * scale;
        ++i;
        digits = true;
      }
    }
    if (!digits) return invalid();
    s.remove_prefix(i);
    // The unit runs up to the next digit or point, so any stray character becomes part of it: "1
    // h" fails with the unknown unit " h".
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return std::unexpected("time: missing unit in duration " + quoted);
    const std::string_view unit = s.substr(0, u);
    long double scale;
    if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      // The micro prefix is accepted both as the micro sign U+00B5 and as the Greek letter U+03BC.
      scale = 1e3;
    } else if (unit == "ms") {
      scale = 1e6;
    } else if (unit == "s") {
      scale = 1e9;
    } else if (unit == "m") {
      scale = 60e9;
    } else if (unit == "h") {
      scale = 3600e9;
    } else {
      return std::unexpected("time: unknown unit " + Quote(unit) + " in duration " + quoted);
    }
    total += value * scale;
    // Terms are never negative, so the sum only grows and can be refused as soon as it passes the
    // int64 range.
    if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) return invalid();
    s.remove_prefix(u);
  }
  // Rounding precedes the sign, so halves move away from zero both ways: "1.5ns" gives 2 and
  // "-1.5ns" gives -2.
  const auto ns = static_cast<std::int64_t>(std::llround(total));
  return Duration(neg ? -ns : ns);
}

// Takes the shortest round-trip digits from to_chars in scientific form, then places the decimal
// point itself, so the switch to exponent form follows the thresholds here and not the library's.
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t epos = sci.find('e');
  std::string_view mantissa = sci.substr(0, epos);
  const int exp = std::stoi(std::string(sci.substr(epos + 1)));
  std::string out;
  if (mantissa[0] == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // One million has digits "1" and exp 6, so it becomes "1e+06"; the exponent is padded to at
  // least two digits.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // For 0.00015 the digits are "15" and exp is -4, so three zeros go between the point and the
    // digits.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  const auto int_len = static_cast<std::size_t>(exp + 1);
  // Pads whole numbers: 100 has digits "1" and int_len 3, so two zeros follow. 1234.5 takes the
  // other branch, with "12345" split after four digits.
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len);
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change; bytes of multi-byte UTF-8 characters pass through, whatever the
    // locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // ASCII folding never changes length, so differing sizes settle the answer.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Returns a view into the caller's characters, which must outlive it.
std::string_view TrimSpace(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

void AppendJSONString(std::string& out, std::string_view s, JSONStringStyle style) {
  out += '"';
  // Marks the start of text not yet copied. Plain characters only advance i; each escape first
  // flushes s[start, i) and then moves start past the escaped character.
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const bool html = style.escape_html && (c == '<' || c == '>' || c == '&');
      if (c >= 0x20 && c != '"' && c != '\\' && !html) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b':
        case '\f':
          if (style.short_bf) {
            out += c == '\b' ? "\\b" : "\\f";
            break;
          }
          [[fallthrough]];
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    char32_t rune = 0;
    std::size_t size = 1;
    if (!DecodeRune(s.substr(i), rune, size)) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += "\\u202";
      // The two separators differ only in their last hex digit, 8 or 9, which completes the
      // escape.
      out += kHex[rune & 0xF];
      start = i + size;
    }
    i += size;
  }
  // Flushes the tail after the last escape, or the whole string when nothing needed one.
  out.append(s.substr(start));
  out += '"';
}

}  // namespace tovik::framework::text
