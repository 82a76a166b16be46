/*
 * Registers how each part of the tunnel agent is built, then assembles the applications that run
 * on top. Registration stores build functions together with copies of the settings they need; a
 * build function runs when its type is first invoked and pulls its own dependencies from the
 * container by type. Registration must therefore come before BuildApplications, which invokes the
 * worker runtime and the metrics registry. The worker runtime, the buffer pool and the metrics
 * registry are single instances shared by the components that ask for them.
 */
#include "deps/deps.hpp"

#include <cstdint>
#include <functional>
#include <memory>

#include "app/observability.hpp"
#include "auth/iam_provider.hpp"
#include "auth/metadata_provider.hpp"
#include "auth/token_provider.hpp"
#include "framework/async/runtime.hpp"
#include "framework/di/di.hpp"
#include "framework/errors/err.hpp"
#include "framework/errors/error.hpp"
#include "framework/logging/logger.hpp"
#include "framework/metrics/registry.hpp"
#include "tunnel/agent/announcer/announcer.hpp"
#include "tunnel/agent/agentmetrics/agentmetrics.hpp"
#include "tunnel/agent/connector/connector.hpp"
#include "tunnel/agent/dialer/dialer.hpp"
#include "tunnel/agent/handler/config.hpp"
#include "tunnel/agent/handler/control_handler.hpp"
#include "tunnel/agent/handler/http_handler.hpp"
#include "tunnel/agent/handler/rpc_handler.hpp"
#include "tunnel/agent/handler/tcp_handler.hpp"
#include "tunnel/agent/service/registry.hpp"
#include "tunnel/common/pool/buffer_pool.hpp"

