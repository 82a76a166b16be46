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

#include "app/agent.hpp"
#include "config/agent_config.hpp"
#include "framework/async/runtime.hpp"
#include "framework/context/context.hpp"
#include "framework/errors/err.hpp"
#include "framework/lifecycle/lifecycle.hpp"

namespace tovik::deps {

// The tunnel ID and the connection count, injected by type.
using app::HAConnections;
using app::TunnelID;

// The worker threads every component runs on, handed out under a type of
// their own. The caller of SetupAgentDependencies makes and closes them: they
// outlive the container, which never closes them (it would close them
// between the components that still use them).
struct Workers {
  std::shared_ptr<framework::async::Runtime> runtime;
};

void SetupAgentDependencies(const framework::context::Context& ctx, const config::AgentConfig& cfg,
                            std::shared_ptr<framework::async::Runtime> workers);

// The applications in start order: the observability server (on the last
// worker, away from the low-numbered edge connection slots), then the agent
// application, whose readiness and connection count feed /readyz and the
// gauges. The agent application is injected (and its components built) by
// the entry point.
// Errors: "failed to invoke worker runtime", "failed to invoke metrics
// registry", each wrapping the cause.
Result<framework::lifecycle::AppList> BuildApplications(const framework::context::Context& ctx,
                                                        const config::AgentConfig& cfg);

}  // namespace tovik::deps
