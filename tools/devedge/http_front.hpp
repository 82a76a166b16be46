#pragma once

// The public HTTP front of an HTTP service, HTTP/1.1 and cleartext HTTP/2
// on one port: a client connection that begins with the HTTP/2 connection
// preface is served by the engine's server session (h2c with prior
// knowledge), any other as HTTP/1.1. Each request becomes one "http" stream
// to a ready agent connection (in turn), its head made by HTTPStreamHead
// with the client protocol "h1" or "h2".
//
// HTTP/1.1: bodies are streamed both ways through one 64 KiB buffer per
// direction and connection; the agent's answer is passed on with its status
// and headers (hop-by-hop and internal "Zq-" headers left out), with its
// length when it gave one and chunked otherwise. Connections are kept alive
// as the client asks. A WebSocket opening request (Upgrade: websocket) is
// carried by Edge::CarryWebSocket and the connection becomes the
// WebSocket's.
//
// HTTP/2: bodies are streamed both ways, trailers passed on both ways; a
// client's reset ends the agent's stream.
//
//   edge.Expose("web", 0, devedge::HTTPFront(edge));
//
// Without a ready agent connection the client gets 502 "no agent connected";
// a malformed HTTP/1.1 request gets 400 and the connection closes.
//
// Thread safety: on the edge's executor.

#include "tools/devedge/edge.hpp"

namespace tovik::devedge {

Edge::ClientHandler HTTPFront(Edge& edge);

}  // namespace tovik::devedge
