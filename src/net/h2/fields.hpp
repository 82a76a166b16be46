#pragma once

// Internal to net/h2: the HPACK fields of one header block, built from a
// status or request line and a header map.

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/h2/headers.hpp"

namespace tovik::net::h2::detail {

// Names go out in lower case; connection-specific fields (Connection,
// Keep-Alive, Proxy-Connection, Transfer-Encoding, Upgrade, Te other than
// "trailers") and invalid names or values are dropped. The storage is kept
// from one block to the next.
//
// Thread safety: one session's, on its executor.
class FieldList {
 public:
  // Starts a new block.
  void Clear() {
    arena_.clear();
    fields_.clear();
    nva_.clear();
  }
  // A pseudo-header field: `name` is static text in lower case (":path"),
  // the value is copied and must not point into this list.
  void AddPseudo(std::string_view name, std::string_view value);
  // Every regular field of `h`; entries named "Trailer:<name>" are skipped
  // when `skip_trailer_prefix` (they are trailers announced in the head).
  // The values are not copied: `h` must stay as it is until the block has
  // been submitted (nghttp2 copies it then).
  void AddHeaders(const Headers& h, bool skip_trailer_prefix);
  // The block, valid until the next change.
  std::span<const nghttp2_nv> Finish();
  bool Empty() const { return fields_.empty(); }

 private:
  // A name or a value: bytes outside the list, or bytes of the arena, whose
  // storage may still move while the block grows.
  struct Ref {
    const char* outside;  // nullptr: in the arena, at `off`
    std::size_t off;
    std::size_t len;
  };
  Ref CopyIn(std::string_view bytes);

  std::string arena_;
  std::vector<std::pair<Ref, Ref>> fields_;
  std::vector<nghttp2_nv> nva_;
};

}  // namespace tovik::net::h2::detail
