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
    spans_.clear();
    nva_.clear();
  }
  // One field as given (pseudo-header fields included); neither view may
  // point into this list.
  void Add(std::string_view name, std::string_view value);
  // Every regular field of `h`; entries named "Trailer:<name>" are skipped
  // when `skip_trailer_prefix` (they are trailers announced in the head).
  void AddHeaders(const Headers& h, bool skip_trailer_prefix);
  // The block, valid until the next change.
  std::span<const nghttp2_nv> Finish();
  bool Empty() const { return spans_.empty(); }

 private:
  // One more value of the name at name_off, whose bytes are in the arena.
  void AddValue(std::size_t name_off, std::size_t name_len, std::string_view value);

  std::string arena_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // name off/len, value off/len pairs
  std::vector<nghttp2_nv> nva_;
};

}  // namespace tovik::net::h2::detail
