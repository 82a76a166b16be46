#pragma once

// What every framed-RPC call carries besides its handler: a request ID, a
// Debug record with its duration, counts and latencies in the metrics, and
// on the serving side the caller's time budget.
//
//   router.Use({RequestIDServer(), LogServer(), MetricsServer(server_metrics), DeadlineServer()});
//   options.middlewares = {RequestIDClient(), LogClient(), MetricsClient(client_metrics)};
//
// Headers: "request-id" (a random version-4 UUID when absent) and
// "timeout" (the caller's budget in nanoseconds, honoured when it is a
// decimal integer of at least 1).
//
// Thread safety: the middlewares keep no state between calls; CallMetrics
// may be shared by every peer of the process.

#include <memory>
#include <string_view>

#include "framework/metrics/registry.hpp"
#include "rpc/peer.hpp"

namespace prometheus {
template <class T>
class Family;
class Counter;
class Histogram;
}  // namespace prometheus

namespace tovik::rpc {

inline constexpr std::string_view kRequestIDHeader = "request-id";
inline constexpr std::string_view kTimeoutHeader = "timeout";

// The counter "<scope>.calls_total" and the histogram
// "<scope>.call_duration_seconds" (dots written as underscores), by method
// and status code text. Make one per scope and registry, at start-up.
class CallMetrics {
 public:
  // Failure (a name already taken) is logged once ("rpc metrics: failed to
  // create instruments") and gives null: the middleware then passes calls
  // through unchanged.
  static std::shared_ptr<const CallMetrics> New(framework::metrics::Registry& registry, std::string_view scope);

  void Observe(const std::string& method, const Err& err, double seconds) const;

 private:
  CallMetrics(prometheus::Family<prometheus::Counter>& calls, prometheus::Family<prometheus::Histogram>& durations)
      : calls_(calls), durations_(durations) {}
  prometheus::Family<prometheus::Counter>& calls_;
  prometheus::Family<prometheus::Histogram>& durations_;
};

Middleware RequestIDServer();
Middleware LogServer();
Middleware MetricsServer(std::shared_ptr<const CallMetrics> metrics);
Middleware DeadlineServer();

Middleware RequestIDClient();
Middleware LogClient();
Middleware MetricsClient(std::shared_ptr<const CallMetrics> metrics);

}  // namespace tovik::rpc
