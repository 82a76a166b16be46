#pragma once

// Small text helpers shared by configuration, errors and logging: quoting in
// the Go %q style, and the compact duration syntax (1m30s, 250ms). A leaf
// module: it depends on nothing of the agent.
//
// Thread safety: pure functions.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace tovik::framework::text {

using Duration = std::chrono::nanoseconds;

// Appends `s` between double quotes: `"` and `\` get a backslash, the control
// characters \a \b \f \n \r \t \v their short escapes, other bytes below 0x20,
// 0x7F and invalid UTF-8 bytes \xNN, other non-printable characters \uNNNN or
// \UNNNNNNNN; printable characters (non-ASCII ones too) stand as they are.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// Decodes the UTF-8 character at the start of s (not empty); false, with
// size 1, for an invalid byte.
bool DecodeRune(std::string_view s, char32_t& rune, std::size_t& size);

// How AppendJSONString escapes beyond what JSON requires.
struct JSONStringStyle {
  // "<", ">" and "&" as \u003c, \u003e, \u0026, so that the text is safe
  // inside HTML.
  bool escape_html = false;
  // Backspace and form feed as \b and \f rather than \u0008 and \u000c.
  bool short_bf = false;
};

// Appends s as a JSON string: '"' and '\' escaped, \n \r \t short, other
// bytes below 0x20 as \u00XX, invalid UTF-8 as \ufffd, U+2028/U+2029 as
// escapes, plus what `style` asks for.
void AppendJSONString(std::string& out, std::string_view s, JSONStringStyle style = {});

// Whether the character at the start of s (UTF-8) is printable; sets `size`
// to its length in bytes (1 for an invalid byte, which is not printable).
bool IsPrintableAt(std::string_view s, std::size_t& size);

// The compact form with unit suffixes: 0s, 250ms, 1.5s, 2m3s, 1h0m0s, 1µs.
std::string FormatDuration(Duration d);
void AppendDuration(std::string& out, Duration d);

// Parses decimal numbers each followed by a unit among ns, us (µs), ms, s,
// m, h, with an optional sign ("1m30s", "-1.5h", "0"). A number without unit
// fails with the message `time: missing unit in duration "30"`. (The failure
// is a message, not an error handle: the errors module builds on this one.)
std::expected<Duration, std::string> ParseDuration(std::string_view s);

// Shortest decimal form that reads back to the same number, in exponent form
// when the decimal exponent is below -4 or at least 6 (1e+06, 1e-05, 0.5).
std::string FormatFloat(double v);

// ASCII case helpers.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
std::string_view TrimSpace(std::string_view s);

}  // namespace tovik::framework::text
