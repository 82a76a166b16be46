// Start-up of the real agent binary: command line, configuration loading and
// validation, logging set-up, and exit statuses.

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/agent_files.hpp"
#include "tests/support/keys.hpp"
#include "tests/support/subprocess.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using test::Subprocess;
using test::TempDir;

using test::Lines;
using test::ValidConfig;

// Runs the agent binary as a child process and judges it from outside, by its exit status and what
// it writes to stderr. Runs expected to fail are simply waited for: status 2 means a bad command
// line, 1 a configuration or start-up error. Runs expected to succeed are first watched for a
// stderr message, then signalled, and must end with 0. Configuration files live in a temporary
// directory declared before the process that reads them, so it is destroyed after that process
// object.
TEST(AgentStartupTest, CommandLine) {
  {
    Subprocess p({test::AgentPath(), "-h"});
    EXPECT_EQ(p.Wait(20s), 0);
    EXPECT_NE(p.Stderr().find("Usage of "), std::string::npos);
    EXPECT_NE(p.Stderr().find("path to config file"), std::string::npos);
  }
  // An unknown flag and a flag lacking its value are both usage errors. The offending argument
  // sits at index 1 in both lists, which is what the failure message prints.
  for (const std::vector<std::string>& args : {std::vector<std::string>{test::AgentPath(), "-nope"}, {test::AgentPath(), "-config"}}) {
    Subprocess p(args);
    EXPECT_EQ(p.Wait(20s), 2) << args[1];
    EXPECT_NE(p.Stderr().find("Usage of "), std::string::npos);
  }
}

TEST(AgentStartupTest, EmptyDirectoryReportsEveryMissingSettingInOrder) {
  TempDir dir;
  // With no -config the agent falls back to its default search list; running in an empty directory
  // keeps the relative entries of that list from finding a file.
  Subprocess p({test::AgentPath()}, {.cwd = dir.Path()});
  EXPECT_EQ(p.Wait(20s), 1);
  const auto lines = Lines(p.Stderr());
  // The problems must arrive joined in a single record, not as one line per missing setting.
  ASSERT_EQ(lines.size(), 1u) << p.Stderr();
  const std::string& line = lines[0];
  EXPECT_NE(line.find("service exited with error"), std::string::npos);
  // Each search starts where the previous part was found, so a part that appears only earlier in
  // the line fails. The assertion also keeps npos from becoming the next start offset.
  std::size_t at = 0;
  for (const char* part : {"config validation failed", "server_addr is required", "tunnel_id is required",
                           "either service_account or metadata is required for authentication",
                           "at least one service is required"}) {
    const std::size_t found = line.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << " in order in: " << line;
    at = found;
  }
}

TEST(AgentStartupTest, ServiceAccountKeyThatIsNotRSAFailsBeforeAnyConnection) {
  TempDir dir;
  const std::string key = dir.Write("ec.pem", test::ECKeyPEM());
  const int metrics_port = test::FreePort();
  std::string config = ValidConfig(metrics_port);
  const std::string metadata = "  metadata:\n    enabled: true\n";
  // The metadata block has to go, not just be joined by the service account: with both present the
  // agent uses metadata and would not read this key. If the block's text in ValidConfig changes,
  // find returns npos and replace throws std::out_of_range.
  config.replace(config.find(metadata), metadata.size(),
                 "  service_account:\n    service_account_id: sa-id\n    public_key_id: key-id\n"
                 "    private_key_path: " + key + "\n");
  Subprocess p({test::AgentPath(), "-config", dir.Write("agent.yaml", config)}, {.env = {{"APP_LOGGING_FORMAT", "json"}}});
  EXPECT_EQ(p.Wait(20s), 1) << p.Stderr();
  std::vector<std::string> fatal;
  for (const auto& line : Lines(p.Stderr())) {
    if (line.find("\"level\":\"ERROR\"") != std::string::npos) fatal.push_back(line);
  }
  // One ERROR record exactly: the cause is wrapped into the outer message, so both texts checked
  // below share a line.
  ASSERT_EQ(fatal.size(), 1u) << p.Stderr();
  EXPECT_NE(fatal[0].find("failed to create IAM token provider"), std::string::npos) << fatal[0];
  EXPECT_NE(fatal[0].find("private key is not an RSA key"), std::string::npos) << fatal[0];
  EXPECT_EQ(p.Stderr().find("listening http on"), std::string::npos) << p.Stderr();
}

