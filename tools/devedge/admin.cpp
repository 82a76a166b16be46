/*
 * Turns an admin request into one call of the given AgentCaller: the path picks the RPC method
 * from a table, and the caller's JSON becomes the body of the 200 answer. Path is checked before
 * verb.
 */
#include "tools/devedge/admin.hpp"

#include <array>
#include <utility>

#include "tools/devedge/small_http.hpp"
#include "tunnel/common/tunnelrpc/tunnelrpc.hpp"

namespace tovik::devedge {
namespace {

namespace http = boost::beast::http;
namespace tunnelrpc = tunnel::common::tunnelrpc;

// The admin paths and the method each calls.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kRoutes{{
    {"/agents/gettoken", tunnelrpc::kGetTokenMethod},
    {"/agents/drain", tunnelrpc::kDrainMethod},
}};

// The match is on the whole target, so "/agents/drain?x=1" gets 404. Both references must outlive
// the suspended coroutine.
asio::awaitable<SmallResponse> Answer(const SmallRequest& req, const AgentCaller& call) {
  for (const auto& [path, method] : kRoutes) {
    if (req.target() != path) continue;
    if (req.method() != http::verb::post) {
      SmallResponse res = Reply(req, http::status::method_not_allowed, "method not allowed\n");
      res.set(http::field::allow, "POST");
      co_return res;
    }
    co_return Reply(req, http::status::ok, co_await call(method), "application/json");
  }
  co_return Reply(req, http::status::not_found, "not found\n");
}

}  // namespace

// The returned front owns the caller, which Answer uses by reference.
Edge::ClientHandler AdminFront(Edge& edge, AgentCaller call) {
  return SmallHTTPFront(edge, [call = std::move(call)](const SmallRequest& req) { return Answer(req, call); });
}

}  // namespace tovik::devedge
