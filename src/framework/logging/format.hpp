#pragma once

// Internal pieces shared by the handlers of this module: quoting, JSON
// escaping, time and source forms, and the pool of line buffers. Not for use
// outside framework/logging.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "framework/logging/record.hpp"

namespace tovik::framework::logging::detail {

// Whether a key or value must be quoted in the text and colour forms: empty,
// or holding a white-space character, '"', '=', or an unprintable character
// (invalid UTF-8 included).
bool NeedsQuoting(std::string_view s);
// Appends s, quoted in the Go %q style when NeedsQuoting.
void AppendMaybeQuoted(std::string& out, std::string_view s);

// Appends s as a JSON string: '"' and '\' escaped, \n \r \t short, other
// bytes below 0x20 as \u00XX, invalid UTF-8 as \ufffd, U+2028/U+2029 as
// escapes.
void AppendJSONString(std::string& out, std::string_view s);
// JSON number: shortest round-trip digits, exponent form below 1e-6 and
// from 1e21 on (1e-7, 1e+21); NaN and infinities as strings.
void AppendJSONFloat(std::string& out, double v);

void AppendInt(std::string& out, std::int64_t v);
void AppendUint(std::string& out, std::uint64_t v);

// RFC 3339 in the local zone: "Z" for a zero offset, else +hh:mm.
// kNano: up to nine fractional digits, trailing zeros dropped; kMillis:
// exactly three.
enum class Fraction { kNano, kMillis };
void AppendRFC3339(std::string& out, TimePoint t, Fraction fraction);
// 2006/01/02 15:04:05 in the local zone.
void AppendPlainTime(std::string& out, TimePoint t);
// strftime(3) on the local time, plus %L for three-digit milliseconds.
void AppendTimeLayout(std::string& out, std::string_view layout, TimePoint t);

// The last directory element and the file name joined with '/', then
// ":line" (src/a/b.cpp line 3 gives "a/b.cpp:3").
void AppendShortSource(std::string& out, std::string_view file, std::uint_least32_t line);

// Line buffers. A fresh buffer has a capacity of kBufferCapacity; a buffer
// that grew to kMaxPooledCapacity or more is dropped instead of pooled.
inline constexpr std::size_t kBufferCapacity = 1024;
inline constexpr std::size_t kMaxPooledCapacity = 16 * 1024;
std::unique_ptr<std::string> GetBuffer();
void PutBuffer(std::unique_ptr<std::string> buf);

// Holds a pooled buffer for one line; returns it to the pool when done.
class LineBuffer {
 public:
  LineBuffer() : buf_(GetBuffer()) {}
  ~LineBuffer() { PutBuffer(std::move(buf_)); }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  std::string& operator*() { return *buf_; }
  std::string* operator->() { return buf_.get(); }

 private:
  std::unique_ptr<std::string> buf_;
};

}  // namespace tovik::framework::logging::detail
