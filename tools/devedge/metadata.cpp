/*
 * Chooses the answer to one parsed request from the token captured when the front is built;
 * reading, writing and keep-alive are left to SmallHTTPFront.
 */
#include "tools/devedge/metadata.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "tools/devedge/small_http.hpp"

namespace tovik::devedge {
namespace {

namespace http = boost::beast::http;

SmallResponse Answer(const SmallRequest& req, const std::string& token) {
  if (req.method() != http::verb::get) return Reply(req, http::status::method_not_allowed, "method not allowed\n");
  if (req["Metadata"] != "true") return Reply(req, http::status::bad_request, "missing header Metadata: true\n");
  // Cut to whole seconds because %S can print a fraction for a finer clock: 10:00:00.7 gives
  // 11:00:00Z.
  const auto expires = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + std::chrono::hours(1));
  return Reply(req, http::status::ok,
               nlohmann::json{{"access_token", token}, {"expires_at", fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", expires)}}.dump(),
               "application/json");
}

}  // namespace

Edge::ClientHandler MetadataFront(Edge& edge, std::string token) {
  // The coroutine reads token through the closure, so the closure must outlive it;
  // SmallHTTPFront's coroutine keeps its own copy.
  return SmallHTTPFront(edge, [token = std::move(token)](const SmallRequest& req) -> asio::awaitable<SmallResponse> {
    co_return Answer(req, token);
  });
}

}  // namespace tovik::devedge
