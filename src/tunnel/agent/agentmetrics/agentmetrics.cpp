/*
 * Registers the agent's counters and gauges on a shared registry and hands them out as references
 * in one record. New creates the record's metrics at once, while the two Register functions add
 * gauges whose value comes from a callback at scrape time; both ways build names through FullName
 * and end the process through RegistrationFailed when a registration fails. RequestCounter answers
 * from a thread-local cache bound to one record by its id, so New gives each record a different
 * id.
 */
#include "tunnel/agent/agentmetrics/agentmetrics.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <unordered_map>

namespace tovik::tunnel::agent::agentmetrics {
namespace {

// For example, "requests_total" becomes "vantor_tunnel_agent_requests_total".
std::string FullName(const char* name) { return std::string(kNamespace) + "_" + name; }

// Does not return, which is why New needs no return value after its catch block.
[[noreturn]] void RegistrationFailed(const std::string& what) {
  std::fprintf(stderr, "agent metrics: registration failed: %s\n", what.c_str());
  std::abort();
}

prometheus::Family<prometheus::Counter>& CounterFamily(prometheus::Registry& r, const char* name, const char* help) {
  return prometheus::BuildCounter().Name(FullName(name)).Help(help).Register(r);
}

prometheus::Family<prometheus::Gauge>& GaugeFamily(prometheus::Registry& r, const char* name, const char* help) {
  return prometheus::BuildGauge().Name(FullName(name)).Help(help).Register(r);
}

void RegisterFunc(framework::metrics::Registry& registry, const char* name, const char* help,
                  std::function<double()> value) {
  // Here a failure comes back as an Err; in New it arrives as an exception.
  if (Err err = registry.Register(framework::metrics::NewGaugeFunc(FullName(name), help, std::move(value)))) {
    RegistrationFailed(err.Text());
  }
}

}  // namespace

std::shared_ptr<Metrics> New(const std::shared_ptr<framework::metrics::Registry>& registry) {
  // Starts at 1 because a fresh cache in RequestCounter has owner 0, which must match no record.
  static std::atomic<std::uint64_t> next_id{1};
  try {
    prometheus::Registry& r = registry->Families();
    // The initializer is positional, so its order must follow the fields of Metrics. Add({})
    // creates the unlabelled sample now, so these metrics are scraped as 0 before their first
    // event.
    return std::shared_ptr<Metrics>(new Metrics{
        CounterFamily(r, "reconnects_total", "Total number of edge reconnect attempts.").Add({}),
        CounterFamily(r, "register_success_total",
                      "Total number of connections that successfully registered with an edge.")
            .Add({}),
        CounterFamily(r, "register_fail_total", "Total number of connections that closed before registering.")
            .Add({}),
        CounterFamily(r, "requests_total",
                      "Total HTTP requests proxied to local services, by service and response code."),
        CounterFamily(r, "request_errors_total",
                      "Total requests that failed to reach the local service (tunnel-origin errors)."),
        GaugeFamily(r, "active_requests", "HTTP requests currently being proxied.").Add({}),
        CounterFamily(r, "tcp_sessions_total", "Total TCP sessions proxied to local services, by service."),
        GaugeFamily(r, "active_tcp_sessions", "TCP sessions currently being proxied.").Add({}),
        registry,
        next_id.fetch_add(1, std::memory_order_relaxed),
    });
  } catch (const std::exception& e) {
    RegistrationFailed(e.what());
  }
}

prometheus::Counter& RequestCounter(Metrics& m, const std::string& service, int code) {
  // Keyed by "<code> <service>". Counters are never removed from the family,
  // so a cached one stays valid while its record lives; the cache starts
  // over for another record, and when it has grown large.
  struct Cache {
    std::uint64_t owner = 0;
    std::string key;
    std::unordered_map<std::string, prometheus::Counter*> counters;
  };
  constexpr std::size_t kMaxCached = 4096;
  thread_local Cache cache;
  // Pointers of another record are dropped without being followed, since its registry may be gone.
  // At 4096 entries the whole cache goes, even if the wanted key is in it; the counters themselves
  // stay in the family.
  if (cache.owner != m.id || cache.counters.size() >= kMaxCached) {
    cache.counters.clear();
    cache.owner = m.id;
  }
  const std::string code_text = std::to_string(code);
  // The code comes first and holds no space, so the first space ends it: code 0 with service "2
  // web" gives "0 2 web", which no other pair produces.
  cache.key.assign(code_text).append(" ").append(service);
  auto it = cache.counters.find(cache.key);
  if (it == cache.counters.end()) {
    // Add returns the existing counter when the labels are already known, so threads with separate
    // caches still share one counter.
    prometheus::Counter& c = m.Requests.Add({{"service", service}, {"code", code_text}});
    it = cache.counters.emplace(cache.key, &c).first;
  }
  return *it->second;
}

void RegisterReadiness(framework::metrics::Registry& registry, std::function<bool()> ready) {
  RegisterFunc(registry, "registered", "1 when the agent is currently registered with an edge, else 0.",
               [ready = std::move(ready)] { return ready() ? 1.0 : 0.0; });
}

void RegisterActiveConnections(framework::metrics::Registry& registry, std::function<std::int64_t()> count) {
  RegisterFunc(registry, "active_connections", "Number of HA connections currently registered with an edge.",
               [count = std::move(count)] { return static_cast<double>(count()); });
}

}  // namespace tovik::tunnel::agent::agentmetrics
