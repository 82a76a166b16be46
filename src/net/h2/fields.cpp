#include "net/h2/fields.hpp"

#include <cstdint>

namespace tovik::net::h2::detail {
namespace {

bool IsConnectionSpecific(std::string_view lower) {
  switch (lower.size()) {
    case 7: return lower == "upgrade";
    case 10: return lower == "connection" || lower == "keep-alive";
    case 16: return lower == "proxy-connection";
    case 17: return lower == "transfer-encoding";
    default: return false;
  }
}

}  // namespace

void FieldList::Add(std::string_view name, std::string_view value) {
  const std::size_t name_off = arena_.size();
  arena_.resize(name_off + name.size());
  char* to = arena_.data() + name_off;
  for (char c : name) *to++ = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  AddValue(name_off, name.size(), value);
}

void FieldList::AddValue(std::size_t name_off, std::size_t name_len, std::string_view value) {
  const std::size_t value_off = arena_.size();
  arena_.append(value);
  spans_.push_back({name_off, name_len});
  spans_.push_back({value_off, value.size()});
}

void FieldList::AddHeaders(const Headers& h, bool skip_trailer_prefix) {
  for (const auto& [name, values] : h) {
    if (skip_trailer_prefix && name.size() > 8 && name.compare(0, 8, "Trailer:") == 0) continue;
    // The name is checked and lowered in one pass, into the arena, and
    // shared by all its values.
    const std::size_t name_off = arena_.size();
    arena_.resize(name_off + name.size());
    const bool valid = http::WriteLowerHeaderName(name, arena_.data() + name_off);
    const std::string_view lower(arena_.data() + name_off, name.size());
    bool used = false;
    if (valid && !IsConnectionSpecific(lower)) {
      // Only "te: trailers" is allowed in HTTP/2.
      const bool te = lower == "te";
      for (const auto& v : values) {
        const bool ok = te ? v == "trailers" : http::IsValidHeaderValue(v);
        if (!ok) continue;
        AddValue(name_off, name.size(), v);
        used = true;
      }
    }
    if (!used) arena_.resize(name_off);
  }
}

std::span<const nghttp2_nv> FieldList::Finish() {
  nva_.clear();
  auto* base = reinterpret_cast<std::uint8_t*>(arena_.data());
  for (std::size_t i = 0; i + 1 < spans_.size(); i += 2) {
    nva_.push_back(nghttp2_nv{base + spans_[i].first, base + spans_[i + 1].first, spans_[i].second,
                              spans_[i + 1].second, NGHTTP2_NV_FLAG_NONE});
  }
  return nva_;
}

}  // namespace tovik::net::h2::detail
