#pragma once

// HTTP header fields shared by every HTTP layer of the agent (the HTTP/2
// engine, the operations server, the tunnel protocol): one header map keyed
// by canonical names with values kept in order, the canonical form itself,
// and the hop-by-hop set.
//
//   http::Headers h;
//   h.Add("content-type", "text/plain");     // stored as "Content-Type"
//   h.Get("CONTENT-TYPE");                   // "text/plain"
//   for (const auto& e : h) ... e.name, e.values ...
//
// Canonical form: the first character and every character after a hyphen in
// upper case, all other letters in lower case ("x-forwarded-host" ->
// "X-Forwarded-Host"). A name holding a character that is not allowed in
// header names (a blank, a colon, ...) is kept exactly as given, so
// "Trailer:Grpc-Status" stays a key of its own.
//
// Thread safety: a Headers value is not synchronized; one task uses it. The
// functions are pure.

#include <boost/container/small_vector.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/text/text.hpp"

namespace tovik::net::http {

// The canonical form of a header name (see above).
std::string CanonicalHeaderKey(std::string_view name);

// Whether every byte of `name` is allowed in a header name (an RFC 9110
// token) and the name is not empty.
bool IsValidHeaderName(std::string_view name);
// Writes `name` in lower case to `out` (name.size() bytes) in one pass that
// also checks it; false for a name that IsValidHeaderName refuses (`out`
// then holds garbage).
bool WriteLowerHeaderName(std::string_view name, char* out);
// Whether `value` holds no control character but horizontal tab (no byte
// 0x00-0x08, 0x0A-0x1F or 0x7F): the rule HTTP/2 peers hold field values to.
bool IsValidHeaderValue(std::string_view value);

// The hop-by-hop headers, in canonical form: Connection, Keep-Alive,
// Proxy-Authenticate, Proxy-Authorization, Te, Trailer, Transfer-Encoding,
// Upgrade (Proxy-Connection is not one of them).
const std::array<std::string, 8>& HopByHopHeaders();
// Whether the canonical form of `name` is a hop-by-hop header.
bool IsHopByHopHeader(std::string_view name);

namespace detail {
// The usual request and answer header names, in lower case, with the
// tunnel's own: a header map keeps each entry's place in this table.
inline constexpr std::string_view kUsualHeaderNames[] = {
    "te", "age", "dnt", "via", "date", "etag", "from", "host", "link", "vary", "allow", "range", "accept",
    "cookie", "expect", "origin", "pragma", "server", "alt-svc", "expires", "referer", "refresh", "trailer",
    "upgrade", "if-match", "if-range", "location", "priority", "forwarded", "x-real-ip", "connection",
    "keep-alive", "set-cookie", "user-agent", "grpc-status", "retry-after", "content-type", "grpc-message",
    "grpc-timeout", "max-forwards", "x-request-id", "accept-ranges", "authorization", "cache-control",
    "content-range", "grpc-encoding", "if-none-match", "last-modified", "accept-charset", "content-length",
    "sec-fetch-dest", "sec-fetch-mode", "sec-fetch-site", "sec-fetch-user", "accept-encoding",
    "accept-language", "referrer-policy", "x-forwarded-for", "x-frame-options", "content-encoding",
    "content-language", "content-location", "proxy-connection", "www-authenticate", "x-forwarded-host",
    "x-requested-with", "x-xss-protection", "if-modified-since", "sec-websocket-key", "transfer-encoding",
    "x-forwarded-proto", "proxy-authenticate", "content-disposition", "if-unmodified-since",
    "proxy-authorization", "sec-websocket-accept", "sec-websocket-version", "access-control-max-age",
    "sec-websocket-protocol", "x-content-type-options", "content-security-policy",
    "sec-websocket-extensions", "strict-transport-security", "upgrade-insecure-requests",
    "access-control-allow-origin", "access-control-allow-headers", "access-control-allow-methods",
    "access-control-expose-headers", "access-control-request-method", "access-control-request-headers",
    "access-control-allow-credentials",
    "zq-e", "zq-p", "zq-s", "zq-t", "zq-u",
};

// Equality without regard to the case of ASCII letters.
constexpr bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    const char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}
}  // namespace detail

