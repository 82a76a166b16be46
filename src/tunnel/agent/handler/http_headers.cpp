#include "tunnel/agent/handler/http_headers.hpp"

#include <set>

#include "framework/text/text.hpp"
#include "tunnel/common/protocol/protocol.hpp"

namespace tovik::tunnel::agent::handler {

namespace protocol = common::protocol;

using framework::text::EqualFold;
using framework::text::TrimSpace;

CopyHeadersOption WithFilterInternalHeaders() {
  return [](CopyHeadersOptions& o) { o.filterInternal = true; };
}

void CopyHeaders(net::http::Headers& dst, const net::http::Headers& src) {
  CopyHeaders(dst, src, [](CopyHeadersOptions&) {});
}

namespace {

// Whether a header of the source passes to the destination.
bool Passes(const net::http::Headers::Entry& e, const std::set<std::string>& listed, const CopyHeadersOptions& opts) {
  if (e.IsHopByHop() || (!listed.empty() && listed.contains(e.name))) return false;
  return !(opts.filterInternal && protocol::IsInternalHeader(e.name));
}

}  // namespace

void CopyHeaders(net::http::Headers& dst, const net::http::Headers& src, CopyHeadersOption option) {
  CopyHeadersOptions opts;
  option(opts);
  const std::set<std::string> listed = net::http::ConnectionHeaderTokens(src);
  for (const auto& entry : src) {
    if (Passes(entry, listed, opts)) dst.Add(entry);
  }
  if (HasTrailersTE(src)) dst.Set(net::http::kHeaderTe, "trailers");
}

void CopyHeaders(net::http::Headers& dst, net::http::Headers&& src, CopyHeadersOption option) {
  CopyHeadersOptions opts;
  option(opts);
  const std::set<std::string> listed = net::http::ConnectionHeaderTokens(src);
  const bool te = HasTrailersTE(src);
  if (dst.Empty()) {
    // Nothing to append to: the source is filtered where it is and trades
    // storage with the destination, so that no entry is copied.
    src.DelIf([&](const net::http::Headers::Entry& e) { return !Passes(e, listed, opts); });
    dst.Swap(src);
  } else {
    src.MoveInto(dst, [&](const net::http::Headers::Entry& e) { return Passes(e, listed, opts); });
  }
  if (te) dst.Set(net::http::kHeaderTe, "trailers");
}

void CopyHeaders(net::http::Headers& dst, net::http::Headers&& src) {
  CopyHeaders(dst, std::move(src), [](CopyHeadersOptions&) {});
}

bool HasTrailersTE(const net::http::Headers& h) {
  bool found = false;
  net::http::ForEachHeaderToken(h, net::http::kHeaderTe, [&](std::string_view piece) {
    piece = TrimSpace(piece.substr(0, piece.find(';')));
    found = EqualFold(piece, "trailers");
    return found;
  });
  return found;
}

void CopyTrailers(net::http::Headers& writerHeaders, const net::http::Headers& trailers) {
  for (const auto& entry : trailers) {
    for (const std::string& v : entry.values) writerHeaders.Add("Trailer:" + entry.name, v);
  }
}

void SetXForwardedHost(net::http::Headers& h, std::string_view host) {
  if (!h.Get(net::http::kHeaderXForwardedHost).empty() || host.empty()) return;
  h.Set(net::http::kHeaderXForwardedHost, host);
}

}  // namespace tovik::tunnel::agent::handler
