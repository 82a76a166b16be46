#pragma once

// The public HTTP/1.1 front of an HTTP service: each request of a client
// connection becomes one "http" stream to a ready agent connection (in
// turn), with the client's method, target, host and headers (hop-by-hop
// headers, the names listed in Connection, Expect and any "Zq-" header of
// the client left out) and the stream type, service and client protocol
// ("h1") headers. Bodies are streamed both ways through one 64 KiB buffer
// per direction and connection; the agent's answer is passed on with its
// status and headers (internal "Zq-" headers left out), with its length
// when it gave one and chunked otherwise. Connections are kept alive as the
// client asks.
//
//   edge.Expose("web", 0, devedge::HTTPFront(edge));
//
// Without a ready agent connection the client gets 502 "no agent connected";
// a malformed request gets 400 and the connection closes. WebSocket upgrades
// and cleartext HTTP/2 clients are not served yet (the Upgrade header is
// hop-by-hop and not passed on).
//
// Thread safety: on the edge's executor.

#include "tools/devedge/edge.hpp"

namespace tovik::devedge {

Edge::ClientHandler HTTPFront(Edge& edge);

}  // namespace tovik::devedge
