#include "tunnel/agent/agentmetrics/agentmetrics.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace tovik::tunnel::agent::agentmetrics {
namespace {

std::string FullName(const char* name) { return std::string(kNamespace) + "_" + name; }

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
  if (Err err = registry.Register(framework::metrics::NewGaugeFunc(FullName(name), help, std::move(value)))) {
    RegistrationFailed(err.Text());
  }
}

}  // namespace

std::shared_ptr<Metrics> New(const std::shared_ptr<framework::metrics::Registry>& registry) {
  try {
    prometheus::Registry& r = registry->Families();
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
    });
  } catch (const std::exception& e) {
    RegistrationFailed(e.what());
  }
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
