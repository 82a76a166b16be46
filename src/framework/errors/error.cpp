/*
 * Turns an error's message, attributes and cause into one text at construction, and gathers the
 * chain's public messages into a second one. The overloads here give attribute values their text
 * form, and the constructor puts the pieces together. Both texts are stored in the object and are
 * not computed again later.
 */
#include "framework/errors/error.hpp"

#include <ctime>

#include <fmt/format.h>

#include "framework/text/text.hpp"

namespace tovik::framework::errors {
namespace {

// Attributes come out in key order because the map is sorted. The last attribute already ends its
// line, so a cause after attributes is set off by an empty line.
std::string PrepareText(const std::string& message, const std::map<std::string, Attr>& attrs, const Err& inner) {
  std::string text = message;
  if (!attrs.empty()) {
    text += '\n';
    for (const auto& [key, attr] : attrs) {
      text += '\t';
      text += key;
      text += " = ";
      text += attr.Text;
      text += '\n';
    }
  }
  if (inner) {
    text += '\n';
    text += inner.Text();
  }
  return text;
}

// The public messages of the chain's Errors, joined by ": ".
std::string PreparePublic(const std::map<std::string, Attr>& attrs, const Err& inner) {
  std::string out;
  auto append = [&out](const std::map<std::string, Attr>& a) {
    if (!out.empty()) out += ": ";
    auto it = a.find("public_message");
    if (it == a.end()) return;
    // The pointer form of any_cast gives null for another type instead of throwing, so a
    // public_message that is not a std::string adds no text.
    if (const auto* s = std::any_cast<std::string>(&it->second.Value)) out += *s;
  };
  append(attrs);
  Err next = inner;
  // As steps over nodes of other kinds, such as a prefix, and Unwrap then moves the walk below the
  // Error it found.
  while (const Error* e = As<Error>(next)) {
    append(e->Attrs());
    next = e->Unwrap();
  }
  return out;
}

}  // namespace

std::string Uuid::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

std::string ToString(GRPCCode code) {
  static constexpr const char* kNames[] = {
      "OK", "Canceled", "Unknown", "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
      "OutOfRange", "Unimplemented", "Internal", "Unavailable", "DataLoss", "Unauthenticated"};
  const auto i = static_cast<int>(code);
  // The names follow the order of the enum, so a new code has to be added in both places. A number
  // past the table, such as 17, gives "Code(17)".
  if (i >= 0 && i < static_cast<int>(std::size(kNames))) return kNames[i];
  return fmt::format("Code({})", i);
}

std::string ValueText(const std::string& v) { return v; }
std::string ValueText(const char* v) { return v; }
std::string ValueText(bool v) { return v ? "true" : "false"; }
std::string ValueText(double v) { return text::FormatFloat(v); }
std::string ValueText(const Err& v) { return v ? v.Text() : "<nil>"; }
std::string ValueText(std::chrono::nanoseconds v) { return text::FormatDuration(v); }
std::string ValueText(GRPCCode v) { return ToString(v); }

std::string ValueText(std::chrono::system_clock::time_point v) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(v.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  // Trailing zeros are dropped: 1.5 seconds after the epoch leaves 500000000, which becomes ".5".
  // The loop ends because a non-zero fraction has a non-zero digit.
  if (const auto frac = ns % 1'000'000'000; frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.' + digits;
  }
  return out + " +0000 UTC";
}

std::map<std::string, Attr> Error::ToMap(std::vector<Attr> attrs) {
  std::map<std::string, Attr> map;
  for (Attr& attr : attrs) map.insert_or_assign(attr.Key, std::move(attr));
  return map;
}

// The base is built first, so PrepareText reads the parameters before they are moved from.
// PreparePublic reads the fields instead, so public_error_ must stay declared after attrs_ and
// inner_.
Error::Error(std::string message, std::map<std::string, Attr> attrs, Err inner)
    : ErrorNode(PrepareText(message, attrs, inner)),
      message_(std::move(message)),
      attrs_(std::move(attrs)),
      inner_(std::move(inner)),
      public_error_(PreparePublic(attrs_, inner_)) {}

}  // namespace tovik::framework::errors
