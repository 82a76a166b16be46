/*
 * Runs the real server on a loopback address and checks its endpoints through HTTP requests. The
 * fixture fills a registry, starts the application on a one-worker runtime and keeps two atomic
 * switches, one for readiness and one for a failing collector, which tests flip while the server
 * runs. Metric bodies go through an external Python parser, unzipped first where needed, so the
 * format is judged by an independent reader. A last test, outside the fixture, checks how
 * collector registration stops at an error.
 */
#include "app/observability.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "framework/async/runtime.hpp"
#include "framework/http/test_client.hpp"
#include "tests/support/subprocess.hpp"
#include "tunnel/agent/agentmetrics/agentmetrics.hpp"

namespace tovik::app {
namespace {

using namespace std::chrono_literals;
using framework::http::testing::Fetch;

// Parses an exposition with Debian's Prometheus client library and returns
// {family: {"type", "help", "samples": [[name, labels, value], ...]}}.
nlohmann::json ParseWithPrometheusClient(const std::string& body, bool openmetrics) {
  // Declared first so that the input and the script outlive the child process that reads them.
  tovik::test::TempDir dir;
  const std::string input = dir.Write("metrics.txt", body);
  const std::string script = dir.Write("parse.py", R"(import json, sys
from prometheus_client.parser import text_string_to_metric_families as text
from prometheus_client.openmetrics.parser import text_string_to_metric_families as om
parse = om if sys.argv[1] == "om" else text
out = {}
for f in parse(open(sys.argv[2]).read()):
    out[f.name] = {"type": f.type, "help": f.documentation,
                   "samples": [[s.name, s.labels, s.value] for s in f.samples]}
print(json.dumps(out))
)");
  tovik::test::Subprocess python({"/usr/bin/python3", script, openmetrics ? "om" : "text", input});
  const int status = python.Wait(60s);
  // A body the parser rejects surfaces here as an exception carrying Python's own message, which
  // fails the calling test.
  if (status != 0) throw std::runtime_error("parser failed: " + python.Stderr());
  return nlohmann::json::parse(python.Stdout());
}

// Inflates in one call into a fixed buffer and returns an empty string on any failure, which the
// JSON checks of the caller then expose.
std::string Gunzip(const std::string& data) {
  z_stream zs{};
  // 15 is zlib's largest window and adding 16 makes it expect a gzip header instead of a zlib one.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return {};
  // 1 << 22 is 4194304 bytes, the largest output accepted: anything longer stops short of
  // Z_STREAM_END and comes back empty.
  std::string out(1 << 22, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_FINISH);
  // Cuts the zero-filled buffer down to the bytes inflate produced.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

// A collector that can be made to fail, to break gathering.
class Flaky final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    if (broken) throw std::runtime_error("source unavailable");
    // While healthy it contributes no families, so it leaves the other tests' output unchanged.
    return {};
  }
  // Atomic because the test thread sets it while the server's executor may be gathering.
  std::atomic<bool> broken = false;
};

class ObservabilityTest : public ::testing::Test {
 protected:
  // Everything is registered before the server starts, so the first scrape already sees the full
  // set.
  void SetUp() override {
    registry_ = std::make_shared<framework::metrics::Registry>();
    ASSERT_FALSE(RegisterCollectors(*registry_, DefaultCollectors()));
    metrics_ = tunnel::agent::agentmetrics::New(registry_);
    // The registered gauge and /readyz read the same flag, so one assignment to ready_ moves both.
    tunnel::agent::agentmetrics::RegisterReadiness(*registry_, [this] { return ready_.load(); });
    tunnel::agent::agentmetrics::RegisterActiveConnections(*registry_, [] { return std::int64_t{0}; });
    ASSERT_FALSE(registry_->Register(flaky_));
    framework::http::Config cfg;
    cfg.Address = "127.0.0.1";
    cfg.StopTimeout = 30s;
    app_ = NewObservabilityApp(cfg, registry_, [this] { return ready_.load(); }, runtime_.Executor(0));
    ASSERT_FALSE(app_->Start());
    // Read after Start, so that it is the address of the running server.
    addr_ = app_->Addr();
  }
  // Stops the server while the fixture is still whole, because its readiness callback reads ready_
  // through this.
  void TearDown() override { EXPECT_FALSE(app_->Stop()); }

  framework::async::Runtime runtime_{1};  // first: outlives the server
  std::shared_ptr<framework::metrics::Registry> registry_;
  std::shared_ptr<tunnel::agent::agentmetrics::Metrics> metrics_;
  std::shared_ptr<Flaky> flaky_ = std::make_shared<Flaky>();
  std::atomic<bool> ready_ = false;
  std::shared_ptr<framework::http::App> app_;
  std::string addr_;
};

// The flag starts false, so /readyz begins at 503; the POST rows show that both probes accept GET
// only.
TEST_F(ObservabilityTest, HealthAndReadiness) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } before[] = {
      {"GET", "/healthz", 200, "ok\n"},
      {"GET", "/readyz", 503, "not ready\n"},
      {"POST", "/healthz", 405, ""},
      {"POST", "/readyz", 405, ""},
      {"GET", "/nope", 404, "404 page not found\n"},
  };
  for (const auto& c : before) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto res = Fetch(addr_, c.method, c.path);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    // The 405 answers are checked for status and body alone.
    if (res.status != 405) {
      EXPECT_EQ(res.header["content-type"], "text/plain; charset=utf-8");
    }
  }
  // The handler calls the function on each request, so the change shows without a restart.
  ready_ = true;
  auto res = Fetch(addr_, "GET", "/readyz");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "ready\n");
}

