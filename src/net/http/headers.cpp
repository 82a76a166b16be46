#include "net/http/headers.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "framework/text/text.hpp"

namespace tovik::net::http {
namespace {

constexpr std::array<bool, 256> MakeTokenTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kToken = MakeTokenTable();

// A token byte in upper (or lower) case; 0 for a byte that is not allowed
// in names.
constexpr std::array<char, 256> MakeCaseTable(bool upper) {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (!kToken[c]) continue;
    int d = c;
    if (upper && c >= 'a' && c <= 'z') d = c - 32;
    if (!upper && c >= 'A' && c <= 'Z') d = c + 32;
    t[c] = static_cast<char>(d);
  }
  return t;
}
constexpr std::array<char, 256> kUpperToken = MakeCaseTable(true);
constexpr std::array<char, 256> kLowerToken = MakeCaseTable(false);

using detail::EqualFoldAscii;

const std::string kEmpty;

constexpr const auto& kKnownLower = detail::kUsualHeaderNames;
constexpr std::size_t kKnownCount = std::size(kKnownLower);
constexpr std::size_t kKnownMaxSize = 32;

// An open-addressing table over the size and the first and last bytes with
// their case folded, so that both spellings of a name hash alike.
constexpr std::size_t kKnownSlots = 256;
constexpr std::size_t KnownHash(std::string_view name) {
  const auto first = static_cast<unsigned char>(name.front()) | 0x20u;
  const auto last = static_cast<unsigned char>(name.back()) | 0x20u;
  return (name.size() * 7 + first * 31 + last) % kKnownSlots;
}

struct KnownTable {
  std::array<std::array<char, kKnownMaxSize>, kKnownCount> canonical{};
  std::array<std::uint8_t, kKnownSlots> slot{};  // index + 1 of the name there; 0: empty
  std::size_t longest_probe = 0;
  bool fits = true;
};

constexpr KnownTable MakeKnownTable() {
  KnownTable t;
  for (std::size_t i = 0; i < kKnownCount; ++i) {
    const std::string_view name = kKnownLower[i];
    if (name.empty() || name.size() > kKnownMaxSize) {
      t.fits = false;
      continue;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (kKnownLower[j] == name) t.fits = false;  // each name once: its index is its identity
    }
    bool upper = true;
    for (std::size_t j = 0; j < name.size(); ++j) {
      const char c = name[j];
      t.canonical[i][j] = upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
      upper = c == '-';
    }
    std::size_t h = KnownHash(name), probe = 1;
    for (; t.slot[h] != 0; ++probe) h = (h + 1) % kKnownSlots;
    t.slot[h] = static_cast<std::uint8_t>(i + 1);
    if (probe > t.longest_probe) t.longest_probe = probe;
  }
  return t;
}
constexpr KnownTable kKnown = MakeKnownTable();
static_assert(kKnown.fits && kKnownCount < kKnownSlots / 2,
              "distinct names of 1 to 32 bytes, the table at most half full");
static_assert(kKnownCount <= 128, "a map notes the usual names it holds in 128 bits");
static_assert(kKnown.longest_probe <= 4, "a lookup looks at no more than four slots");

std::string_view KnownCanonical(std::size_t i) { return {kKnown.canonical[i].data(), kKnownLower[i].size()}; }

// The index of `name` among the usual names, in any spelling, -1 when it is
// not one of them: the canonical form of `name` is then that name's. Names
// are mostly spelled in lower case (HTTP/2) or canonically, as `lower` says,
// and compared so first.
int FindKnown(std::string_view name, bool lower) {
  if (name.empty() || name.size() > kKnownMaxSize) return -1;
  for (std::size_t h = KnownHash(name); kKnown.slot[h] != 0; h = (h + 1) % kKnownSlots) {
    const std::size_t i = kKnown.slot[h] - 1u;
    if (kKnownLower[i].size() != name.size()) continue;
    const char* known = lower ? kKnownLower[i].data() : kKnown.canonical[i].data();
    if (std::memcmp(known, name.data(), name.size()) == 0 || EqualFoldAscii(kKnownLower[i], name)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace

std::string_view Headers::Entry::KnownLower() const {
  const int i = known == kNotLookedUp ? FindKnown(name, false) : known;
  return i < 0 ? std::string_view{} : kKnownLower[i];
}

bool WriteLowerHeaderName(std::string_view name, char* out) {
  for (const char c : name) {
    const char d = kLowerToken[static_cast<unsigned char>(c)];
    if (d == 0) return false;
    *out++ = d;
  }
  return !name.empty();
}

namespace {

bool ValidValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// Whether no byte of the word is below 0x20 or is 0x7F (a word with a tab
// in it is one of those).
bool PlainValueWord(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t below_space = (x - 0x20 * kOnes) & ~x & kHigh;
  const std::uint64_t del = x ^ (0x7f * kOnes);
  const std::uint64_t is_del = (del - kOnes) & ~del & kHigh;
  return (below_space | is_del) == 0;
}

bool ValidValueBytes(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!ValidValueByte(static_cast<unsigned char>(p[i]))) return false;
  }
  return true;
}

template <class T>
std::uint64_t Load(const char* p) {
  T x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// The bytes of a value shorter than eight, as one word that holds each of
// them at least once and blanks where there are none.
std::uint64_t ShortValueWord(const char* p, std::size_t n) {
  constexpr std::uint64_t kBlanks = 0x2020202020202020ULL;
  if (n >= 4) return Load<std::uint32_t>(p) | Load<std::uint32_t>(p + n - 4) << 32;
  if (n >= 2) return Load<std::uint16_t>(p) | Load<std::uint16_t>(p + n - 2) << 16 | (kBlanks << 32);
  return static_cast<unsigned char>(p[0]) | (kBlanks << 8);
}

}  // namespace

bool IsValidHeaderValue(std::string_view value) {
  // Eight bytes at a time (the last word may overlap the one before it): a
  // word is looked at byte by byte only when it may hold a byte below 0x20
  // (a tab, mostly) or a 0x7F.
  const char* p = value.data();
  const std::size_t n = value.size();
  if (n == 0) return true;
  if (n < 8) return PlainValueWord(ShortValueWord(p, n)) || ValidValueBytes(p, n);
  for (std::size_t i = 0;; i += 8) {
    if (i + 8 > n) i = n - 8;
    if (!PlainValueWord(Load<std::uint64_t>(p + i)) && !ValidValueBytes(p + i, 8)) return false;
    if (i + 8 == n) return true;
  }
}

bool IsValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!kToken[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

namespace {

// Writes the canonical form of `name` into `out`, reusing its storage, in
// one pass that checks and converts.
void AssignCanonical(std::string& out, std::string_view name) {
  out.resize(name.size());
  char* to = out.data();
  bool upper = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const char d = upper ? kUpperToken[c] : kLowerToken[c];
    if (d == 0) {
      out.assign(name);  // not a valid name: kept as given
      return;
    }
    to[i] = d;
    upper = d == '-';
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out;
  AssignCanonical(out, name);
  return out;
}

namespace {

// The hop-by-hop names, in lower case.
constexpr std::array<std::string_view, 8> kHopByHopLower = {
    "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te", "trailer", "transfer-encoding",
    "upgrade"};

}  // namespace

const std::array<std::string, 8>& HopByHopHeaders() {
  static const std::array<std::string, 8> set = [] {
    std::array<std::string, 8> s;
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = CanonicalHeaderKey(kHopByHopLower[i]);
    return s;
  }();
  return set;
}

bool IsHopByHopHeader(std::string_view name) {
  // Every name of the set is 2, 7, 10, 17, 18 or 19 bytes long: most names
  // are told apart by their length alone.
  constexpr std::uint32_t kLengths = (1u << 2) | (1u << 7) | (1u << 10) | (1u << 17) | (1u << 18) | (1u << 19);
  if (name.size() >= 32 || (kLengths & (1u << name.size())) == 0) return false;
  for (const auto& h : HopByHopHeaders()) {
    if (EqualFoldAscii(h, name)) return IsValidHeaderName(name);
  }
  return false;
}

namespace {

// Bit i: the usual name i is a hop-by-hop header.
constexpr std::array<std::uint64_t, 2> kHopByHopKnown = [] {
  std::array<std::uint64_t, 2> bits{};
  for (std::string_view name : kHopByHopLower) {
    for (std::size_t i = 0; i < kKnownCount; ++i) {
      if (kKnownLower[i] == name) bits[i >> 6] |= std::uint64_t{1} << (i & 63);
    }
  }
  return bits;
}();
static_assert(std::popcount(kHopByHopKnown[0]) + std::popcount(kHopByHopKnown[1]) == 8,
              "every hop-by-hop name is a usual name");

}  // namespace

bool Headers::Entry::IsHopByHop() const {
  if (known == kNotLookedUp) return IsHopByHopHeader(name);
  return known >= 0 && (kHopByHopKnown[known >> 6] >> (known & 63) & 1u) != 0;
}

Headers& Headers::operator=(Headers&& other) noexcept {
  if (this == &other) return *this;
  entries_ = std::move(other.entries_);
  size_ = std::exchange(other.size_, 0);
  index_ = std::move(other.index_);
  known_present_ = std::exchange(other.known_present_, {});
  other.entries_.clear();
  other.index_.clear();
  return *this;
}

void Headers::Swap(Headers& other) noexcept {
  entries_.swap(other.entries_);
  std::swap(size_, other.size_);
  index_.swap(other.index_);
  std::swap(known_present_, other.known_present_);
}

const Headers::Entry* Headers::FindKnownEntry(int known) const {
  if (!MayHold(known)) return nullptr;
  for (std::size_t i = 0; i < size_; ++i) {
    if (entries_[i].known == known) return &entries_[i];
  }
  return nullptr;
}

// Two spellings name the same key when their canonical forms are equal: for a
// valid name that is equality without regard to case; an invalid name is its
// own canonical form and only matches itself. (Looking a name up in the
// table of usual names first costs more than this scan of a few entries.)
const Headers::Entry* Headers::Find(std::string_view name) const {
  if (!index_.empty()) {
    auto it = index_.find(CanonicalHeaderKey(name));
    return it == index_.end() ? nullptr : &entries_[it->second];
  }
  // Most lookups spell the name canonically, and then the bytes are equal;
  // a name that only folds to an entry's must be valid to match it.
  for (std::size_t i = 0; i < size_; ++i) {
    const Entry& e = entries_[i];
    if (e.name.size() != name.size()) continue;
    // First or last bytes that differ other than in case rule an entry out
    // at once ("Zq-T" against "Zq-S").
    if (!name.empty() &&
        (((e.name.front() ^ name.front()) | (e.name.back() ^ name.back())) & ~0x20) != 0) {
      continue;
    }
    if (e.name == name || (EqualFoldAscii(e.name, name) && IsValidHeaderName(name))) return &e;
  }
  return nullptr;
}

Headers::Entry* Headers::Find(std::string_view name) {
  return const_cast<Entry*>(static_cast<const Headers*>(this)->Find(name));
}

// A usual name is told by its place in the table; a map past the size of
// its index looks it up there, as any name.
const Headers::Entry* Headers::Find(HeaderName name) const {
  if (!index_.empty()) return Find(name.View());
  return FindKnownEntry(name.Known());
}

Headers::Entry* Headers::Find(HeaderName name) {
  return const_cast<Entry*>(static_cast<const Headers*>(this)->Find(name));
}

namespace {

const std::string& FirstValue(const Headers::Entry* e) { return e == nullptr ? kEmpty : e->values.front(); }

std::span<const std::string> AllValues(const Headers::Entry* e) {
  if (e == nullptr) return {};
  return {e->values.data(), e->values.size()};
}

}  // namespace

const std::string& Headers::Get(HeaderName name) const { return FirstValue(Find(name)); }
std::span<const std::string> Headers::Values(HeaderName name) const { return AllValues(Find(name)); }
const std::string& Headers::Get(std::string_view name) const { return FirstValue(Find(name)); }
std::span<const std::string> Headers::Values(std::string_view name) const { return AllValues(Find(name)); }

bool Headers::Has(std::string_view name) const { return Find(name) != nullptr; }

bool Headers::SpareMovesEntries() const {
  return size_ == entries_.size() && !entries_.empty() && entries_.size() == entries_.capacity();
}

void Headers::AddSpare() {
  if (entries_.empty()) entries_.reserve(kFirstEntries);
  entries_.emplace_back();
}

void Headers::IndexLastSlow() {
  if (!index_.empty()) {
    index_.emplace(entries_[size_ - 1].name, size_ - 1);
  } else if (size_ >= kIndexAt) {
    Reindex();
  }
}

void Headers::Recount() {
  known_present_ = {};
  for (std::size_t i = 0; i < size_; ++i) NoteLive(entries_[i]);
  if (!index_.empty()) Reindex();
}

void Headers::Reindex() {
  index_.clear();
  if (size_ < kIndexAt) return;
  for (std::size_t i = 0; i < size_; ++i) index_.emplace(entries_[i].name, i);
}

namespace {

void SetValue(Headers::Entry& e, std::string_view value) {
  e.values.front().assign(value);  // before resize: `value` may point into a later value
  e.values.resize(1);
}

}  // namespace

void Headers::Set(std::string_view name, std::string_view value) {
  if (Entry* e = Find(name)) return SetValue(*e, value);
  Add(name, value);
}

void Headers::Set(HeaderName name, std::string_view value) {
  if (Entry* e = Find(name)) return SetValue(*e, value);
  Add(name.View(), value);
}

Headers::Entry* Headers::FindCanonical(const std::string& canonical, int known) {
  if (!index_.empty()) {
    auto it = index_.find(canonical);
    return it == index_.end() ? nullptr : &entries_[it->second];
  }
  // A usual name is told by its place in the table alone; other canonical
  // names equal each other byte for byte.
  if (known >= 0) return const_cast<Entry*>(FindKnownEntry(known));
  for (std::size_t i = 0; i < size_; ++i) {
    Entry& e = entries_[i];
    if (e.known == -1 && e.name == canonical) return &e;
  }
  return nullptr;
}

namespace {

int KnownOf(const Headers::Entry& e) {
  return e.known == Headers::Entry::kNotLookedUp ? FindKnown(e.name, false) : e.known;
}

// Whether `e` (a spare entry) holds the usual name `known` already, so that
// making it that name's entry copies no name.
bool HoldsKnownName(const Headers::Entry& e, int known) { return known >= 0 && e.known == known; }

// Gives `into` the bytes of `from`: copied when they fit in its storage (a
// short copy is cheaper than exchanging two strings), else by exchanging
// the two strings' storage.
void Take(std::string& into, std::string& from) {
  if (from.size() <= into.capacity()) {
    into.assign(from.data(), from.size());
  } else {
    into.swap(from);
  }
}

// Take for the names of two entries, whose places in the table go with
// them; a spare entry that holds the name already keeps it.
void TakeName(Headers::Entry& into, Headers::Entry& from, int known) {
  if (HoldsKnownName(into, known)) return;
  if (from.name.size() <= into.name.capacity()) {
    into.name.assign(from.name);
    into.known = static_cast<std::int16_t>(known);
  } else {
    into.name.swap(from.name);
    from.known = into.known;
    into.known = static_cast<std::int16_t>(known);
  }
}

}  // namespace

void Headers::Add(const Entry& entry) {
  const int known = KnownOf(entry);
  if (Entry* found = FindCanonical(entry.name, known)) {
    found->values.insert(found->values.end(), entry.values.begin(), entry.values.end());
    return;
  }
  if (size_ == entries_.size()) {
    if (entries_.empty()) entries_.reserve(kFirstEntries);
    entries_.push_back(entry);
  } else {
    Entry& e = entries_[size_];
    if (!HoldsKnownName(e, known)) e.name.assign(entry.name);
    e.values.assign(entry.values.begin(), entry.values.end());
  }
  entries_[size_].known = static_cast<std::int16_t>(known);
  NoteLive(entries_[size_++]);
  IndexLast();
}

void Headers::Add(Entry&& entry) {
  const int known = KnownOf(entry);
  if (Entry* found = FindCanonical(entry.name, known)) {
    for (std::string& v : entry.values) found->values.push_back(std::move(v));
    return;
  }
  if (size_ == entries_.size()) {
    if (entries_.empty()) entries_.reserve(kFirstEntries);
    entries_.push_back(std::move(entry));
    entries_.back().known = static_cast<std::int16_t>(known);
    entry.known = Entry::kNotLookedUp;  // its name was moved away
  } else {
    Entry& e = entries_[size_];
    TakeName(e, entry, known);
    if (e.values.size() == 1 && entry.values.size() == 1) {
      Take(e.values.front(), entry.values.front());
    } else {
      e.values.swap(entry.values);
    }
  }
  NoteLive(entries_[size_++]);
  IndexLast();
}

void Headers::Add(std::string_view name, std::string_view value) { AddNamed(name, value, false); }

void Headers::AddLower(std::string_view lower, std::string_view value) { AddNamed(lower, value, true); }

void Headers::AddNamed(std::string_view name, std::string_view value, bool lower) {
  if (SpareMovesEntries()) {
    const std::string n(name), v(value);
    AddSpare();
    AddToSpare(n, v, lower);
    return;
  }
  if (size_ == entries_.size()) AddSpare();
  AddToSpare(name, value, lower);
}

// The name is made canonical once, in the storage of the first spare entry
// (a usual name there already is kept), and then matched by its place in the
// table or byte for byte: no lookup folds case. The spare becomes the new
// entry, or stays spare when the name has one already.
void Headers::AddToSpare(std::string_view name, std::string_view value, bool lower) {
  Entry& spare = entries_[size_];
  const int known = FindKnown(name, lower);
  if (known < 0) {
    AssignCanonical(spare.name, name);
  } else if (!HoldsKnownName(spare, known)) {
    spare.name.assign(KnownCanonical(static_cast<std::size_t>(known)));
  }
  spare.known = static_cast<std::int16_t>(known);
  if (Entry* e = FindCanonical(spare.name, known)) {
    std::string v(value);  // `value` may point into the values that grow
    e->values.push_back(std::move(v));
    return;
  }
  spare.values.resize(1);
  spare.values.front().assign(value);
  NoteLive(spare);
  ++size_;
  IndexLast();
}

void Headers::Del(std::string_view name) {
  const Entry* e = Find(name);
  if (e == nullptr) return;
  // The removed entry moves behind the live ones, as spare storage.
  const auto at = entries_.begin() + (e - entries_.data());
  std::rotate(at, at + 1, entries_.begin() + static_cast<std::ptrdiff_t>(size_));
  --size_;
  Recount();
}

std::set<std::string> ConnectionHeaderTokens(const Headers& h) {
  std::set<std::string> tokens;
  ForEachHeaderToken(h, kHeaderConnection, [&](std::string_view piece) {
    if (!piece.empty() && !framework::text::EqualFold(piece, "close") &&
        !framework::text::EqualFold(piece, "keep-alive")) {
      tokens.insert(CanonicalHeaderKey(piece));
    }
    return false;
  });
  return tokens;
}

}  // namespace tovik::net::http
