// Start-up of the real agent binary: command line, configuration loading and
// validation, logging set-up, and exit statuses.

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/subprocess.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using test::Subprocess;
using test::TempDir;

std::string Agent() { return test::BuildPath("src/cmd/agent/tovik-agent"); }

// A configuration that validates, with no edge or token service behind it.
constexpr const char* kValidConfig = R"(
server_addr: 127.0.0.1:1
tunnel_id: applicationtunnel-e0ttest1234
iam:
  metadata:
    enabled: true
services:
  - name: web
    target: 127.0.0.1:2
    type: http
)";

// Each started agent gets its own observability port.
std::map<std::string, std::string> PortEnv() { return {{"APP_METRICS_PORT", std::to_string(test::FreePort())}}; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(AgentStartupTest, CommandLine) {
  {
    Subprocess p({Agent(), "-h"});
    EXPECT_EQ(p.Wait(20s), 0);
    EXPECT_NE(p.Stderr().find("Usage of "), std::string::npos);
    EXPECT_NE(p.Stderr().find("path to config file"), std::string::npos);
  }
  for (const std::vector<std::string>& args : {std::vector<std::string>{Agent(), "-nope"}, {Agent(), "-config"}}) {
    Subprocess p(args);
    EXPECT_EQ(p.Wait(20s), 2) << args[1];
    EXPECT_NE(p.Stderr().find("Usage of "), std::string::npos);
  }
}

TEST(AgentStartupTest, EmptyDirectoryReportsEveryMissingSettingInOrder) {
  TempDir dir;
  Subprocess p({Agent()}, {.cwd = dir.Path()});
  EXPECT_EQ(p.Wait(20s), 1);
  const auto lines = Lines(p.Stderr());
  ASSERT_EQ(lines.size(), 1u) << p.Stderr();
  const std::string& line = lines[0];
  EXPECT_NE(line.find("service exited with error"), std::string::npos);
  std::size_t at = 0;
  for (const char* part : {"config validation failed", "server_addr is required", "tunnel_id is required",
                           "either service_account or metadata is required for authentication",
                           "at least one service is required"}) {
    const std::size_t found = line.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << " in order in: " << line;
    at = found;
  }
}

TEST(AgentStartupTest, ExampleConfigStartsAndStopsOnSigterm) {
  Subprocess p({Agent(), "-config", test::SourcePath("examples/agent.yaml")}, {.env = PortEnv()});
  ASSERT_TRUE(p.WaitForStderr("starting service", 20s)) << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s), 0) << p.Stderr();
  const std::string first = Lines(p.Stderr()).at(0);
  EXPECT_NE(first.find("starting service"), std::string::npos) << first;
  EXPECT_NE(first.find("1.0.0"), std::string::npos) << first;
  EXPECT_NE(first.find("tovik/agent"), std::string::npos) << first;
  EXPECT_NE(first.find("\x1b["), std::string::npos) << "colour is the default format";
}

TEST(AgentStartupTest, EnvironmentSelectsJsonAndOverridesFiles) {
  TempDir dir;
  const std::string path = dir.Write("agent.yml", std::string(kValidConfig) + "ha_connections: 5\n");
  {
    Subprocess p({Agent(), "-config", path});
    EXPECT_EQ(p.Wait(20s), 1);
    EXPECT_NE(p.Stderr().find("ha_connections must be between 1 and 3, got 5"), std::string::npos) << p.Stderr();
  }
  auto env = PortEnv();
  env["APP_HA_CONNECTIONS"] = "2";
  env["APP_LOGGING_FORMAT"] = "json";
  Subprocess p({Agent(), "-config", path}, {.env = env});
  ASSERT_TRUE(p.WaitForStderr("starting service", 20s)) << p.Stderr();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(20s), 0) << p.Stderr();
  const auto record = nlohmann::json::parse(Lines(p.Stderr()).at(0));
  EXPECT_EQ(record["message"], "starting service");
  EXPECT_EQ(record["level"], "INFO");
  EXPECT_EQ(record["service"], "tovik/agent");
  EXPECT_EQ(record["version"], "1.0.0");
  // The parsed object does not keep key order; check it on the raw line.
  const std::string line = Lines(p.Stderr()).at(0);
  EXPECT_LT(line.find("\"timestamp\""), line.find("\"level\""));
  EXPECT_LT(line.find("\"level\""), line.find("\"source\""));
  EXPECT_LT(line.find("\"source\""), line.find("\"message\""));
  EXPECT_LT(line.find("\"message\""), line.find("\"service\""));
  EXPECT_LT(line.find("\"service\""), line.find("\"version\""));
}

TEST(AgentStartupTest, SyntaxErrorInSecondDefaultFileFailsStartup) {
  TempDir dir;
  // The "~" entries of the default search list are relative to the working directory.
  dir.Write("~/.config/tovik/agent/config.yaml", kValidConfig);
  dir.Write("~/.config/vantor-tunnel-agent/config.yaml", "services: [\n");
  Subprocess p({Agent()}, {.cwd = dir.Path()});
  EXPECT_EQ(p.Wait(20s), 1);
  const std::string& err = p.Stderr();
  const std::size_t parse = err.find("failed to parse config");
  ASSERT_NE(parse, std::string::npos) << err;
  EXPECT_NE(err.find("error merging config file", parse), std::string::npos) << err;

  // The first file alone is a valid configuration.
  TempDir ok;
  ok.Write("~/.config/tovik/agent/config.yaml", kValidConfig);
  Subprocess q({Agent()}, {.cwd = ok.Path(), .env = PortEnv()});
  ASSERT_TRUE(q.WaitForStderr("starting service", 20s)) << q.Stderr();
  q.Signal(SIGTERM);
  EXPECT_EQ(q.Wait(20s), 0);
}

}  // namespace
}  // namespace tovik
