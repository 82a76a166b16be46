#pragma once

// The dev edge's admin endpoint, for a developer on the same machine (it is
// bound to 127.0.0.1 and asks for no credentials): POST /agents/gettoken
// and POST /agents/drain call the agent's GetToken or Drain on every
// registered "tovik2" connection and answer 200 with the outcomes as JSON
// ({"calls":[...]}, an empty list without such connections); another path
// is 404, another method on these paths 405.
//
//   edge.Expose("admin", port, AdminFront(edge, [&](std::string_view method) {
//     return dev_edge.CallAgents(method);            // "/AgentService/GetToken" ...
//   }), "127.0.0.1");
//
// Thread safety: on the edge's executor.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "tools/devedge/edge.hpp"

namespace tovik::devedge {

// Calls an AgentService method on the agents; the answer's JSON body.
using AgentCaller = std::function<asio::awaitable<std::string>(std::string_view method)>;

Edge::ClientHandler AdminFront(Edge& edge, AgentCaller call);

}  // namespace tovik::devedge
