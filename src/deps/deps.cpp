#include "deps/deps.hpp"

#include <memory>

#include "app/observability.hpp"
#include "framework/di/di.hpp"
#include "framework/errors/err.hpp"
#include "framework/metrics/registry.hpp"
#include "tunnel/agent/agentmetrics/agentmetrics.hpp"

namespace tovik::deps {
namespace {

namespace di = framework::di;
namespace errors = framework::errors;
namespace metrics = framework::metrics;
using framework::context::Context;

// The one registry served on /metrics, with the standard collectors.
Result<std::shared_ptr<metrics::Registry>> NewMetricsRegistry(const Context&) {
  auto registry = std::make_shared<metrics::Registry>();
  if (Err err = app::RegisterCollectors(*registry, app::DefaultCollectors())) {
    return std::unexpected(errors::Join({errors::Plain("failed to register metrics collectors"), err}));
  }
  return registry;
}

}  // namespace

void SetupAgentDependencies(const Context& ctx, const config::AgentConfig& cfg) {
  di::Provide<TunnelID>(ctx, di::Static<TunnelID>([id = cfg.TunnelID](const Context&) -> Result<std::shared_ptr<TunnelID>> {
    return std::make_shared<TunnelID>(TunnelID{id});
  }));
  di::Provide<HAConnections>(
      ctx, di::Static<HAConnections>([n = cfg.HAConnections](const Context&) -> Result<std::shared_ptr<HAConnections>> {
        return std::make_shared<HAConnections>(HAConnections{n});
      }));
  di::Provide<metrics::Registry>(ctx, di::Static<metrics::Registry>(NewMetricsRegistry));
  di::Provide<tunnel::agent::agentmetrics::Metrics>(
      ctx, di::Static<tunnel::agent::agentmetrics::Metrics>(
               [](const Context& c) -> Result<std::shared_ptr<tunnel::agent::agentmetrics::Metrics>> {
                 return tunnel::agent::agentmetrics::New(di::MustInvoke<metrics::Registry>(c));
               }));
}

}  // namespace tovik::deps