// One of the usual header names, fixed when the program is compiled (a name
// outside the table does not compile). A map finds it by its place in the
// table, comparing no bytes, and knows at once when it holds no such name:
//   inline constexpr http::HeaderName kContentLength{"Content-Length"};
//   h.Get(kContentLength);
class HeaderName {
 public:
  template <std::size_t N>
  consteval explicit HeaderName(const char (&name)[N]) : name_(name, N - 1), known_(Find(name_)) {
    if (known_ < 0) throw "not one of the usual header names";
  }
  // The name as written.
  constexpr std::string_view View() const { return name_; }
  constexpr operator std::string_view() const { return name_; }
  // Its place in the table of usual names.
  constexpr int Known() const { return known_; }

 private:
  static consteval int Find(std::string_view name) {
    for (std::size_t i = 0; i < std::size(detail::kUsualHeaderNames); ++i) {
      if (detail::EqualFoldAscii(detail::kUsualHeaderNames[i], name)) return static_cast<int>(i);
    }
    return -1;
  }

  std::string_view name_;
  int known_;
};

// The names the proxy paths look up on every request.
inline constexpr HeaderName kHeaderAcceptEncoding{"Accept-Encoding"};
inline constexpr HeaderName kHeaderConnection{"Connection"};
inline constexpr HeaderName kHeaderContentEncoding{"Content-Encoding"};
inline constexpr HeaderName kHeaderContentLength{"Content-Length"};
inline constexpr HeaderName kHeaderCookie{"Cookie"};
inline constexpr HeaderName kHeaderHost{"Host"};
inline constexpr HeaderName kHeaderRange{"Range"};
inline constexpr HeaderName kHeaderTe{"Te"};
inline constexpr HeaderName kHeaderUserAgent{"User-Agent"};
inline constexpr HeaderName kHeaderXForwardedHost{"X-Forwarded-Host"};

class Headers;
// The canonical names listed in the Connection header (comma-separated,
// blanks around pieces ignored), without "close" and "keep-alive" (any
// case) and empty pieces: the headers a proxy must not pass on.
std::set<std::string> ConnectionHeaderTokens(const Headers& h);

class Headers {
 public:
  // Nearly every name has one value: it is kept in the entry itself.
  using ValueList = boost::container::small_vector<std::string, 1>;
  struct Entry {
    std::string name;   // canonical
    ValueList values;   // in order; never empty
    // The name's place in a static table of the usual header names, -1 for
    // a name the table does not hold, kNotLookedUp before the map looked.
    // The map keeps it with the name, so that merging entries, reusing a
    // spare one for the same name and lowering the name for HTTP/2 need no
    // second lookup.
    static constexpr std::int16_t kNotLookedUp = -2;
    std::int16_t known = kNotLookedUp;

    // The name in lower case when it is one of the usual names
    // ("Content-Type" -> "content-type", static text); empty otherwise.
    std::string_view KnownLower() const;
    // IsHopByHopHeader(name), told by the name's place in the table.
    bool IsHopByHop() const;
  };
  using const_iterator = std::vector<Entry>::const_iterator;

  Headers() = default;
  Headers(const Headers&) = default;
  Headers& operator=(const Headers&) = default;
  // A map moved from is empty and usable.
  Headers(Headers&& other) noexcept { *this = std::move(other); }
  Headers& operator=(Headers&& other) noexcept;

  // The first value of `name`, or an empty text when there is none.
  const std::string& Get(std::string_view name) const;
  const std::string& Get(HeaderName name) const;
  // Every value of `name`, in order; empty when there is none.
  std::span<const std::string> Values(std::string_view name) const;
  std::span<const std::string> Values(HeaderName name) const;
  bool Has(std::string_view name) const;
  bool Has(HeaderName name) const { return Find(name) != nullptr; }

