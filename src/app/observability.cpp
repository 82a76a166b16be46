/*
 * Answers health, readiness and metrics requests over HTTP and supplies the standard collectors. A
 * scrape gathers the registry, picks a format, encodes and perhaps compresses, and writes its
 * status only after that, so a failure while gathering or encoding can still become a 500. The
 * handlers are closures that own what they use. The metrics handler also shares an error counter
 * with the registry it serves, so a failed scrape becomes visible in a later successful one.
 */
#include "app/observability.hpp"

#include <prometheus/metric_family.h>

#include <atomic>
#include <exception>
#include <utility>

#include "framework/metrics/collectors.hpp"
#include "framework/metrics/exposition.hpp"

namespace tovik::app {
namespace {

namespace http = framework::http;
namespace metrics = framework::metrics;

// The metrics handler's own failures, by cause.
class HandlerErrors final : public prometheus::Collectable {
 public:
  // Both causes are emitted even at zero, encoding first and gathering second, so the series exist
  // before the first failure.
  std::vector<prometheus::MetricFamily> Collect() const override {
    prometheus::MetricFamily f{"promhttp_metric_handler_errors_total",
                               "Total number of internal errors encountered by the promhttp metric handler.",
                               prometheus::MetricType::Counter,
                               {}};
    // The pairs hold pointers because an atomic cannot be copied into them.
    for (const auto& [cause, count] : {std::pair{"encoding", &encoding}, std::pair{"gathering", &gathering}}) {
      prometheus::ClientMetric m;
      m.label.push_back({"cause", cause});
      m.counter.value = static_cast<double>(count->load());
      f.metric.push_back(std::move(m));
    }
    return {std::move(f)};
  }

  std::atomic<std::uint64_t> encoding{0};
  std::atomic<std::uint64_t> gathering{0};
};

// Returns a usable counter whatever the registry answers, so setting up the handler does not fail
// on a registration error.
std::shared_ptr<HandlerErrors> RegisterHandlerErrors(metrics::Registry& registry) {
  auto counter = std::make_shared<HandlerErrors>();
  Err err = registry.Register(counter);
  if (!err) return counter;
  // One counter per registry, shared by every handler serving it.
  if (const auto* already = framework::errors::As<metrics::AlreadyRegistered>(err)) {
    // The cast yields null when the registered collector is of another type; the new counter is
    // then used unregistered.
    if (auto existing = std::dynamic_pointer_cast<HandlerErrors>(already->Existing())) return existing;
  }
  return counter;  // counted, though not exposed
}

// Must run before anything else is written to the response, since it sets headers and the status.
void ServeError(http::ResponseWriter& w, const std::string& what) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(500);
  w.Write("An error has occurred while serving metrics:\n\n" + what + "\n");
}

http::Handler MetricsHandler(std::shared_ptr<metrics::Registry> registry) {
  // Runs before the capture below moves the registry pointer away.
  auto errors = RegisterHandlerErrors(*registry);
  return [registry = std::move(registry), errors](http::ResponseWriter& w, http::Request& r) {
    auto families = registry->Gather();
    if (!families) {
      ++errors->gathering;
      ServeError(w, families.error().Text());
      return;
    }
    const metrics::Format format = metrics::Negotiate(r.Header.Get("Accept"));
    std::string body;
    try {
      body = metrics::Encode(*families, format);
    } catch (const std::exception& e) {
      ++errors->encoding;
      ServeError(w, e.what());
      return;
    }
    w.Header().Set("Content-Type", metrics::ContentType(format));
    if (metrics::AcceptsGzip(r.Header.Get("Accept-Encoding"))) {
      // When compression yields nothing, the plain body is sent and no Content-Encoding is set.
      if (auto gz = metrics::Gzip(body)) {
        w.Header().Set("Content-Encoding", "gzip");
        body = std::move(*gz);
      }
    }
    w.WriteHeader(200);
    w.Write(body);
  };
}

}  // namespace

void RegisterObservability(http::Router& router, std::shared_ptr<metrics::Registry> registry, ReadinessFunc ready) {
  router.Handle("/metrics", MetricsHandler(std::move(registry)));
  router.Get("/healthz", [](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    w.Write("ok\n");
  });
  router.Get("/readyz", [ready = std::move(ready)](http::ResponseWriter& w, http::Request&) {
    // An empty function counts as not ready, so the answer is 503 rather than a bad_function_call
    // exception.
    if (ready && ready()) {
      w.WriteHeader(200);
      w.Write("ready\n");
      return;
    }
    w.WriteHeader(503);
    w.Write("not ready\n");
  });
}

std::shared_ptr<http::App> NewObservabilityApp(http::Config cfg, std::shared_ptr<metrics::Registry> registry,
                                               ReadinessFunc ready, const boost::asio::any_io_executor& ex) {
  // The callback refers to this function's parameters and moves from them, so it serves for a
  // single call made before this function returns.
  auto server = http::NewServer(
      [&](http::Router& router) { RegisterObservability(router, std::move(registry), std::move(ready)); }, ex);
  return std::make_shared<http::App>(std::move(cfg), std::move(server));
}

std::vector<std::shared_ptr<prometheus::Collectable>> DefaultCollectors() {
  return {
      metrics::NewBuildInfoCollector({{"version", TOVIK_VERSION}}),
      metrics::NewRuntimeCollector(),
      metrics::NewProcessCollector(),
  };
}

Err RegisterCollectors(metrics::Registry& registry,
                       const std::vector<std::shared_ptr<prometheus::Collectable>>& collectors) {
  for (const auto& c : collectors) {
    if (Err err = registry.Register(c)) return err;
  }
  return {};
}

}  // namespace tovik::app
