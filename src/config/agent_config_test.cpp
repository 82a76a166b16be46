/*
 * Pins down how the agent configuration is loaded, completed and checked, including the exact
 * error texts. The Normalize and Validate tests build records in memory, mostly by changing one
 * thing in a valid one, while the load tests write a YAML file to a temporary directory and read
 * it back through LoadAgentConfig. Most checks run Normalize and then Validate, the order used at
 * start-up. The environment test changes variables of the whole process and removes them again
 * before it asserts anything.
 */
#include "config/agent_config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "config/routing.hpp"
#include "framework/config/config.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovik::config {
namespace {

using namespace std::chrono_literals;

// A configuration that passes Validate; cases change one thing.
AgentConfig ValidConfig() {
  // HAConnections and the metrics port stay 0, so the record is valid only after Normalize.
  // Metadata is enabled without a URL, which is allowed and satisfies the authentication rule.
  AgentConfig c;
  c.ServerAddr = "edge.local:8443";
  c.TunnelID = "applicationtunnel-e00a1b2c3";
  c.IAM.Metadata.Enabled = true;
  c.Services = {ServiceConfig{"web", "127.0.0.1:8080", "http", "", ""}};
  return c;
}

// The routing code is the three characters that follow the dash: "e01" in
// "applicationtunnel-e01a1b2c3". The third case shows that given values win over derived ones, and
// the last three that an unknown, unparsable or empty ID leaves both fields empty without an
// error.
TEST(AgentConfigNormalizeTest, DerivesEdgeAndDomainFromRoutingCode) {
  struct Case {
    std::string tunnel_id;
    std::string server_addr;
    std::string domain;
    std::string want_addr;
    std::string want_domain;
  };
  const Case cases[] = {
      {"applicationtunnel-e01a1b2c3", "", "", "edge-e01.tovik.example:8443", "iam.tovik.example"},
      {"applicationtunnel-e0ta1b2c3", "", "", "edge-e0t.testing.tovik.example:8443", "iam.testing.tovik.example"},
      {" applicationtunnel-e01a1b2c3\t", " given:1 ", "own.example", "given:1", "own.example"},
      {"applicationtunnel-zz9a1b2c3", "", "", "", ""},  // code outside the table
      {"not a resource id", "", "", "", ""},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    AgentConfig cfg;
    cfg.TunnelID = c.tunnel_id;
    cfg.ServerAddr = c.server_addr;
    cfg.IAM.Domain = c.domain;
    Normalize(cfg);
    EXPECT_EQ(cfg.ServerAddr, c.want_addr) << c.tunnel_id;
    EXPECT_EQ(cfg.IAM.Domain, c.want_domain) << c.tunnel_id;
  }
}

TEST(AgentConfigNormalizeTest, RoutingTableHasEightCodesWithOwnEdges) {
  // Sets drop duplicates, so two codes sharing an edge address would make hosts smaller than
  // eight.
  std::set<std::string_view> codes, hosts;
  for (const RoutingDefaults& r : RoutingTable()) {
    codes.insert(r.code);
    hosts.insert(r.edge_addr);
    EXPECT_TRUE(r.edge_addr.ends_with(":8443")) << r.code;
    // A trailing "t" marks a testing code: "e0t" belongs to the testing domain, "e00" to the
    // regular one.
    EXPECT_EQ(r.iam_domain, r.code.ends_with('t') ? "iam.testing.tovik.example" : "iam.tovik.example") << r.code;
  }
  EXPECT_EQ(codes, (std::set<std::string_view>{"e00", "e01", "e02", "e03", "u00", "i00", "e0t", "e1t"}));
  EXPECT_EQ(hosts.size(), 8u);
}

TEST(AgentConfigNormalizeTest, TrimsAndFillsNumericDefaults) {
  AgentConfig cfg;
  cfg.ServerName = " name ";
  // Each text is padded differently, with spaces, a tab or a newline, on one side or both, so that
  // a field left out of the trimming shows up.
  cfg.Services = {ServiceConfig{" web ", "\t127.0.0.1:1 ", " tcp", " p ", " rewrite\n"}};
  Normalize(cfg);
  // The TLS server name is the exception: its blanks survive.
  EXPECT_EQ(cfg.ServerName, " name ");
  const ServiceConfig& s = cfg.Services[0];
  // Joining the five texts compares them at once, and the separators reveal a value that landed in
  // the wrong field.
  EXPECT_EQ(s.Name + "|" + s.Target + "|" + s.Type + "|" + s.Protocol + "|" + s.HostHeader,
            "web|127.0.0.1:1|tcp|p|rewrite");
  EXPECT_EQ(cfg.HAConnections, 3);
  EXPECT_EQ(cfg.Metrics.Port, 29147);

  // Values other than 0 count as chosen and must survive a second pass.
  cfg.HAConnections = 2;
  cfg.Metrics.Port = 9000;
  Normalize(cfg);
  EXPECT_EQ(cfg.HAConnections, 2);
  EXPECT_EQ(cfg.Metrics.Port, 9000);
}

// Validate changes the record as well as checking it: the address and stop timeout are empty
// before the first call and filled after it.
TEST(AgentConfigValidateTest, FillsMetricsDefaults) {
  AgentConfig cfg = ValidConfig();
  Normalize(cfg);
  ASSERT_FALSE(Validate(cfg));
  EXPECT_EQ(cfg.Metrics.Address, "localhost");
  EXPECT_EQ(cfg.Metrics.StopTimeout, 5s);
  // The second call must leave settings alone that already have a value.
  cfg.Metrics.Address = "::1";
  cfg.Metrics.StopTimeout = 1s;
  ASSERT_FALSE(Validate(cfg));
  EXPECT_EQ(cfg.Metrics.Address, "::1");
  EXPECT_EQ(cfg.Metrics.StopTimeout, 1s);
}

// The texts are compared in full, so the order of the problems, the line breaks and the prefixes
// are all part of what is checked. Name lengths are tried on both sides of the limit: 20
// characters pass and 21 fail.
TEST(AgentConfigValidateTest, ExactMessages) {
  struct Case {
    const char* name;
    std::function<void(AgentConfig&)> change;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"empty", [](AgentConfig& c) { c = AgentConfig{}; },
       "server_addr is required\ntunnel_id is required\n"
       "iam: either service_account or metadata is required for authentication\n"
       "at least one service is required"},
      {"ha 4", [](AgentConfig& c) { c.HAConnections = 4; }, "ha_connections must be between 1 and 3, got 4"},
      {"ha -1", [](AgentConfig& c) { c.HAConnections = -1; }, "ha_connections must be between 1 and 3, got -1"},
      {"name dash", [](AgentConfig& c) { c.Services[0].Name = "web-1"; },
       "services[0] config is invalid\nname must be 1-20 lowercase alphanumeric characters (no dashes)"},
      {"name upper", [](AgentConfig& c) { c.Services[0].Name = "Web"; },
       "services[0] config is invalid\nname must be 1-20 lowercase alphanumeric characters (no dashes)"},
      {"name 21", [](AgentConfig& c) { c.Services[0].Name = std::string(21, 'a'); },
       "services[0] config is invalid\nname must be 1-20 lowercase alphanumeric characters (no dashes)"},
      {"name 20", [](AgentConfig& c) { c.Services[0].Name = std::string(20, 'a'); }, ""},
      {"name empty", [](AgentConfig& c) { c.Services[0].Name = ""; }, "services[0] config is invalid\nname is required"},
      {"type HTTP", [](AgentConfig& c) { c.Services[0].Type = "HTTP"; },
       "services[0] config is invalid\ntype must be 'http' or 'tcp'"},
      {"second service empty", [](AgentConfig& c) { c.Services.push_back(ServiceConfig{}); },
       "services[1] config is invalid\nname is required\ntarget is required\ntype is required"},
      {"service account partial",
       [](AgentConfig& c) {
         // With metadata off, the service account is the only source left. Its ID is set, so the
         // two remaining texts are reported instead of the general "either ... or" message.
         c.IAM.Metadata.Enabled = false;
         c.IAM.ServiceAccount.ServiceAccountID = "sa";
       },
       "iam: service_account: public_key_id is required\nprivate_key_path is required"},
      {"service account complete",
       [](AgentConfig& c) {
         // A complete service account is sufficient without metadata. The key file does not have
         // to exist, since validation only looks at the path text.
         c.IAM.Metadata.Enabled = false;
         c.IAM.ServiceAccount = {"sa", "key", "/k.pem"};
       },
       ""},
      {"both sources", [](AgentConfig& c) { c.IAM.ServiceAccount = {"sa", "key", "/k.pem"}; }, ""},
      {"url without scheme", [](AgentConfig& c) { c.IAM.Metadata.URL = "localhost:8080"; },
       R"(iam: metadata: invalid metadata url: scheme must be http or https, got "localhost")"},
      {"url ftp", [](AgentConfig& c) { c.IAM.Metadata.URL = "FTP://h/x"; },
       R"(iam: metadata: invalid metadata url: scheme must be http or https, got "ftp")"},
      {"url relative", [](AgentConfig& c) { c.IAM.Metadata.URL = "/v1/token"; },
       R"(iam: metadata: invalid metadata url: scheme must be http or https, got "")"},
      {"url no host", [](AgentConfig& c) { c.IAM.Metadata.URL = "http:///x"; },
       "iam: metadata: invalid metadata url: host is required"},
      {"url bad port", [](AgentConfig& c) { c.IAM.Metadata.URL = "http://h:port"; },
       R"(iam: metadata: invalid metadata url: parse "http://h:port": invalid port after host)"},
      {"url good", [](AgentConfig& c) { c.IAM.Metadata.URL = "HTTPS://169.254.169.254:80/v1"; }, ""},
      {"url unchecked when disabled",
       [](AgentConfig& c) {
         // The malformed URL draws no complaint of its own because metadata is disabled; what
         // remains is that no source is configured.
         c.IAM.Metadata = {false, "::not a url::"};
       },
       "iam: either service_account or metadata is required for authentication"},
      {"iam lines keep one prefix",
       [](AgentConfig& c) {
         // Both sources are faulty here. "iam: " appears once, ahead of the joined text, while
         // each source's prefix stands before the first of its own lines.
         c.IAM.ServiceAccount.PublicKeyID = "key";
         c.IAM.Metadata.URL = "localhost:1";
       },
       "iam: service_account: service_account_id is required\nprivate_key_path is required\n"
       "metadata: invalid metadata url: scheme must be http or https, got \"localhost\""},
  };
  for (const auto& c : cases) {
    AgentConfig cfg = ValidConfig();
    c.change(cfg);
    // Fills the connection count that ValidConfig leaves at 0; without it every case would also
    // report ha_connections. The 4 and -1 of the "ha" cases are not 0 and stay as they are.
    Normalize(cfg);
    Err err = Validate(cfg);
    // The text is read only when there is an error; a valid record compares as an empty string.
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.name;
  }
}

TEST(AgentConfigValidateTest, UnparsableURLKeepsTheParserError) {
  AgentConfig cfg = ValidConfig();
  // Unlike "localhost:8080", this does not parse at all: a scheme must begin with a letter, and a
  // relative reference may not have a colon in its first segment.
  cfg.IAM.Metadata.URL = "127.0.0.1:8080";
  Err err = Validate(Normalize(cfg));
  ASSERT_TRUE(err);
  // Only the beginning is compared, because the reason after it is the URL library's wording.
  EXPECT_TRUE(err.Text().starts_with(R"(iam: metadata: invalid metadata url: parse "127.0.0.1:8080": )")) << err.Text();

  // Without Normalize, HAConnections 0 is reported between iam and services.
  AgentConfig raw;
  EXPECT_EQ(Validate(raw).Text(),
            "server_addr is required\ntunnel_id is required\n"
            "iam: either service_account or metadata is required for authentication\n"
            "ha_connections must be between 1 and 3, got 0\nat least one service is required");
}

// The two records differ in what counts as empty: one text is enough for a service account,
// whereas metadata goes by its switch and ignores the URL.
TEST(AgentConfigTest, IsEmpty) {
  EXPECT_TRUE(ServiceAccountConfig{}.IsEmpty());
  EXPECT_FALSE((ServiceAccountConfig{"", "", "/k"}.IsEmpty()));
  EXPECT_TRUE((MetadataConfig{false, "http://x"}.IsEmpty()));
  EXPECT_FALSE((MetadataConfig{true, ""}.IsEmpty()));
}

using test::TempDir;

// Gives each key a value that differs from its default, so a key that is misspelt or not visited
// leaves a visible gap.
TEST(AgentConfigLoadTest, DecodesEveryKey) {
  TempDir tmp;
  tmp.Write("config.yaml", R"(
logging: {level: WARN, format: json}
server_addr: edge:443
server_name: edge.name
tunnel_id: applicationtunnel-e00a1b2c3
iam:
  domain: iam.own
  service_account: {service_account_id: sa, public_key_id: pk, private_key_path: /k.pem}
  metadata: {enabled: true, url: "http://md"}
insecure_skip_verify: true
legacy_control_plane: "t"
services:
  - {name: web, target: "127.0.0.1:80", type: http, protocol: h2c, host_header: rewrite}
metrics:
  address: 0.0.0.0
  port: 9100
  tls: {enabled: true, cert_file: c.pem, key_file: k.pem}
  stop_timeout: 1m30s
ha_connections: 2
)");
  // The result is examined before Normalize, so the values below come from the file alone.
  auto cfg = LoadAgentConfig({tmp.Path()}, DefaultConfigFiles());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->Logging.Level, "WARN");
  EXPECT_EQ(cfg->Logging.Format, "json");
  EXPECT_EQ(cfg->ServerAddr, "edge:443");
  EXPECT_EQ(cfg->ServerName, "edge.name");
  EXPECT_EQ(cfg->TunnelID, "applicationtunnel-e00a1b2c3");
  EXPECT_EQ(cfg->IAM.Domain, "iam.own");
  EXPECT_EQ(cfg->IAM.ServiceAccount.ServiceAccountID, "sa");
  EXPECT_EQ(cfg->IAM.ServiceAccount.PublicKeyID, "pk");
  EXPECT_EQ(cfg->IAM.ServiceAccount.PrivateKeyPath, "/k.pem");
  EXPECT_TRUE(cfg->IAM.Metadata.Enabled);
  EXPECT_EQ(cfg->IAM.Metadata.URL, "http://md");
  EXPECT_TRUE(cfg->InsecureSkipVerify);
  // The file holds the quoted text "t" here, which is accepted as true.
  EXPECT_TRUE(cfg->LegacyControlPlane);
  ASSERT_EQ(cfg->Services.size(), 1u);
  const ServiceConfig& s = cfg->Services[0];
  EXPECT_EQ(s.Name + "|" + s.Target + "|" + s.Type + "|" + s.Protocol + "|" + s.HostHeader,
            "web|127.0.0.1:80|http|h2c|rewrite");
  EXPECT_EQ(cfg->Metrics.Address, "0.0.0.0");
  EXPECT_EQ(cfg->Metrics.Port, 9100);
  EXPECT_TRUE(cfg->Metrics.TLS.Enabled);
  EXPECT_EQ(cfg->Metrics.TLS.CertFile, "c.pem");
  EXPECT_EQ(cfg->Metrics.TLS.KeyFile, "k.pem");
  // "1m30s" is 60 + 30 = 90 seconds.
  EXPECT_EQ(cfg->Metrics.StopTimeout, 90s);
  EXPECT_EQ(cfg->HAConnections, 2);
  // The same record must also pass validation: both token sources are complete and 2 connections
  // lie within 1 to 3.
  EXPECT_FALSE(Validate(Normalize(*cfg)));
}

