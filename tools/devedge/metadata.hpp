#pragma once

// A fake metadata token endpoint, answering as a cloud machine's metadata
// service does: GET with the header "Metadata: true" on any path gives 200
// and {"access_token": <token>, "expires_at": <an hour from now, RFC 3339>};
// without the header 400, another method 405. So the demo needs nothing
// else to give the agent a token.
//
//   edge.Expose("metadata", port, devedge::MetadataFront(edge, token));
//
// Thread safety: on the edge's executor.

#include <string>

#include "tools/devedge/edge.hpp"

namespace tovik::devedge {

Edge::ClientHandler MetadataFront(Edge& edge, std::string token);

}  // namespace tovik::devedge
