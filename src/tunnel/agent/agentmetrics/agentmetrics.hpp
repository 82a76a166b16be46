#pragma once

// The agent's own Prometheus metrics, all named "vantor_tunnel_agent_" + name.
//
//   std::shared_ptr<Metrics> m = agentmetrics::New(registry);   // once per process
//   m->Reconnects.Increment();
//   m->Requests.Add({{"service", name}, {"code", "200"}}).Increment();
//   m->ActiveTCPSessions.Increment(); ... m->ActiveTCPSessions.Decrement();
//   agentmetrics::RegisterReadiness(*registry, [&app] { return app.IsReady(); });
//   agentmetrics::RegisterActiveConnections(*registry, [&app] { return app.ActiveConnections(); });
//
// A name registered twice on one registry is a programming error: a message
// on standard error and abort.
//
// Thread safety: counters and gauges may be updated from any thread; the
// functions of the two scrape-time gauges are called from the scraping thread
// and must be safe to call at any time.

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "framework/metrics/registry.hpp"

namespace tovik::tunnel::agent::agentmetrics {

inline constexpr const char* kNamespace = "vantor_tunnel_agent";

// The record of the agent's counters and gauges. The references stay valid
// as long as the record lives (it keeps its registry).
// Thread safety: see the header comment.
struct Metrics {
  prometheus::Counter& Reconnects;
  prometheus::Counter& RegisterSuccess;
  prometheus::Counter& RegisterFail;
  prometheus::Family<prometheus::Counter>& Requests;       // labels: service, code
  prometheus::Family<prometheus::Counter>& RequestErrors;  // label: service
  prometheus::Gauge& ActiveRequests;
  prometheus::Family<prometheus::Counter>& TCPSessions;    // label: service
  prometheus::Gauge& ActiveTCPSessions;
  std::shared_ptr<framework::metrics::Registry> registry;
  std::uint64_t id = 0;  // tells records apart for RequestCounter's cache
};

// Creates the eight metrics of the record on the registry.
std::shared_ptr<Metrics> New(const std::shared_ptr<framework::metrics::Registry>& registry);

// The counter of Requests for one service and status code, the same as
// Requests.Add({{"service", service}, {"code", code}}). It comes from a cache
// of the calling thread: the family's own lookup builds, hashes and compares
// a label map under a lock on every request.
prometheus::Counter& RequestCounter(Metrics& m, const std::string& service, int code);

// "registered": 1 while `ready()` is true at scrape time, else 0.
void RegisterReadiness(framework::metrics::Registry& registry, std::function<bool()> ready);
// "active_connections": `count()` at scrape time.
void RegisterActiveConnections(framework::metrics::Registry& registry, std::function<std::int64_t()> count);

}  // namespace tovik::tunnel::agent::agentmetrics