namespace tovik::deps {
namespace {

namespace async = framework::async;
namespace di = framework::di;
namespace errors = framework::errors;
namespace metrics = framework::metrics;
namespace logging = framework::logging;
namespace agentmetrics = tunnel::agent::agentmetrics;
namespace announcer = tunnel::agent::announcer;
namespace connector = tunnel::agent::connector;
namespace dialer = tunnel::agent::dialer;
namespace handler = tunnel::agent::handler;
namespace service = tunnel::agent::service;
namespace pool = tunnel::common::pool;
using framework::context::Context;

// A provider of a component built once from values known at registration.
template <class T, class Build>
void ProvideStatic(const Context& ctx, Build build) {
  // The builder is moved into the stored function, so it must own what it captures: it runs after
  // the registering call has returned. Its result converts to Result, which lets a builder return
  // either a plain shared_ptr or a Result that carries an error.
  di::Provide<T>(ctx, di::Static<T>([build = std::move(build)](const Context& c) -> Result<std::shared_ptr<T>> {
    return build(c);
  }));
}

// The edge connector: the configured address, name and verification; the
// connector's defaults otherwise. A legacy control plane speaks plain "h2".
connector::Config ConnectorConfig(const config::AgentConfig& cfg) {
  // The protocol list stays empty unless LegacyControlPlane is set, so {"h2"} is passed only in
  // that case.
  return connector::Config{
      .ServerAddr = cfg.ServerAddr,
      .ServerName = cfg.ServerName,
      .InsecureSkipVerify = cfg.InsecureSkipVerify,
      .DialTimeout = connector::kDefaultDialTimeout,
      .MaxReadFrameSize = connector::kDefaultMaxReadFrameSize,
      .MaxConcurrentStreams = connector::kDefaultMaxConcurrentStreams,
      .ReadIdleTimeout = connector::kDefaultReadIdleTimeout,
      .PingTimeout = connector::kDefaultPingTimeout,
      .NextProtos = cfg.LegacyControlPlane ? std::vector<std::string>{"h2"} : std::vector<std::string>{},
  };
}

// The one registry served on /metrics, with the standard collectors.
Result<std::shared_ptr<metrics::Registry>> NewMetricsRegistry(const Context&) {
  auto registry = std::make_shared<metrics::Registry>();
  // A failed registration drops the registry, so a partly filled one never reaches the container;
  // the cause is joined to the message.
  if (Err err = app::RegisterCollectors(*registry, app::DefaultCollectors())) {
    return std::unexpected(errors::Join({errors::Plain("failed to register metrics collectors"), err}));
  }
  return registry;
}

// The token source the configuration selects: the metadata service when
// enabled (it wins over a service account, with a warning), otherwise the
// service account, whose key is read here, before any connection.
Result<std::shared_ptr<auth::TokenProvider>> NewTokenProvider(const Context& ctx, const config::IAMConfig& iam) {
  // The executor is picked before the branch because both kinds of provider need one. This makes
  // Workers a dependency of the token provider.
  const auto ex = di::MustInvoke<Workers>(ctx)->runtime->NextExecutor();
  // Metadata alone decides the branch. With neither source configured, the service account path
  // still runs, with empty values, and the outcome is whatever its constructor returns.
  if (iam.Metadata.IsEmpty()) {
    const auto& sa = iam.ServiceAccount;
    auto provider =
        auth::NewIAMTokenProvider(ctx, iam.Domain, sa.ServiceAccountID, sa.PublicKeyID, sa.PrivateKeyPath, ex);
    if (!provider) return std::unexpected(errors::Wrap(provider.error(), "failed to create IAM token provider"));
    return std::shared_ptr<auth::TokenProvider>(*provider);
  }
  if (!iam.ServiceAccount.IsEmpty()) logging::Warn(ctx, "both metadata and service_account configured; using metadata");
  auto provider = auth::NewMetadataTokenProvider(ctx, iam.Metadata.URL, ex);
  if (!provider) return std::unexpected(errors::Wrap(provider.error(), "failed to create metadata token provider"));
  return std::shared_ptr<auth::TokenProvider>(*provider);
}

}  // namespace

// The order of the registrations below is free, since a dependency is looked up only when a
// builder runs. The configuration is read during this call and captured by copy, so later changes
// to cfg have no effect on the components.
void SetupAgentDependencies(const Context& ctx, const config::AgentConfig& cfg,
                            std::shared_ptr<async::Runtime> workers) {
  ProvideStatic<Workers>(ctx, [workers = std::move(workers)](const Context&) {
    return std::make_shared<Workers>(Workers{workers});
  });
  ProvideStatic<pool::BufferPool>(ctx, [](const Context&) { return pool::New(pool::DefaultConfig()); });
  // The ID and the connection count get wrapper types because the container finds components by
  // type; a bare string or integer could not be told apart from another.
  ProvideStatic<TunnelID>(ctx, [id = cfg.TunnelID](const Context&) { return std::make_shared<TunnelID>(TunnelID{id}); });
  ProvideStatic<HAConnections>(ctx, [n = cfg.HAConnections](const Context&) {
    return std::make_shared<HAConnections>(HAConnections{n});
  });
  // The service entries are derived from the configuration now, and the registry is built from
  // them on first use. The cast only removes const to fit the container's pointer type; treat the
  // registry as read-only.
  ProvideStatic<service::Registry>(ctx, [entries = service::FromAgentConfig(cfg.Services)](const Context&) {
    return std::const_pointer_cast<service::Registry>(service::NewRegistry(entries));
  });
  di::Provide<metrics::Registry>(ctx, di::Static<metrics::Registry>(NewMetricsRegistry));
  ProvideStatic<agentmetrics::Metrics>(
      ctx, [](const Context& c) { return agentmetrics::New(di::MustInvoke<metrics::Registry>(c)); });
  ProvideStatic<dialer::Dialer>(ctx, [](const Context& c) {
    return dialer::New({.BufferPool = di::MustInvoke<pool::BufferPool>(c)});
  });
  ProvideStatic<auth::TokenProvider>(ctx, [iam = cfg.IAM](const Context& c) { return NewTokenProvider(c, iam); });
  ProvideStatic<announcer::Announcer>(ctx, [](const Context&) { return announcer::New(); });
  ProvideStatic<connector::Connector>(ctx, [c = ConnectorConfig(cfg)](const Context&) { return connector::New(c); });
  // Gathers what the four handlers below have in common. Invoking the first handler builds this
  // and, through it, the token provider, so a bad service account key shows up at that point and
  // not during registration.
  ProvideStatic<handler::Config>(ctx, [](const Context& c) {
    return std::make_shared<handler::Config>(handler::Config{
        .Announcer = di::MustInvoke<announcer::Announcer>(c),
        .Dialer = di::MustInvoke<dialer::Dialer>(c),
        .ServiceRegistry = di::MustInvoke<service::Registry>(c),
        .BufferPool = di::MustInvoke<pool::BufferPool>(c),
        .TunnelID = di::MustInvoke<TunnelID>(c)->value,
        .TokenProvider = di::MustInvoke<auth::TokenProvider>(c),
    });
  });
  ProvideStatic<handler::ControlHandler>(
      ctx, [](const Context& c) { return handler::NewControlHandler(*di::MustInvoke<handler::Config>(c)); });
  ProvideStatic<handler::RPCHandler>(ctx, [](const Context& c) {
    // The reference outlives the temporary pointer because the container keeps the one instance.
    // Server and client calls use separate name prefixes on that registry, which keeps their
    // metrics apart.
    auto& registry = *di::MustInvoke<metrics::Registry>(c);
    return handler::NewRPCHandler(*di::MustInvoke<handler::Config>(c), {},
                                  {.server = rpc::CallMetrics::New(registry, "rpc.server"),
                                   .client = rpc::CallMetrics::New(registry, "rpc.client")});
  });
  ProvideStatic<handler::TCPHandler>(
      ctx, [](const Context& c) { return handler::NewTCPHandler(*di::MustInvoke<handler::Config>(c)); });
  ProvideStatic<handler::HTTPHandler>(
      ctx, [](const Context& c) { return handler::NewHTTPHandler(*di::MustInvoke<handler::Config>(c)); });
}

Result<framework::lifecycle::AppList> BuildApplications(const Context& ctx, const config::AgentConfig& cfg) {
  // Invoke is used here instead of MustInvoke so that a failed build comes back to the caller as
  // an error with its cause.
  auto workers = di::Invoke<Workers>(ctx);
  if (!workers) return std::unexpected(errors::Wrap(workers.error(), "failed to invoke worker runtime"));
  const std::shared_ptr<async::Runtime> runtime = (*workers)->runtime;

  // The registry keeps these functions; a weak link keeps it from owning
  // the application, which owns the metrics on that registry.
  auto agent = std::make_shared<app::AgentApp>();
  // The runtime is set by hand; the agent's other components are injected later by the entry
  // point.
  agent->Runtime = runtime;
  const std::weak_ptr<app::AgentApp> weak = agent;
  // Locking holds the agent alive for the length of the call. Once the agent is gone the answer is
  // false, and the connection gauge below likewise reads 0.
  const app::ReadinessFunc ready = [weak] {
    auto a = weak.lock();
    return a != nullptr && a->IsReady();
  };

  auto registry = di::Invoke<metrics::Registry>(ctx);
  if (!registry) return std::unexpected(errors::Wrap(registry.error(), "failed to invoke metrics registry"));
  agentmetrics::RegisterReadiness(**registry, ready);
  agentmetrics::RegisterActiveConnections(**registry, [weak] {
    auto a = weak.lock();
    return a == nullptr ? std::int64_t{0} : a->ActiveConnections();
  });
  async::Runtime& rt = *runtime;
  // Size() - 1 is the index of the last worker: 3 with four workers. With a single worker it is 0,
  // so the server then shares that worker with the edge connections. The readiness function passed
  // here is the same one the gauge uses.
  auto observability = app::NewObservabilityApp(cfg.Metrics, *registry, ready, rt.Executor(rt.Size() - 1));
  // The list takes over ownership of the agent, as the functions registered above hold only weak
  // links; it must be kept for as long as the agent should run.
  return framework::lifecycle::AppList{observability, agent};
}

}  // namespace tovik::deps
