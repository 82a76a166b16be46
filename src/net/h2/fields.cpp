/*
 * Builds the nghttp2_nv array for one header block. While the block grows, names and values are
 * held as Refs, because adding to the arena may move its storage; Finish turns them into pointers
 * once nothing more is added. Callers add pseudo fields before AddHeaders, since HTTP/2 requires
 * them ahead of regular fields.
 */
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

FieldList::Ref FieldList::CopyIn(std::string_view bytes) {
  const Ref ref{nullptr, arena_.size(), bytes.size()};
  arena_.append(bytes);
  return ref;
}

void FieldList::AddPseudo(std::string_view name, std::string_view value) {
  fields_.emplace_back(Ref{name.data(), 0, name.size()}, CopyIn(value));
}

void FieldList::AddHeaders(const Headers& h, bool skip_trailer_prefix) {
  for (const auto& e : h) {
    const std::string& name = e.name;
    if (skip_trailer_prefix && name.size() > 8 && name.compare(0, 8, "Trailer:") == 0) continue;
    // The usual names come lowered from a table; others are checked and
    // lowered in one pass, into the arena, and shared by all their values.
    std::string_view lower = e.KnownLower();
    // A name from the table is referenced in place, so a non-null `outside` later tells it from a
    // name lowered into the arena.
    Ref n{lower.data(), 0, lower.size()};
    if (lower.empty()) {
      n = {nullptr, arena_.size(), name.size()};
      arena_.resize(n.off + name.size());
      if (!http::WriteLowerHeaderName(name, arena_.data() + n.off)) {
        // Takes back the room made for the name, so a rejected name leaves no bytes behind.
        arena_.resize(n.off);
        continue;
      }
      lower = std::string_view(arena_.data() + n.off, name.size());
    }
    bool used = false;
    if (!IsConnectionSpecific(lower)) {
      // Only "te: trailers" is allowed in HTTP/2.
      const bool te = lower == "te";
      for (const auto& v : e.values) {
        const bool ok = te ? v == "trailers" : http::IsValidHeaderValue(v);
        if (!ok) continue;
        fields_.emplace_back(n, Ref{v.data(), 0, v.size()});
        used = true;
      }
    }
    // With no value accepted, the lowered name is dropped. It is still the arena's last piece,
    // because values are referenced and never appended here.
    if (!used && n.outside == nullptr) arena_.resize(n.off);
  }
}

std::span<const nghttp2_nv> FieldList::Finish() {
  nva_.clear();
  auto at = [this](const Ref& r) {
    return reinterpret_cast<std::uint8_t*>(const_cast<char*>(r.outside != nullptr ? r.outside : arena_.data() + r.off));
  };
  for (const auto& [name, value] : fields_) {
    nva_.push_back(nghttp2_nv{at(name), at(value), name.len, value.len, NGHTTP2_NV_FLAG_NONE});
  }
  return nva_;
}

}  // namespace tovik::net::h2::detail
