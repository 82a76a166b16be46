#include "deps/deps.hpp"

#include <cstdint>
#include <functional>
#include <memory>

#include "app/observability.hpp"
#include "framework/async/runtime.hpp"
#include "framework/di/di.hpp"
#include "framework/errors/err.hpp"
#include "framework/errors/error.hpp"
#include "framework/metrics/registry.hpp"
#include "tunnel/agent/agentmetrics/agentmetrics.hpp"

namespace tovik::deps {
namespace {

namespace async = framework::async;
namespace di = framework::di;
namespace errors = framework::errors;
namespace metrics = framework::metrics;
namespace agentmetrics = tunnel::agent::agentmetrics;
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
  di::Provide<async::Runtime>(ctx, di::Static<async::Runtime>([](const Context&) -> Result<std::shared_ptr<async::Runtime>> {
    return std::make_shared<async::Runtime>();
  }));
  di::Provide<TunnelID>(ctx, di::Static<TunnelID>([id = cfg.TunnelID](const Context&) -> Result<std::shared_ptr<TunnelID>> {
    return std::make_shared<TunnelID>(TunnelID{id});
  }));
  di::Provide<HAConnections>(
      ctx, di::Static<HAConnections>([n = cfg.HAConnections](const Context&) -> Result<std::shared_ptr<HAConnections>> {
        return std::make_shared<HAConnections>(HAConnections{n});
      }));
  di::Provide<metrics::Registry>(ctx, di::Static<metrics::Registry>(NewMetricsRegistry));
  di::Provide<agentmetrics::Metrics>(
      ctx, di::Static<agentmetrics::Metrics>([](const Context& c) -> Result<std::shared_ptr<agentmetrics::Metrics>> {
        return agentmetrics::New(di::MustInvoke<metrics::Registry>(c));
      }));
}

Result<framework::lifecycle::AppList> BuildApplications(const Context& ctx, const config::AgentConfig& cfg) {
  // Resolved first, so that the container closes it after everything that
  // runs on it.
  auto runtime = di::Invoke<async::Runtime>(ctx);
  if (!runtime) return std::unexpected(errors::Wrap(runtime.error(), "failed to invoke worker runtime"));

  // The agent application provides these once it exists.
  const app::ReadinessFunc ready = [] { return false; };
  const std::function<std::int64_t()> active_connections = [] { return std::int64_t{0}; };

  auto registry = di::Invoke<metrics::Registry>(ctx);
  if (!registry) return std::unexpected(errors::Wrap(registry.error(), "failed to invoke metrics registry"));
  agentmetrics::RegisterReadiness(**registry, ready);
  agentmetrics::RegisterActiveConnections(**registry, active_connections);
  // The agent's own counters; the agent application shares this instance.
  if (auto m = di::Invoke<agentmetrics::Metrics>(ctx); !m) {
    return std::unexpected(errors::Wrap(m.error(), "failed to invoke agent metrics"));
  }
  async::Runtime& rt = **runtime;
  auto observability = app::NewObservabilityApp(cfg.Metrics, *registry, ready, rt.Executor(rt.Size() - 1));
  return framework::lifecycle::AppList{observability};
}

}  // namespace tovik::deps
