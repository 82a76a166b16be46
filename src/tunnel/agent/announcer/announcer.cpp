/*
 * Builds the registration message by appending to a string in a fixed key order and sends it as
 * the response on a control stream. Announce encodes the whole message first, then sends the
 * status and the body and flushes; only a failed body write is returned to the caller.
 */
#include "tunnel/agent/announcer/announcer.hpp"

#include <boost/asio/buffer.hpp>

#include <cstdint>

#include "framework/logging/logger.hpp"
#include "framework/text/text.hpp"

namespace tovik::tunnel::agent::announcer {

namespace asio = boost::asio;
namespace logging = framework::logging;
namespace protocol = common::protocol;

namespace {

// As browsers' and the edge's JSON encoders write strings.
constexpr framework::text::JSONStringStyle kStyle{.escape_html = true, .short_bf = true};

// Binds the escaping style in one place, so that every value in the message is escaped alike.
void AppendJSONString(std::string& out, std::string_view text) { framework::text::AppendJSONString(out, text, kStyle); }

class JSONAnnouncer final : public Announcer {
 public:
  asio::awaitable<Err> Announce(const framework::context::Context& ctx, net::h2::ResponseWriter& w,
                                const std::string& tunnel_id, const std::string& agent_id, const std::string& token,
                                const std::vector<protocol::Service>& services) override {
    // A local of the coroutine: asio::buffer only points at these bytes, and they must live until
    // the awaited Write is done.
    const std::string message = EncodeRegistration(tunnel_id, agent_id, token, services, protocol::AgentVersion);
    logging::Debug(ctx, "sending registration inside control stream",
                   logging::Int("services_count", static_cast<std::int64_t>(services.size())));
    // Set before WriteHeader so that it goes out with the status.
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    if (Err err = co_await w.Write(asio::buffer(message))) {
      logging::Error(ctx, "failed to encode registration", logging::ErrAttr(err));
      co_return err;
    }
    (void)w.Flush();
    logging::Debug(ctx, "registration sent successfully");
    co_return Err{};
  }
};

}  // namespace

// For example, tunnel "t", agent "a", token "k", one service "web" of type "http" without a
// protocol, and version "1" give
// {"tunnel_id":"t","agent_id":"a","auth_token":"k","services":[{"name":"web","type":"http"}],"agent_version":"1"}
// and a newline.
std::string EncodeRegistration(std::string_view tunnel_id, std::string_view agent_id, std::string_view token,
                               const std::vector<protocol::Service>& services, std::string_view version) {
  std::string out = "{\"tunnel_id\":";
  AppendJSONString(out, tunnel_id);
  out += ",\"agent_id\":";
  AppendJSONString(out, agent_id);
  out += ",\"auth_token\":";
  AppendJSONString(out, token);
  out += ",\"services\":[";
  for (std::size_t i = 0; i < services.size(); ++i) {
    // The comma goes before each entry but the first, so an empty list gives "services":[].
    if (i > 0) out += ',';
    out += "{\"name\":";
    AppendJSONString(out, services[i].Name);
    out += ",\"type\":";
    AppendJSONString(out, services[i].Type.value);
    if (!services[i].Protocol.value.empty()) {
      out += ",\"protocol\":";
      AppendJSONString(out, services[i].Protocol.value);
    }
    out += '}';
  }
  out += ']';
  // Like a service's protocol, an empty version leaves its key out instead of sending an empty
  // string.
  if (!version.empty()) {
    out += ",\"agent_version\":";
    AppendJSONString(out, version);
  }
  out += "}\n";
  return out;
}

std::shared_ptr<Announcer> New() { return std::make_shared<JSONAnnouncer>(); }

}  // namespace tovik::tunnel::agent::announcer
