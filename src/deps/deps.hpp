#pragma once

// Component wiring: one provider per component, registered in the container
// that the start-up context carries, and the list of applications built from
// them. The start-up code only runs that list.
//
//   deps::SetupAgentDependencies(ctx, cfg);       // nothing is built yet
//   auto apps = deps::BuildApplications(ctx, cfg); // observability, then the agent
//   auto entry = lifecycle::NewEntrypoint(ctx, *apps);
//
// Each component is built once, on first use (every provider is wrapped in
// Static). The worker runtime (async::Runtime, one worker per hardware
// thread) is one of them: the applications' tasks run on its workers, and
// the container closes it last, after the applications have stopped.
//
// Thread safety: called once each, on the start-up thread.

#include <cstdint>
#include <string>

#include "config/agent_config.hpp"
#include "framework/context/context.hpp"
#include "framework/errors/err.hpp"
#include "framework/lifecycle/lifecycle.hpp"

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

// The applications in start order: the observability server (on the last
// worker, away from the low-numbered edge connection slots), and the agent
// application once it exists, whose readiness and connection count then feed
// /readyz and the gauges (not ready and no connections until then).
// Errors: "failed to invoke worker runtime", "failed to invoke metrics
// registry", "failed to invoke agent metrics", each wrapping the cause.
Result<framework::lifecycle::AppList> BuildApplications(const framework::context::Context& ctx,
                                                        const config::AgentConfig& cfg);

}  // namespace tovik::deps
