#pragma once

// The JSON control stream: registers the tunnel on the edge connection the
// stream belongs to.
//
//   auto h = handler::NewControlHandler(cfg);
//   co_await h->Handle(w, r);   // held open while registered
//
// It takes a token, answers 200 with the registration (announcer.hpp), then
// reads the edge's verdict, one JSON object of at most 64 KiB from the
// request body: {"status": "ok"|..., "error": text, "services": [{"name",
// "endpoint"}]}, keys matched without case. Accepted: the connection is
// marked registered (supervisor::NotifyRegistered), the endpoints are
// logged, and the stream is held until it ends or a graceful shutdown
// begins. Rejected: the token provider is told, and the stream ends with
// "registration rejected: <error>".
//
// Thread safety: one ControlHandler serves every control stream of every
// connection; Handle runs on the stream's executor.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/errors/err.hpp"
#include "net/h2/server.hpp"
#include "tunnel/agent/handler/config.hpp"
#include "tunnel/common/protocol/protocol.hpp"

namespace tovik::tunnel::agent::handler {

// The verdict the edge sends on a control stream.
struct RegistrationResponse {
  std::string Status;
  std::string Error;
  std::vector<common::protocol::ServiceEndpoint> Services;
};

inline constexpr std::size_t kMaxRegistrationResponseBytes = 64 * 1024;

// Reads one JSON value of at most `limit` bytes from `body` and decodes it.
// ErrEOF() when the body ends before the value begins; "unexpected EOF"
// when it ends (or the limit is reached) inside it.
boost::asio::awaitable<Result<RegistrationResponse>> ReadRegistrationResponse(
    net::h2::BodyReader& body, std::size_t limit = kMaxRegistrationResponseBytes);
// Decodes the verdict from complete JSON text.
Result<RegistrationResponse> DecodeRegistrationResponse(std::string_view json);

class ControlHandler {
 public:
  explicit ControlHandler(const Config& config);
  boost::asio::awaitable<Err> Handle(net::h2::ResponseWriter& w, net::h2::Request& r);

 private:
  std::shared_ptr<announcer::Announcer> announcer_;
  service::RegistryPtr registry_;
  std::string tunnelID_;
  std::shared_ptr<auth::TokenProvider> tokenProvider_;
};

std::shared_ptr<ControlHandler> NewControlHandler(const Config& config);

// "agent-" and a new random version-4 UUID.
Result<std::string> NewAgentID();

}  // namespace tovik::tunnel::agent::handler
