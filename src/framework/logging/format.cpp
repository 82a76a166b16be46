/*
 * Appends the pieces of a log line to a caller's string and keeps the pool of line buffers. The
 * time functions first split a time point into local calendar fields and nanoseconds with ToLocal,
 * then write those fields digit by digit or through strftime. Quoting is decided here, while the
 * escaping itself is left to the text module. The pool is the only state shared between calls, and
 * its mutex guards it.
 */
#include "framework/logging/format.hpp"

#include <charconv>
#include <cmath>
#include <ctime>
#include <mutex>
#include <vector>

#include "framework/text/text.hpp"

namespace tovik::framework::logging::detail {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Unicode white space above ASCII that counts as printable elsewhere.
bool IsWideSpace(char32_t r) {
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

// Writes the last two digits of v, which must not be negative: 7 gives 07 and 123 gives 23.
void Append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

// Pads a year to four digits, so 987 becomes 0987. A value outside 0 to 9999 is written in full,
// as two pairs of digits cannot hold it.
void Append4(std::string& out, int v) {
  if (v < 0 || v > 9999) {
    AppendInt(out, v);
    return;
  }
  Append2(out, v / 100);
  Append2(out, v % 100);
}

struct LocalTime {
  std::tm tm{};
  std::int64_t nanos = 0;  // within the second, 0..999999999
};

// Division truncates toward zero, so a time before 1970 leaves a negative remainder. Borrowing a
// second repairs it: -1 ns becomes second -1 with 999999999 ns, which keeps nanos in its range.
LocalTime ToLocal(TimePoint t) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = since / 1'000'000'000;
  std::int64_t nanos = since % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  LocalTime lt;
  const auto tt = static_cast<std::time_t>(secs);
  localtime_r(&tt, &lt.tm);
  lt.nanos = nanos;
  return lt;
}

void AppendDate(std::string& out, const std::tm& tm, char sep) {
  Append4(out, tm.tm_year + 1900);
  out += sep;
  Append2(out, tm.tm_mon + 1);
  out += sep;
  Append2(out, tm.tm_mday);
}

void AppendClock(std::string& out, const std::tm& tm) {
  Append2(out, tm.tm_hour);
  out += ':';
  Append2(out, tm.tm_min);
  out += ':';
  Append2(out, tm.tm_sec);
}

struct Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<std::string>> free;
};

Pool& ThePool() {
  static Pool* pool = new Pool;  // never destroyed: records may be written during exit
  return *pool;
}

// Enough for any burst of concurrent writers; the rest is freed.
constexpr std::size_t kMaxPooled = 256;

}  // namespace

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // The first comparison covers the blank and all control characters below it; 0x7F is the one
      // ASCII control character above.
      if (c <= ' ' || c == '"' || c == '=' || c == 0x7F) return true;
      ++i;
      continue;
    }
    std::size_t size = 1;
    if (!text::IsPrintableAt(s.substr(i), size)) return true;
    char32_t rune = 0;
    text::DecodeRune(s.substr(i), rune, size);
    // A no-break space, for instance, looks like a blank and would blur where a value ends.
    if (IsWideSpace(rune)) return true;
    i += size;
  }
  return false;
}

void AppendMaybeQuoted(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    text::AppendQuoted(out, s);
  } else {
    out += s;
  }
}

void AppendJSONString(std::string& out, std::string_view s) { text::AppendJSONString(out, s); }

void AppendJSONFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    // JSON has no number for NaN or the infinities, so they become strings.
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  const double a = std::fabs(v);
  // Zero is kept out of the exponent form. The bounds also keep the fixed form short enough for
  // buf, where 1e300 would need 301 digits.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(end - buf);
  // 1e-07 reads better, and matches common JSON encoders, as 1e-7.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // to_chars writes at least two exponent digits. For 1e-07 the 7 moves over the 0 and the
    // length drops from 5 to 4; 1e-10 has no leading zero and stays.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendRFC3339(std::string& out, TimePoint t, Fraction fraction) {
  const LocalTime lt = ToLocal(t);
  AppendDate(out, lt.tm, '-');
  out += 'T';
  AppendClock(out, lt.tm);
  if (fraction == Fraction::kMillis) {
    out += '.';
    const auto ms = static_cast<int>(lt.nanos / 1'000'000);
    // The hundreds digit is written by hand and Append2 adds the other two: 45 ms gives 045.
    out += static_cast<char>('0' + ms / 100);
    Append2(out, ms % 100);
  } else if (lt.nanos != 0) {
    char digits[9];
    // Fills the digits from the right, so leading zeros are kept: 5000 ns gives 000005000, and
    // trimming then leaves .000005.
    std::int64_t n = lt.nanos;
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    // The trimming loop needs no lower bound, because nanos is not zero here and some digit stops
    // it.
    int len = 9;
    while (digits[len - 1] == '0') --len;
    out += '.';
    out.append(digits, static_cast<std::size_t>(len));
  }
  long offset = lt.tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
    return;
  }
  out += offset < 0 ? '-' : '+';
  // The sign is already written, so hours and minutes come from the absolute value: -12600 seconds
  // gives -03:30.
  if (offset < 0) offset = -offset;
  Append2(out, static_cast<int>(offset / 3600));
  out += ':';
  Append2(out, static_cast<int>(offset / 60 % 60));
}

void AppendPlainTime(std::string& out, TimePoint t) {
  const LocalTime lt = ToLocal(t);
  AppendDate(out, lt.tm, '/');
  out += ' ';
  AppendClock(out, lt.tm);
}

// Collects the layout into segments for strftime and breaks them only at %L, which is written by
// hand. For "%S.%L" the segment "%S." is flushed first and the milliseconds follow.
void AppendTimeLayout(std::string& out, std::string_view layout, TimePoint t) {
  const LocalTime lt = ToLocal(t);
  std::string segment;
  auto flush = [&] {
    // strftime returns 0 both for an empty result and for one that does not fit, so an empty
    // segment is not passed on.
    if (segment.empty()) return;
    char buf[256];
    const std::size_t n = std::strftime(buf, sizeof buf, segment.c_str(), &lt.tm);
    out.append(buf, n);
    segment.clear();
  };
  for (std::size_t i = 0; i < layout.size(); ++i) {
    if (layout[i] == '%' && i + 1 < layout.size()) {
      if (layout[i + 1] == 'L') {
        flush();
        const auto ms = static_cast<int>(lt.nanos / 1'000'000);
        out += static_cast<char>('0' + ms / 100);
        Append2(out, ms % 100);
        ++i;
        continue;
      }
      segment += layout[i];
      // Takes the character after '%' along with it, so in "%%L" the second '%' cannot start a %L.
      segment += layout[++i];
      continue;
    }
    segment += layout[i];
  }
  flush();
}

void AppendShortSource(std::string& out, std::string_view file, std::uint_least32_t line) {
  const std::size_t slash = file.rfind('/');
  if (slash == std::string_view::npos) {
    out += file;
  } else {
    const std::string_view name = file.substr(slash + 1);
    std::string_view dir = file.substr(0, slash);
    while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
    if (dir.empty()) {
      out += '/';  // a file in the root directory
    } else {
      out += dir.substr(dir.rfind('/') + 1);  // npos + 1 == 0: the whole directory name
      out += '/';
    }
    out += name;
  }
  out += ':';
  AppendUint(out, line);
}

std::unique_ptr<std::string> GetBuffer() {
  Pool& pool = ThePool();
  {
    std::lock_guard lock(pool.mu);
    if (!pool.free.empty()) {
      // The buffer returned last is handed out first. It is already empty, since PutBuffer clears
      // it before storing it.
      auto buf = std::move(pool.free.back());
      pool.free.pop_back();
      return buf;
    }
  }
  // Allocates after the lock is released, so other threads need not wait for it.
  auto buf = std::make_unique<std::string>();
  buf->reserve(kBufferCapacity);
  return buf;
}

void PutBuffer(std::unique_ptr<std::string> buf) {
  // A few huge lines must not pin their memory for the life of the process.
  if (!buf || buf->capacity() >= kMaxPooledCapacity) return;
  // Clearing drops the text but keeps the allocated memory, which is what makes pooling
  // worthwhile.
  buf->clear();
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mu);
  // With a full pool buf keeps its ownership and is freed on return.
  if (pool.free.size() < kMaxPooled) pool.free.push_back(std::move(buf));
}

}  // namespace tovik::framework::logging::detail
