// The agent's local operations endpoint, driven through the real binary with
// curl as the client.

#include <gtest/gtest.h>

#include <csignal>

#include "tests/support/agent_files.hpp"
#include "tests/support/subprocess.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using test::Subprocess;

using test::TempDir;

// Status line and body of one curl call.
std::string Curl(const std::vector<std::string>& args) {
  // The -w format prints a bar and the status after the body, so a healthy answer reads "ok\n|200"
  // and one string comparison covers both.
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-w", "|%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  Subprocess curl(argv);
  // Without -f, curl exits with 0 for statuses such as 405 and 503 too, so this fails only when
  // the transfer itself did not work.
  EXPECT_EQ(curl.Wait(20s), 0);
  return curl.Stdout();
}

TEST(ObservabilityE2ETest, EndpointsAndShutdown) {
  const int port_number = test::FreePort();
  const std::string port = std::to_string(port_number);
  TempDir dir;
  Subprocess agent({test::AgentPath(), "-config", dir.Write("agent.yaml", test::ExampleConfig(port_number))});
  // The port accepts connections only once this line is logged, so the curl calls must not start
  // earlier.
  ASSERT_TRUE(agent.WaitForStderr("listening http on: ", 20s)) << agent.Stderr();
  const std::string base = "http://localhost:" + port;

  EXPECT_EQ(Curl({base + "/healthz"}), "ok\n|200");
  // The agent is alive but not registered with an edge, so health and readiness differ. The
  // registered metric read below is 0.0 for the same reason.
  EXPECT_EQ(Curl({base + "/readyz"}), "not ready\n|503");
  const std::string post = Curl({"-X", "POST", base + "/healthz"});
  // Only the status is pinned here, not the text of the body.
  EXPECT_TRUE(post.ends_with("|405")) << post;
  EXPECT_EQ(Curl({base + "/nope"}), "404 page not found\n|404");

  // A real Prometheus parser reads the page.
  Subprocess parse({"/usr/bin/python3", "-c",
                    "import sys, urllib.request\n"
                    "from prometheus_client.parser import text_string_to_metric_families as parse\n"
                    "text = urllib.request.urlopen(sys.argv[1]).read().decode()\n"
                    "fams = {f.name: f for f in parse(text)}\n"
                    "r = fams['vantor_tunnel_agent_registered']\n"
                    "print(r.documentation, r.samples[0].value)\n"
                    "print('process_resident_memory_bytes' in fams)\n"
                    "print(' '.join(sorted(n for n in fams if n.startswith('vantor'))))\n"
                    "print(int(fams['cxx_malloc_in_use_bytes'].samples[0].value))\n",
                    base + "/metrics"});
  EXPECT_EQ(parse.Wait(30s), 0) << parse.Stderr();
  std::string out = parse.Stdout();
  // Finds the start of the last line. Searching from size - 2 skips the final newline: for
  // "a\nbc\n" the search starts at index 3, finds the newline at 1, and the last line starts at 2.
  const std::size_t last = out.rfind('\n', out.size() - 2) + 1;
  const std::string in_use = out.substr(last);
  // The memory figure changes from run to run, so it is cut off and the rest can be compared
  // exactly.
  out.erase(last);
#ifndef TOVIK_SANITIZED
  // The allocator the binary is linked with reports what it holds (a
  // sanitizer's allocator is invisible to either reading).
  EXPECT_GT(std::stod(in_use), 100 * 1024) << in_use;
#endif
  // The sorted list holds each metric with the vantor prefix, so adding, renaming or removing one
  // means updating this text.
  EXPECT_EQ(out,
            "1 when the agent is currently registered with an edge, else 0. 0.0\nTrue\n"
            "vantor_tunnel_agent_active_connections vantor_tunnel_agent_active_requests "
            "vantor_tunnel_agent_active_tcp_sessions vantor_tunnel_agent_reconnects "
            "vantor_tunnel_agent_register_fail vantor_tunnel_agent_register_success "
            "vantor_tunnel_agent_registered\n");

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), 0) << agent.Stderr();
}

TEST(ObservabilityE2ETest, PortInUseFailsStart) {
  TempDir dir;
  // Both agents read this one file, which is how they come to want the same port.
  const std::string path = dir.Write("agent.yaml", test::ExampleConfig(test::FreePort()));
  Subprocess first({test::AgentPath(), "-config", path});
  // The first agent must hold the port before the second starts, or either of them could win it.
  ASSERT_TRUE(first.WaitForStderr("listening http on: ", 20s)) << first.Stderr();
  Subprocess second({test::AgentPath(), "-config", path});
  EXPECT_EQ(second.Wait(20s), 1);
  EXPECT_NE(second.Stderr().find("failed to start services"), std::string::npos) << second.Stderr();
  // SIGINT is used here where the other tests send SIGTERM; both must end in exit code 0.
  first.Signal(SIGINT);
  EXPECT_EQ(first.Wait(20s), 0);
}

// The variables override the file: metrics.port is named there, and
// metrics.address has a default.
TEST(ObservabilityE2ETest, Ipv6LoopbackAddressFromTheEnvironment) {
  const std::string port = std::to_string(test::FreePort());
  TempDir dir;
  // The file gets a port of its own from a separate FreePort call, so the log line below can show
  // that the one from the environment was used.
  Subprocess agent({test::AgentPath(), "-config", dir.Write("agent.yaml", test::ValidConfig(test::FreePort()))},
                   {.env = {{"APP_METRICS_PORT", port}, {"APP_METRICS_ADDRESS", "::1"}}});
  ASSERT_TRUE(agent.WaitForStderr("listening http on: [::1]:" + port, 20s)) << agent.Stderr();
  EXPECT_EQ(Curl({"http://[::1]:" + port + "/healthz"}), "ok\n|200");
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), 0);
}

}  // namespace
}  // namespace tovik
