#include "net/h2/fields.hpp"

#include <cstring>

namespace tovik::net::h2::detail {
namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool IsConnectionSpecific(std::string_view lower) {
  return lower == "connection" || lower == "proxy-connection" || lower == "keep-alive" ||
         lower == "transfer-encoding" || lower == "upgrade";
}

}  // namespace

void FieldList::Add(std::string_view name, std::string_view value) {
  const std::size_t name_off = arena_.size();
  const std::size_t value_off = name_off + name.size();
  arena_.resize(value_off + value.size());
  char* to = arena_.data() + name_off;
  for (char c : name) *to++ = LowerAscii(c);
  if (!value.empty()) std::memcpy(to, value.data(), value.size());
  spans_.push_back({name_off, name.size()});
  spans_.push_back({value_off, value.size()});
}

void FieldList::AddHeaders(const Headers& h, bool skip_trailer_prefix) {
  char lower[64];
  for (const auto& [name, values] : h) {
    if (skip_trailer_prefix && name.size() > 8 && name.compare(0, 8, "Trailer:") == 0) continue;
    if (!IsValidHeaderName(name)) continue;
    if (name.size() <= sizeof(lower)) {
      for (std::size_t i = 0; i < name.size(); ++i) lower[i] = LowerAscii(name[i]);
      const std::string_view ln(lower, name.size());
      if (IsConnectionSpecific(ln)) continue;
      if (ln == "te") {
        // Only "te: trailers" is allowed in HTTP/2.
        for (const auto& v : values) {
          if (v == "trailers") Add(name, v);
        }
        continue;
      }
    }
    for (const auto& v : values) {
      if (!nghttp2_check_header_value(reinterpret_cast<const std::uint8_t*>(v.data()), v.size())) continue;
      Add(name, v);
    }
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
