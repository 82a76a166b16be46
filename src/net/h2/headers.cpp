/*
 * Keeps headers as a vector of entries, each with a canonical name and its values. Short lists are
 * scanned; from kIndexAt entries on, index_ maps names to positions, and a non-empty index_ is
 * what tells Find to use it. Set and Add call Find first and reach Append only for a missing name,
 * so they create no duplicate entries.
 */
#include "net/h2/headers.hpp"

#include <algorithm>
#include <array>

namespace tovik::net::h2 {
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

inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

const std::string kEmpty;

}  // namespace

bool IsValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // The cast matters where char is signed: bytes from 0x80 up would otherwise give a negative
    // index.
    if (!kToken[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!IsValidHeaderName(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? Upper(c) : Lower(c);
    // A dash makes the next letter upper case, so "content-TYPE" becomes "Content-Type".
    upper = c == '-';
  }
  return out;
}

// Two spellings name the same key when their canonical forms are equal: for a
// valid name that is equality without regard to case; an invalid name is its
// own canonical form and only matches itself.
const Headers::Entry* Headers::Find(std::string_view name) const {
  if (!index_.empty()) {
    // The index is keyed by canonical names, so the lookup needs the same form; the scan below
    // compares without building a string.
    auto it = index_.find(CanonicalHeaderKey(name));
    return it == index_.end() ? nullptr : &entries_[it->second];
  }
  const bool valid = IsValidHeaderName(name);
  for (const Entry& e : entries_) {
    if (valid ? EqualFoldAscii(e.name, name) : e.name == name) return &e;
  }
  return nullptr;
}

Headers::Entry* Headers::Find(std::string_view name) {
  return const_cast<Entry*>(static_cast<const Headers*>(this)->Find(name));
}

const std::string& Headers::Get(std::string_view name) const {
  const Entry* e = Find(name);
  // front() relies on every entry having a value. A missing name gives the shared empty string,
  // which looks the same as an empty value; Has tells them apart.
  return e == nullptr ? kEmpty : e->values.front();
}

std::span<const std::string> Headers::Values(std::string_view name) const {
  const Entry* e = Find(name);
  if (e == nullptr) return {};
  return e->values;
}

bool Headers::Has(std::string_view name) const { return Find(name) != nullptr; }

void Headers::Append(std::string_view name, std::string value) {
  entries_.push_back(Entry{CanonicalHeaderKey(name), {}});
  entries_.back().values.push_back(std::move(value));
  if (!index_.empty()) {
    // Once the index exists, only the new position is added; the append that reaches kIndexAt
    // indexes all entries at once.
    index_.emplace(entries_.back().name, entries_.size() - 1);
  } else if (entries_.size() >= kIndexAt) {
    Reindex();
  }
}

void Headers::Reindex() {
  index_.clear();
  // Returning with index_ empty sends Find back to scanning.
  if (entries_.size() < kIndexAt) return;
  for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].name, i);
}

void Headers::Set(std::string_view name, std::string value) {
  if (Entry* e = Find(name)) {
    e->values.clear();
    e->values.push_back(std::move(value));
    return;
  }
  Append(name, std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  if (Entry* e = Find(name)) {
    e->values.push_back(std::move(value));
    return;
  }
  Append(name, std::move(value));
}

void Headers::Del(std::string_view name) {
  const Entry* e = Find(name);
  if (e == nullptr) return;
  entries_.erase(entries_.begin() + (e - entries_.data()));
  // Erasing moves later entries down by one, so their stored positions no longer hold and the
  // index is rebuilt.
  if (!index_.empty()) Reindex();
}

}  // namespace tovik::net::h2
