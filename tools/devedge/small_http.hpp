#pragma once

// The request/answer loop of the dev edge's small HTTP/1.1 endpoints (the
// fake metadata endpoint, the admin endpoint): each request (head and body
// at most 16 KiB each) is read whole, answered by `answer`, and the next
// one read on the kept-alive connection until the client closes it or asks
// to. A request that does not parse ends the connection.
//
//   edge.Expose("admin", port, SmallHTTPFront(edge, [](const SmallRequest& req)
//       -> asio::awaitable<SmallResponse> { co_return Reply(req, http::status::ok, "hi\n"); }), "127.0.0.1");
//
// Thread safety: on the edge's executor.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "tools/devedge/edge.hpp"

namespace tovik::devedge {

using SmallRequest = boost::beast::http::request<boost::beast::http::string_body>;
using SmallResponse = boost::beast::http::response<boost::beast::http::string_body>;
using SmallAnswer = std::function<asio::awaitable<SmallResponse>(const SmallRequest&)>;

Edge::ClientHandler SmallHTTPFront(Edge& edge, SmallAnswer answer);

// An answer to `req` (its version and keep-alive) with `status` and `body`
// of `content_type`, its length set.
SmallResponse Reply(const SmallRequest& req, boost::beast::http::status status, std::string body,
                    std::string_view content_type = "text/plain");

}  // namespace tovik::devedge
