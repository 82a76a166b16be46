#pragma once

// Writes the tunnel's registration on a control stream: status 200, then one
// compact JSON object and a newline as the response body, flushed at once.
//
//   auto a = announcer::New();
//   co_await a->Announce(ctx, w, tunnel_id, agent_id, token, services);
//
// The object's keys, in order: "tunnel_id", "agent_id", "auth_token",
// "services" (each {"name", "type", "protocol" when not empty}),
// "agent_version". Strings are escaped as a browser-safe JSON encoder does:
// "<", ">", "&", U+2028 and U+2029 as \u escapes, invalid UTF-8 as U+FFFD.
//
// Thread safety: an Announcer has no state and serves every stream.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/context/context.hpp"
#include "framework/errors/err.hpp"
#include "net/h2/server.hpp"
#include "tunnel/common/protocol/protocol.hpp"

namespace tovik::tunnel::agent::announcer {

class Announcer {
 public:
  virtual ~Announcer() = default;
  virtual boost::asio::awaitable<Err> Announce(const framework::context::Context& ctx, net::h2::ResponseWriter& w,
                                               const std::string& tunnel_id, const std::string& agent_id,
                                               const std::string& token,
                                               const std::vector<common::protocol::Service>& services) = 0;
};

std::shared_ptr<Announcer> New();

// The registration message with its trailing newline.
std::string EncodeRegistration(std::string_view tunnel_id, std::string_view agent_id, std::string_view token,
                               const std::vector<common::protocol::Service>& services, std::string_view version);

}  // namespace tovik::tunnel::agent::announcer
