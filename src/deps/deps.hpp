#pragma once

// Component wiring: one provider per component, registered in the container
// that the start-up context carries. Nothing is built here; each component is
// built once, on first use (every provider is wrapped in Static).
//
//   deps::SetupAgentDependencies(ctx, cfg);
//   auto registry = di::Invoke<metrics::Registry>(ctx);
//
// Thread safety: called once, on the start-up thread, before anything is
// resolved.

#include <cstdint>
#include <string>

#include "config/agent_config.hpp"
#include "framework/context/context.hpp"

namespace tovik::deps {

// The tunnel ID and the connection count are types of their own so that
// they can be injected by type, apart from any other text or integer.
struct TunnelID {
  std::string value;
  friend bool operator==(const TunnelID&, const TunnelID&) = default;
};
struct HAConnections {
  std::int64_t value = 0;
  friend bool operator==(const HAConnections&, const HAConnections&) = default;
};

void SetupAgentDependencies(const framework::context::Context& ctx, const config::AgentConfig& cfg);

}  // namespace tovik::deps
