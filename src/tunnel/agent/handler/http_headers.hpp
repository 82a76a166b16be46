#pragma once

// Header rules of HTTP streams: what passes between the edge and a local
// service in either direction.
//
//   handler::CopyHeaders(out, r.Header(), handler::WithFilterInternalHeaders());  // edge -> service
//   handler::CopyHeaders(w.Header(), resp.Header);                                // service -> edge
//   handler::SetXForwardedHost(out, r.Authority());
//
// CopyHeaders appends every header of the source (canonical names, values in
// order, after values the destination already has) except the hop-by-hop
// set, the names listed in the source's Connection header and, with
// WithFilterInternalHeaders, the edge's own Zq- names; when the source's TE
// lists "trailers", the destination's Te becomes exactly "trailers".
//
// Thread safety: pure functions over values the caller owns.

#include <string>
#include <string_view>

#include "net/http/headers.hpp"

namespace tovik::tunnel::agent::handler {

// Options of CopyHeaders.
struct CopyHeadersOptions {
  bool filterInternal = false;
};
using CopyHeadersOption = void (*)(CopyHeadersOptions&);

// Leaves out names for which protocol::IsInternalHeader holds.
CopyHeadersOption WithFilterInternalHeaders();

void CopyHeaders(net::http::Headers& dst, const net::http::Headers& src);
void CopyHeaders(net::http::Headers& dst, const net::http::Headers& src, CopyHeadersOption option);
// The same from a source that is not needed afterwards: its entries move
// (see Headers::MoveInto), and it is left empty. Into an empty destination
// nothing moves: the two maps trade storage (the source then holds the
// destination's spare entries).
void CopyHeaders(net::http::Headers& dst, net::http::Headers&& src);
void CopyHeaders(net::http::Headers& dst, net::http::Headers&& src, CopyHeadersOption option);

// Whether a TE value lists "trailers" (any case, parameters ignored).
bool HasTrailersTE(const net::http::Headers& h);

// Adds every trailer value under "Trailer:<name>", which the HTTP/2 engine
// sends as trailers after the body.
void CopyTrailers(net::http::Headers& writerHeaders, const net::http::Headers& trailers);

// Sets X-Forwarded-Host to `host` unless a non-empty one is present or `host`
// is empty.
void SetXForwardedHost(net::http::Headers& h, std::string_view host);

}  // namespace tovik::tunnel::agent::handler
