#pragma once

// What the end-to-end tests and the benchmarks start the agent with: its path
// and configuration files. Every agent a test starts gets its own observability port written
// into its configuration file; an APP_METRICS_PORT alone would be ignored for
// a file that does not name metrics.port, and parallel agents would then race
// for the default port.
//
//   test::TempDir dir;
//   Subprocess p({test::AgentPath(), "-config", dir.Write("agent.yaml", test::ValidConfig(test::FreePort()))});
//
// Thread safety: pure functions (ExampleConfig reads a file).

#include <string>
#include <vector>

namespace tovik::test {

// The tovik-agent binary of this build.
std::string AgentPath();

// A configuration that validates, with no edge or token service behind it,
// whose observability server listens on localhost:`metrics_port`. It names
// no other metrics key, no server_name and no iam.metadata.url.
std::string ValidConfig(int metrics_port);

// A configuration for an agent that dials the test edge at `edge_addr`
// (server name localhost) with `connections` edge connections, the given
// services (a YAML list, "  - name: ..." lines), JSON logs at `level` and an
// observability port of its own (its "  port: N" line), tokens from the
// metadata service at `metadata_url` (the default endpoint when empty).
std::string EdgeConfig(const std::string& edge_addr, const std::string& services, int connections = 1,
                       const std::string& level = "info", const std::string& metadata_url = "");

// examples/agent.yaml with its metrics.port set to `metrics_port`.
std::string ExampleConfig(int metrics_port);

// `text` split into lines, without their newlines.
std::vector<std::string> Lines(const std::string& text);

}  // namespace tovik::test