  // Replaces the values of `name` with one value.
  void Set(std::string_view name, std::string_view value);
  void Set(HeaderName name, std::string_view value);
  // Appends a value to `name`.
  void Add(std::string_view name, std::string_view value);
  // Add for a name spelled as HTTP/2 carries names, in lower case: the usual
  // names get their canonical form from a table, with no conversion; any
  // other name (or spelling) is converted as Add does.
  void AddLower(std::string_view lower, std::string_view value);
  // Appends every value of an entry of another map (its name is canonical
  // already, so it is neither folded nor converted again). The entry must
  // not belong to this map.
  void Add(const Entry& entry);
  // The same without allocating: a name or value that fits the storage of a
  // spare entry is copied into it, a longer one exchanges storage with it.
  void Add(Entry&& entry);
  // Moves every entry that `keep` accepts into `dst` (another map), as
  // Add(Entry&&) does, and empties this map.
  template <class Keep>
  void MoveInto(Headers& dst, Keep keep) {
    for (std::size_t i = 0; i < size_; ++i) {
      if (keep(std::as_const(entries_[i]))) dst.Add(std::move(entries_[i]));
    }
    Clear();
  }
  void Del(std::string_view name);
  // Removes every entry `drop` accepts, in one pass; the others keep their
  // order.
  template <class Drop>
  void DelIf(Drop drop) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size_; ++i) {
      if (drop(std::as_const(entries_[i]))) continue;
      if (kept != i) std::swap(entries_[kept], entries_[i]);  // the dropped one becomes spare storage
      ++kept;
    }
    if (kept == size_) return;
    size_ = kept;
    Recount();
  }
  // Trades contents and storage with `other`: neither allocates.
  void Swap(Headers& other) noexcept;
  // Removes everything; the storage is kept for reuse.
  void Clear() {
    size_ = 0;
    known_present_ = {};
    if (!index_.empty()) index_.clear();
  }

  bool Empty() const { return size_ == 0; }
  // Number of distinct names.
  std::size_t Size() const { return size_; }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.begin() + static_cast<std::ptrdiff_t>(size_); }

 private:
  Entry* Find(std::string_view name);
  const Entry* Find(std::string_view name) const;
  Entry* Find(HeaderName name);
  const Entry* Find(HeaderName name) const;
  // The entry of a canonical name whose place in the table is `known`.
  Entry* FindCanonical(const std::string& canonical, int known);
  const Entry* FindKnownEntry(int known) const;
  // Whether a live entry may have the usual name `known` (set per name
  // added, so that most lookups of a usual name that is not there end here).
  bool MayHold(int known) const { return (known_present_[known >> 6] >> (known & 63) & 1u) != 0; }
  void NoteLive(const Entry& e) {
    if (e.known >= 0) known_present_[e.known >> 6] |= std::uint64_t{1} << (e.known & 63);
  }
  // After entries were removed: the index and the usual names present.
  void Recount();
  // Adds to the entry of `name`, or makes the first spare entry (there must
  // be one) its entry. `lower`: the name is most likely spelled in lower
  // case (as HTTP/2 carries names), and is compared so first.
  void AddToSpare(std::string_view name, std::string_view value, bool lower);
  void AddNamed(std::string_view name, std::string_view value, bool lower);
  // Whether making a spare entry moves the live ones, so that a name or a
  // value pointing into one must be copied first.
  bool SpareMovesEntries() const;
  void AddSpare();
  void Reindex();
  // Adds the last entry to the index, or builds the index once it is due.
  void IndexLast() {
    if (!index_.empty() || size_ >= kIndexAt) IndexLastSlow();
  }
  void IndexLastSlow();

  // Lookups scan the few entries a header map usually has; past this many
  // names an index keeps hostile field counts from costing quadratic time.
  static constexpr std::size_t kIndexAt = 32;
  // Entries made room for at the first insert: a usual request or answer.
  static constexpr std::size_t kFirstEntries = 12;
  // Entries past size_ are spare storage from before a Clear.
  std::vector<Entry> entries_;
  std::size_t size_ = 0;
  std::unordered_map<std::string, std::size_t> index_;  // canonical name -> position
  std::array<std::uint64_t, 2> known_present_{};        // bit i: a live entry has usual name i
};

// Calls fn for every comma-separated piece of every value of `name`, blanks
// around it trimmed, until fn returns true.
template <class Name, class Fn>
void ForEachHeaderToken(const Headers& h, const Name& name, Fn fn) {
  for (const std::string& value : h.Values(name)) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = framework::text::TrimSpace(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (fn(piece)) return;
    }
  }
}

}  // namespace tovik::net::http