TEST(AgentStartupTest, ExampleConfigStartsAndStopsOnSigterm) {
  TempDir dir;
  Subprocess p({test::AgentPath(), "-config", dir.Write("agent.yaml", test::ExampleConfig(test::FreePort()))});
  // A SIGTERM that arrives before the process handles it kills it by default action, and the
  // status would not be 0; hence the wait for the start record.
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
  const std::string path = dir.Write("agent.yml", ValidConfig(test::FreePort()) + "ha_connections: 5\n");
  {
    // This run proves that the file's 5 is read and rejected. Without it, the success below would
    // not show that the environment's 2, inside the range 1 to 3, replaced the file's value.
    Subprocess p({test::AgentPath(), "-config", path});
    EXPECT_EQ(p.Wait(20s), 1);
    EXPECT_NE(p.Stderr().find("ha_connections must be between 1 and 3, got 5"), std::string::npos) << p.Stderr();
  }
  Subprocess p({test::AgentPath(), "-config", path}, {.env = {{"APP_HA_CONNECTIONS", "2"}, {"APP_LOGGING_FORMAT", "json"}}});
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
  // A missing key gives npos, the largest size_t, and so fails as the left operand. "version" is
  // never on the left, but its value was already checked on the parsed record.
  EXPECT_LT(line.find("\"timestamp\""), line.find("\"level\""));
  EXPECT_LT(line.find("\"level\""), line.find("\"source\""));
  EXPECT_LT(line.find("\"source\""), line.find("\"message\""));
  EXPECT_LT(line.find("\"message\""), line.find("\"service\""));
  EXPECT_LT(line.find("\"service\""), line.find("\"version\""));
}

TEST(AgentStartupTest, SyntaxErrorInSecondDefaultFileFailsStartup) {
  TempDir dir;
  // The "~" entries of the default search list are relative to the working directory.
  dir.Write("~/.config/tovik/agent/config.yaml", ValidConfig(test::FreePort()));
  // The unclosed bracket is a YAML syntax error. As the first file is complete by itself, startup
  // can fail here only if the second is read too and its error is not skipped.
  dir.Write("~/.config/vantor-tunnel-agent/config.yaml", "services: [\n");
  Subprocess p({test::AgentPath()}, {.cwd = dir.Path()});
  EXPECT_EQ(p.Wait(20s), 1);
  const std::string& err = p.Stderr();
  const std::size_t parse = err.find("failed to parse config");
  ASSERT_NE(parse, std::string::npos) << err;
  // Searching from the outer message's offset requires the merge error to follow it.
  EXPECT_NE(err.find("error merging config file", parse), std::string::npos) << err;

  // The first file alone is a valid configuration.
  TempDir ok;
  ok.Write("~/.config/tovik/agent/config.yaml", ValidConfig(test::FreePort()));
  Subprocess q({test::AgentPath()}, {.cwd = ok.Path()});
  ASSERT_TRUE(q.WaitForStderr("starting service", 20s)) << q.Stderr();
  q.Signal(SIGTERM);
  EXPECT_EQ(q.Wait(20s), 0);
}

TEST(AgentStartupTest, IgnoredVariablesAreNamedAfterTheStartRecord) {
  TempDir dir;
  const int port = test::FreePort();
  const std::string path = dir.Write("agent.yaml", ValidConfig(port));
  // The port variable repeats the file's own value, so applying it changes nothing and the metrics
  // address stays free.
  Subprocess p({test::AgentPath(), "-config", path},
               {.env = {
                    {"APP_LOGGING_FORMAT", "json"},                    // has a default: applies
                    {"APP_METRICS_PORT", std::to_string(port)},         // named by the file: applies
                    {"APP_SERVER_NAME", "edge.test"},                   // ignored
                    {"APP_IAM_METADATA_URL", "http://127.0.0.1:9"},     // ignored
                    {"APP_TUNNEL_ID", ""},                              // empty counts as unset
                    {"APP_METRICS", "x"},                               // a section, not a key
                    {"APP_EDITOR_THEME", "dark"},                       // another program's
                }});
  ASSERT_TRUE(p.WaitForStderr("listening http on: ", 20s)) << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s), 0) << p.Stderr();
  const auto lines = Lines(p.Stderr());
  ASSERT_GE(lines.size(), 3u) << p.Stderr();
  EXPECT_EQ(nlohmann::json::parse(lines[0])["message"], "starting service");
  const std::pair<const char*, const char*> want[] = {{"APP_SERVER_NAME", "server_name"},
                                                      {"APP_IAM_METADATA_URL", "iam.metadata.url"}};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto record = nlohmann::json::parse(lines[1 + i]);
    const auto& [variable, key] = want[i];
    EXPECT_EQ(record["level"], "WARN") << lines[1 + i];
    EXPECT_EQ(record["variable"], variable);
    EXPECT_EQ(record["key"], key);
    EXPECT_EQ(record["message"], "environment variable ignored: no configuration file sets its key");
    EXPECT_EQ(record["fix"], std::string("put ") + key + " in the configuration file");
  }
  // No other variable is named (the metadata token cache's own start-up
  // warning is another matter).
  std::size_t warnings = 0;
  for (const auto& line : lines) {
    const auto record = nlohmann::json::parse(line);
    // The condition adds 0 or 1. Requiring "variable" leaves out warnings of other kinds; had the
    // empty APP_TUNNEL_ID been reported as well, the count would be 3 instead of 2.
    warnings += record["level"] == "WARN" && record.contains("variable");
  }
  EXPECT_EQ(warnings, std::size(want)) << p.Stderr();
}

}  // namespace
}  // namespace tovik
