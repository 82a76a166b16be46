#pragma once

// The observability application: the HTTP application of framework/http
// serving "/metrics" (every method: the registry in the Prometheus text
// format, or OpenMetrics text when the Accept header asks for it, gzip when
// accepted, 500 when gathering fails), "/healthz" (GET: 200 "ok\n") and
// "/readyz" (GET: 200 "ready\n" while `ready()` is true, else 503
// "not ready\n").
//
//   auto registry = std::make_shared<framework::metrics::Registry>();
//   if (Err err = app::RegisterCollectors(*registry, app::DefaultCollectors())) ...;
//   auto observability = app::NewObservabilityApp(cfg.Metrics, registry,
//                                                 [agent] { return agent->IsReady(); }, rt.Executor(i));
//   // an IApp: hand it to lifecycle::NewEntrypoint before the agent application
//
// The metrics handler registers its own error counter,
// promhttp_metric_handler_errors_total{cause="gathering"|"encoding"}, on the
// registry it serves.
//
// Thread safety: `ready` and the registry are read from the server's
// executor while the agent runs; both must be safe for that.

#include <prometheus/collectable.h>

#include <functional>
#include <memory>
#include <vector>

#include "framework/errors/err.hpp"
#include "framework/http/app.hpp"
#include "framework/http/config.hpp"
#include "framework/http/server.hpp"
#include "framework/metrics/registry.hpp"

namespace tovik::app {

using ReadinessFunc = std::function<bool()>;

// The server runs on `ex` (a runtime worker).
std::shared_ptr<framework::http::App> NewObservabilityApp(framework::http::Config cfg,
                                                          std::shared_ptr<framework::metrics::Registry> registry,
                                                          ReadinessFunc ready, const boost::asio::any_io_executor& ex);

// Adds the three endpoints to a router.
void RegisterObservability(framework::http::Router& router, std::shared_ptr<framework::metrics::Registry> registry,
                           ReadinessFunc ready);

// The standard collectors, in order: build information, the C++ runtime's
// statistics, the process's statistics (framework/metrics/collectors.hpp).
std::vector<std::shared_ptr<prometheus::Collectable>> DefaultCollectors();

// Registers the collectors in order; the first error is returned at once,
// leaving the collectors before it registered.
Err RegisterCollectors(framework::metrics::Registry& registry,
                       const std::vector<std::shared_ptr<prometheus::Collectable>>& collectors);

}  // namespace tovik::app
