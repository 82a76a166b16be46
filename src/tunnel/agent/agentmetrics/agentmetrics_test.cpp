/*
 * Checks the metrics through what a registry gathers and through the identity of the counters
 * handed out. Scrape reduces a gathered registry to one entry per family name, which the first
 * test compares before and after changing values. The second test switches between records on one
 * thread to exercise the cache of RequestCounter, and the last one expects a repeated registration
 * to end the process.
 */
#include "tunnel/agent/agentmetrics/agentmetrics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>

namespace tovik::tunnel::agent::agentmetrics {
namespace {

// One gathered family, reduced to what the tests compare.
struct Seen {
  prometheus::MetricType type;
  std::string help;
  double value;  // the first sample's value
  std::size_t samples;
};

std::map<std::string, Seen> Scrape(framework::metrics::Registry& registry) {
  auto families = registry.Gather();
  EXPECT_TRUE(families);
  std::map<std::string, Seen> out;
  for (const auto& f : *families) {
    // The family needs at least one sample here: at(0) throws on an empty one.
    const auto& m = f.metric.at(0);
    // The value sits in a different member for each type. Anything but a counter is read as a
    // gauge, which covers the kinds registered here.
    out[f.name] = Seen{f.type, f.help, f.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value,
                       f.metric.size()};
  }
  return out;
}

TEST(AgentMetricsTest, NamesKindsHelpAndScrapeTimeGauges) {
  auto registry = std::make_shared<framework::metrics::Registry>();
  auto m = New(registry);
  // The callbacks below capture these by reference, so a later change shows in the next scrape
  // without registering again.
  std::atomic<bool> ready = false;
  std::atomic<std::int64_t> connections = 0;
  RegisterReadiness(*registry, [&] { return ready.load(); });
  RegisterActiveConnections(*registry, [&] { return connections.load(); });

  auto seen = Scrape(*registry);
  using T = prometheus::MetricType;
  // Seven entries: five unlabelled metrics from New and the two callback gauges. The three
  // labelled families have no sample yet.
  const std::map<std::string, std::pair<T, std::string>> want = {
      {"vantor_tunnel_agent_reconnects_total", {T::Counter, "Total number of edge reconnect attempts."}},
      {"vantor_tunnel_agent_register_success_total",
       {T::Counter, "Total number of connections that successfully registered with an edge."}},
      {"vantor_tunnel_agent_register_fail_total",
       {T::Counter, "Total number of connections that closed before registering."}},
      {"vantor_tunnel_agent_active_requests", {T::Gauge, "HTTP requests currently being proxied."}},
      {"vantor_tunnel_agent_active_tcp_sessions", {T::Gauge, "TCP sessions currently being proxied."}},
      {"vantor_tunnel_agent_registered",
       {T::Gauge, "1 when the agent is currently registered with an edge, else 0."}},
      {"vantor_tunnel_agent_active_connections",
       {T::Gauge, "Number of HA connections currently registered with an edge."}},
  };
  // Labelled families appear with their first sample.
  EXPECT_EQ(seen.size(), want.size());
  for (const auto& [name, kind] : want) {
    // Stops the test on a missing name, before the lookups below would insert an empty entry for
    // it.
    ASSERT_TRUE(seen.contains(name)) << name;
    EXPECT_EQ(seen[name].type, kind.first) << name;
    EXPECT_EQ(seen[name].help, kind.second) << name;
    EXPECT_EQ(seen[name].value, 0) << name;
  }

  // Changes what the callbacks read and gives each labelled family its first sample, so all ten
  // families can be looked up in the next scrape.
  ready = true;
  connections = 2;
  m->Requests.Add({{"service", "web"}, {"code", "404"}}).Increment();
  m->RequestErrors.Add({{"service", "web"}}).Increment();
  m->TCPSessions.Add({{"service", ""}}).Increment();
  seen = Scrape(*registry);
  EXPECT_EQ(seen["vantor_tunnel_agent_registered"].value, 1);
  EXPECT_EQ(seen["vantor_tunnel_agent_active_connections"].value, 2);
  EXPECT_EQ(seen["vantor_tunnel_agent_requests_total"].help,
            "Total HTTP requests proxied to local services, by service and response code.");
  EXPECT_EQ(seen["vantor_tunnel_agent_request_errors_total"].help,
            "Total requests that failed to reach the local service (tunnel-origin errors).");
  EXPECT_EQ(seen["vantor_tunnel_agent_tcp_sessions_total"].help,
            "Total TCP sessions proxied to local services, by service.");
  EXPECT_EQ(seen["vantor_tunnel_agent_tcp_sessions_total"].value, 1);
}

TEST(AgentMetricsTest, RequestCounterIsTheFamilysCounterOfItsRecord) {
  auto first = New(std::make_shared<framework::metrics::Registry>());
  auto second = New(std::make_shared<framework::metrics::Registry>());
  // Compares addresses, not values: two separate counters that both stand at 0 would otherwise
  // look the same.
  const auto check = [](Metrics& m, const std::string& service, int code) {
    prometheus::Counter& want = m.Requests.Add({{"service", service}, {"code", std::to_string(code)}});
    EXPECT_EQ(&RequestCounter(m, service, code), &want) << service << " " << code;
  };
  // The same labels on alternating records. Without the cache's owner check, the second call would
  // return the first record's counter.
  check(*first, "web", 200);
  check(*second, "web", 200);
  check(*first, "web", 200);
  check(*first, "web", 404);
  // A service with a digit and a space in it, like the cache key's own layout; the key becomes "0
  // 2 web".
  check(*first, "2 web", 0);
  check(*first, "", 502);
  // A record made where a freed one was still gets its own counters.
  first.reset();
  // The thread's cache still holds pointers into the first record's registry at this point. The
  // new record's id differs from the cached owner, so they are cleared and not reused.
  auto third = New(std::make_shared<framework::metrics::Registry>());
  check(*third, "web", 200);
  RequestCounter(*third, "web", 200).Increment();
  // Reading through the family shows that the increment reached the registered counter.
  EXPECT_EQ(third->Requests.Add({{"service", "web"}, {"code", "200"}}).Value(), 1);
}

TEST(AgentMetricsDeathTest, RegisteringTwiceAborts) {
  auto registry = std::make_shared<framework::metrics::Registry>();
  // The returned record is dropped, but the registry keeps the families, so their names stay
  // taken.
  New(registry);
  RegisterReadiness(*registry, [] { return false; });
  // The statement runs in a child process, so the abort does not end the test and this process's
  // registry stays as it was for the next check. The text is matched against standard error.
  EXPECT_DEATH(New(registry), "registration failed");
  EXPECT_DEATH(RegisterReadiness(*registry, [] { return true; }), "registration failed");
}

}  // namespace
}  // namespace tovik::tunnel::agent::agentmetrics
