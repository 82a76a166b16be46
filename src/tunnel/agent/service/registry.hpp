#pragma once

// The local services the agent exposes, fixed at start-up.
//
//   auto reg = service::NewRegistry(service::FromAgentConfig(cfg.Services));
//   auto [entry, ok] = reg->Lookup("db");      // exact name, case included
//   for (const auto& s : reg->List()) ...      // every entry, in no set order
//
// Thread safety: immutable after NewRegistry; Lookup and List may be called
// from any thread at once.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/agent_config.hpp"
#include "tunnel/common/protocol/protocol.hpp"

namespace tovik::tunnel::agent::service {

// One configured service.
struct Config {
  std::string Name;                            // the key it is found under
  std::string Target;                          // host:port to dial
  common::protocol::ServiceType Type{};        // "http" or "tcp"
  common::protocol::ServiceProtocol Protocol{};  // reported at registration only
  bool RewriteHostHeader = false;              // HTTP requests carry the target as their host
  friend bool operator==(const Config&, const Config&) = default;
};

// The registry interface.
//
// Thread safety: see the top of this file.
class Registry {
 public:
  virtual ~Registry() = default;
  // A fresh copy of every entry, in no particular order.
  virtual std::vector<Config> List() const = 0;
  // The entry named `name` and true, or an empty entry and false.
  virtual std::pair<Config, bool> Lookup(std::string_view name) const = 0;
};

using RegistryPtr = std::shared_ptr<const Registry>;

// Entries by name; of two entries with one name the later one wins.
RegistryPtr NewRegistry(const std::vector<Config>& entries);

// The entries of the configured services: name, target, type and protocol
// copied; RewriteHostHeader exactly when host_header is "rewrite" (the
// configuration has trimmed it already).
std::vector<Config> FromAgentConfig(const std::vector<config::ServiceConfig>& services);

}  // namespace tovik::tunnel::agent::service