TEST(AgentConfigLoadTest, AgentDefaultsAndEnvironment) {
  TempDir tmp;
  // The file names ha_connections but neither metrics.address nor tunnel_id, which gives the three
  // variables below three different situations.
  tmp.Write("config.yaml", "ha_connections: 1\nserver_addr: edge:1\n");
  ::setenv("APP_METRICS_ADDRESS", "127.0.0.2", 1);
  ::setenv("APP_HA_CONNECTIONS", "2", 1);
  ::setenv("APP_TUNNEL_ID", "applicationtunnel-e00a1b2c3", 1);
  framework::config::LoadNotes notes;
  auto cfg = LoadAgentConfig({tmp.Path()}, {"config.yaml"}, &notes);
  ::unsetenv("APP_METRICS_ADDRESS");
  ::unsetenv("APP_HA_CONNECTIONS");
  ::unsetenv("APP_TUNNEL_ID");
  // This check leaves the test on failure, so the variables are removed above it; otherwise they
  // would leak into later tests of the process.
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->Logging.Level, "info");
  EXPECT_EQ(cfg->Logging.Format, "color");
  // No file names this key, but its registered default "localhost" lets the variable take effect.
  EXPECT_EQ(cfg->Metrics.Address, "127.0.0.2");
  // The variable wins over the 1 in the file.
  EXPECT_EQ(cfg->HAConnections, 2);
  EXPECT_EQ(cfg->TunnelID, "");  // no default and no file names tunnel_id
  // The ignored variable is reported with the key it would have set, which is what start-up logs
  // as a warning.
  EXPECT_EQ(notes.IgnoredEnv, (std::vector<framework::config::IgnoredVariable>{{"APP_TUNNEL_ID", "tunnel_id"}}));
  Err err = Validate(Normalize(*cfg));
  ASSERT_TRUE(err);
  // Searched for rather than compared, since the missing token source and the empty service list
  // are reported in the same text.
  EXPECT_NE(err.Text().find("tunnel_id is required"), std::string::npos) << err.Text();
}

// The order is compared too, not just the set of directories.
TEST(AgentConfigLoadTest, DefaultSearchList) {
  EXPECT_EQ(DefaultConfigDirs(), (std::vector<std::string>{"/etc/tovik/agent", "~/.config/tovik/agent",
                                                           "/etc/vantor-tunnel-agent", "~/.config/vantor-tunnel-agent"}));
  EXPECT_EQ(DefaultConfigFiles(), std::vector<std::string>{"config.yaml"});
}

}  // namespace
}  // namespace tovik::config
