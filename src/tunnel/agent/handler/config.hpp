#pragma once

// The record every stream and control handler is built from; start-up
// fills it once and each constructor keeps what its handler uses.
//
//   auto tcp = handler::NewTCPHandler({.Dialer = d, .ServiceRegistry = reg, .BufferPool = pool});
//
// Thread safety: a plain record; the components it points to are shared by
// all streams and are safe for that.

#include <memory>
#include <string>

#include "tunnel/agent/dialer/dialer.hpp"
#include "tunnel/agent/service/registry.hpp"
#include "tunnel/common/pool/buffer_pool.hpp"

namespace tovik::auth {
class TokenProvider;  // auth/token_provider.hpp, with the token providers
}  // namespace tovik::auth

namespace tovik::tunnel::agent::announcer {
class Announcer;  // tunnel/agent/announcer, with the control-stream registration
}  // namespace tovik::tunnel::agent::announcer

namespace tovik::tunnel::agent::handler {

struct Config {
  std::shared_ptr<announcer::Announcer> Announcer{};
  dialer::DialerPtr Dialer{};
  service::RegistryPtr ServiceRegistry{};
  common::pool::BufferPoolPtr BufferPool{};
  std::string TunnelID{};
  std::shared_ptr<auth::TokenProvider> TokenProvider{};
};

}  // namespace tovik::tunnel::agent::handler