TEST_F(ObservabilityTest, MetricsInTextFormatParseWithPrometheusClient) {
  // Creates the labelled sample that is looked up as samples[0] further down.
  metrics_->Requests.Add({{"service", "web"}, {"code", "200"}}).Increment();
  auto res = Fetch(addr_, "GET", "/metrics");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  const auto families = ParseWithPrometheusClient(res.body, false);

  // The parser drops the _total suffix from a counter's family name, so these names are written
  // without it.
  const std::pair<const char*, const char*> want[] = {
      {"vantor_tunnel_agent_reconnects", "Total number of edge reconnect attempts."},
      {"vantor_tunnel_agent_register_success",
       "Total number of connections that successfully registered with an edge."},
      {"vantor_tunnel_agent_register_fail", "Total number of connections that closed before registering."},
      {"vantor_tunnel_agent_requests",
       "Total HTTP requests proxied to local services, by service and response code."},
      {"vantor_tunnel_agent_active_requests", "HTTP requests currently being proxied."},
      {"vantor_tunnel_agent_active_tcp_sessions", "TCP sessions currently being proxied."},
      {"vantor_tunnel_agent_registered", "1 when the agent is currently registered with an edge, else 0."},
      {"vantor_tunnel_agent_active_connections", "Number of HA connections currently registered with an edge."},
  };
  for (const auto& [name, help] : want) {
    ASSERT_TRUE(families.contains(name)) << name;
    EXPECT_EQ(families[name]["help"], help) << name;
  }
  // A sample is [name, labels, value], so index 2 is the value; it is 0 because ready_ is still
  // false.
  EXPECT_EQ(families["vantor_tunnel_agent_registered"]["samples"][0][2], 0.0);
  EXPECT_EQ(families["vantor_tunnel_agent_requests"]["samples"][0][1],
            (nlohmann::json{{"service", "web"}, {"code", "200"}}));
  // Presence is enough here, as the values depend on the machine and the process. The last name is
  // the handler's own counter, exposed although no scrape has failed.
  for (const char* name : {"process_cpu_seconds", "process_resident_memory_bytes", "process_virtual_memory_bytes",
                           "process_open_fds", "process_max_fds", "process_start_time_seconds", "cxx_threads",
                           "cxx_build_info", "promhttp_metric_handler_errors"}) {
    EXPECT_TRUE(families.contains(name)) << name;
  }
}

TEST_F(ObservabilityTest, OpenMetricsAndGzipOnRequest) {
  auto res = Fetch(addr_, "GET", "/metrics", {{"Accept", "application/openmetrics-text; version=1.0.0"}});
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header["content-type"], "application/openmetrics-text; version=1.0.0; charset=utf-8");
  // OpenMetrics requires this closing marker; a body cut short would lack it.
  EXPECT_TRUE(res.body.ends_with("\n# EOF\n"));
  auto families = ParseWithPrometheusClient(res.body, true);  // the strict parser
  EXPECT_EQ(families["vantor_tunnel_agent_reconnects"]["type"], "counter");
  EXPECT_EQ(families["vantor_tunnel_agent_registered"]["samples"][0][2], 0.0);

  // Flipped between the two scrapes: the gauge goes from 0 to 1, which shows that values are
  // gathered anew for each request.
  ready_ = true;
  res = Fetch(addr_, "GET", "/metrics", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header["content-encoding"], "gzip");
  // This request sends no OpenMetrics Accept header, so the unzipped body is read with the plain
  // text parser.
  families = ParseWithPrometheusClient(Gunzip(res.body), false);
  EXPECT_EQ(families["vantor_tunnel_agent_registered"]["samples"][0][2], 1.0);
}

TEST_F(ObservabilityTest, GatheringFailureIsA500AndCounted) {
  flaky_->broken = true;
  auto res = Fetch(addr_, "GET", "/metrics");
  EXPECT_EQ(res.status, 500);
  EXPECT_NE(res.body.find("source unavailable"), std::string::npos) << res.body;
  // Must be repaired before the next scrape, because a failed one returns the error text and no
  // metrics to read the counter from.
  flaky_->broken = false;
  auto families = ParseWithPrometheusClient(Fetch(addr_, "GET", "/metrics").body, false);
  // Samples keep the order in which the handler's collector emits them: index 0 is encoding, still
  // 0, and index 1 is gathering, raised to 1 by the single failed scrape.
  const auto& samples = families["promhttp_metric_handler_errors"]["samples"];
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[1][1]["cause"], "gathering");
  EXPECT_EQ(samples[1][2], 1.0);
  EXPECT_EQ(samples[0][2], 0.0);
  // Health does not depend on the registry.
  EXPECT_EQ(Fetch(addr_, "GET", "/healthz").status, 200);
}

TEST(DefaultCollectorsTest, RegisterStopsAtTheFirstError) {
  framework::metrics::Registry registry;
  auto collectors = DefaultCollectors();
  ASSERT_EQ(collectors.size(), 3u);
  // Taking the middle collector first makes it a duplicate when the whole list is registered.
  ASSERT_FALSE(registry.Register(collectors[1]));
  // The first registers, the second is a duplicate, the third is not tried.
  EXPECT_TRUE(RegisterCollectors(registry, collectors));
  auto families = registry.Gather();
  ASSERT_TRUE(families);
  // Build information proves that the first collector stayed registered after the error; the
  // absence of process_ families proves that the third was never reached.
  bool build_info = false, process = false;
  for (const auto& f : *families) {
    build_info = build_info || f.name == "cxx_build_info";
    process = process || f.name.starts_with("process_");
  }
  EXPECT_TRUE(build_info);
  EXPECT_FALSE(process);
}

}  // namespace
}  // namespace tovik::app
