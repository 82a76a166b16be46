/*
 * Builds the agent's configuration as YAML text by joining fixed fragments with the caller's
 * values, so indentation and newlines at the joins decide whether the result parses. The example
 * configuration is instead read from the source tree and patched in one place.
 */
#include "tests/support/agent_files.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/subprocess.hpp"

namespace tovik::test {

std::string AgentPath() { return BuildPath("src/cmd/agent/tovik-agent"); }

std::string ValidConfig(int metrics_port) {
  return R"(server_addr: 127.0.0.1:1
tunnel_id: applicationtunnel-e0ttest1234
iam:
  metadata:
    enabled: true
services:
  - name: web
    target: 127.0.0.1:2
    type: http
metrics:
  port: )" + std::to_string(metrics_port) + "\n";
}

// `services` must end with a newline, because "logging:" follows it directly. A metadata URL is
// indented by four spaces to land under iam.metadata, and an empty one adds no line.
std::string EdgeConfig(const std::string& edge_addr, const std::string& services, int connections,
                       const std::string& level, const std::string& metadata_url) {
  return "server_addr: " + edge_addr + R"(
server_name: localhost
tunnel_id: applicationtunnel-e0ttest1234
iam:
  metadata:
    enabled: true
)" + (metadata_url.empty() ? "" : "    url: " + metadata_url + "\n") + "services:\n" + services + R"(logging:
  level: )" + level + R"(
  format: json
metrics:
  address: 127.0.0.1
  port: )" + std::to_string(FreePort()) + R"(
ha_connections: )" + std::to_string(connections) + "\n";
}

std::string ExampleConfig(int metrics_port) {
  std::ifstream in(SourcePath("examples/agent.yaml"));
  std::stringstream text;
  text << in.rdbuf();
  std::string yaml = text.str();
  const std::string line = "  port: 29147\n";
  const auto at = yaml.find(line);
  // Throws instead of returning the text unchanged, which would leave the agent on the example's
  // fixed port.
  if (at == std::string::npos) throw std::runtime_error("examples/agent.yaml names no metrics port 29147");
  return yaml.replace(at, line.size(), "  port: " + std::to_string(metrics_port) + "\n");
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline adds no empty entry: "a\nb\n" gives two lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace tovik::test
