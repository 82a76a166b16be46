/*
 * Checks the loader from files on disk down to single conversions. The records below, with their
 * VisitFields templates, form one sample configuration that nests two levels deep. Tests of Parse
 * write YAML into a temporary directory and set variables for their own scope, while decoding
 * tests skip the file system through FromYAML. The remaining tests drive Settings and JoinPath
 * directly. Many expectations compare whole error texts, so a change of wording in the loader or
 * decoder shows up here.
 */
#include "framework/config/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace tovik::framework::config {
namespace {

using namespace std::chrono_literals;

// Innermost record, reached through Metrics, so its keys carry two prefixes, as in
// "metrics.tls.enabled".
struct TLS {
  bool Enabled = false;
  std::string CertFile;
};
// Has to stand in the namespace of the record, since the decoder finds it by argument-dependent
// lookup. The same holds for the other overloads.
template <class V>
void VisitFields(V& v, TLS& r) {
  v("enabled", r.Enabled);
  v("cert_file", r.CertFile);
}

struct Metrics {
  std::string Address;
  int Port = 0;
  TLS Tls;
  std::chrono::nanoseconds StopTimeout{0};
};
template <class V>
void VisitFields(V& v, Metrics& r) {
  v("address", r.Address);
  v("port", r.Port);
  v("tls", r.Tls);
  v("stop_timeout", r.StopTimeout);
}

// Element type of a list of records. Its fields get indexed paths in errors, such as
// "services[1].name", and no entry in FieldKeys.
struct Service {
  std::string Name;
  std::string Type;
};
template <class V>
void VisitFields(V& v, Service& r) {
  v("name", r.Name);
  v("type", r.Type);
}

struct Logging {
  std::string Level;
  std::string Format;
};
template <class V>
void VisitFields(V& v, Logging& r) {
  v("level", r.Level);
  v("format", r.Format);
}

// Covers the field kinds the tests need. Member names may differ from the keys, as Log and Mx do,
// because only the text given to the visitor counts.
struct TestConfig {
  Logging Log;
  std::string ServerAddr;
  std::string TunnelID;
  bool Insecure = false;
  std::vector<Service> Services;
  Metrics Mx;
  int HAConnections = 0;
  std::vector<std::string> Tags;
  // The two narrow integers exist for the range tests: 70000 exceeds the 65535 of 16 unsigned
  // bits, and 128 exceeds the 127 of 8 signed bits.
  std::uint16_t Small = 0;
  std::int8_t Tiny = 0;
};
template <class V>
void VisitFields(V& v, TestConfig& r) {
  v("logging", r.Log);
  v("server_addr", r.ServerAddr);
  v("tunnel_id", r.TunnelID);
  v("insecure", r.Insecure);
  v("services", r.Services);
  v("metrics", r.Mx);
  v("ha_connections", r.HAConnections);
  v("tags", r.Tags);
  v("small", r.Small);
  v("tiny", r.Tiny);
}

using test::ScopedEnv;
using test::TempDir;

const std::vector<std::string> kFile = {"config.yaml"};

// Decodes one YAML document (no files, no environment).
Result<TestConfig> FromYAML(const std::string& yaml) {
  // Built without the "APP" prefix and without the defaults of LoadSettings, so fields absent from
  // the document keep their initial values.
  Settings s;
  if (Err err = s.MergeConfig(yaml)) return std::unexpected(err);
  TestConfig out;
  // Decode is called directly, so its error lacks the "error unmarshalling config" line that Parse
  // would put in front.
  if (Err err = Decode(s.AllSettings(), out)) return std::unexpected(err);
  return out;
}

TEST(ConfigParseTest, LaterFilesOverrideOnlyTheKeysTheyName) {
  TempDir tmp;
  // Keys are written in mixed case here and in lower case in the later file, so the override works
  // only if both spellings reach the same key.
  tmp.Write("first/config.yaml", R"(
Server_Addr: first:443
tunnel_id: t-first
Metrics:
  Port: 1000
  TLS: {enabled: true}
services:
  - {name: a, type: tcp}
  - {name: b, type: http}
)");
  tmp.Write("third/config.yaml", R"(
server_addr: third:443
metrics: {port: 2000}
services:
  - {Name: c, TYPE: tcp}
)");
  SetupFunc setup = [](Settings& s) { s.SetDefault("logging.format", "color"); };
  // Nothing is written to "second", which shows that a gap between two existing files does not
  // stop the load.
  auto cfg = Parse<TestConfig>({tmp.Sub("first"), tmp.Sub("second"), tmp.Sub("third")}, kFile, {setup});
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->ServerAddr, "third:443");
  EXPECT_EQ(cfg->TunnelID, "t-first");
  EXPECT_EQ(cfg->Mx.Port, 2000);
  EXPECT_TRUE(cfg->Mx.Tls.Enabled);  // nested mappings merge key by key
  ASSERT_EQ(cfg->Services.size(), 1u);  // lists replace whole
  EXPECT_EQ(cfg->Services[0].Name, "c");
  EXPECT_EQ(cfg->Services[0].Type, "tcp");
  EXPECT_EQ(cfg->Log.Level, "DEBUG");  // the loader's own default
  EXPECT_EQ(cfg->Log.Format, "color");  // a setup function runs after it
}

TEST(ConfigParseTest, NoFilesGivesDefaultsOnly) {
  TempDir tmp;
  // An empty directory leaves the bare file name, which is looked up in the working directory; the
  // test relies on neither name existing there.
  auto cfg = Parse<TestConfig>({tmp.Sub("missing"), ""}, {"config.yaml", "other.yaml"}, {});
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->Log.Level, "DEBUG");
  EXPECT_EQ(cfg->Log.Format, "JSON");
  EXPECT_EQ(cfg->ServerAddr, "");
}

// One variable for each way a key can or cannot be known to the store. The ScopedEnv objects live
// to the end of the test, so the variables are still set while Parse runs.
TEST(ConfigParseTest, EnvironmentOverridesKnownKeysOnly) {
  TempDir tmp;
  tmp.Write("config.yaml", "ha_connections: 1\nserver_addr: file:1\nmetrics: {port: 5}\n");
  ScopedEnv address("APP_METRICS_ADDRESS", "0.0.0.0");   // key has a default
  ScopedEnv ha("APP_HA_CONNECTIONS", "0x2");               // key in a file; text to number
  ScopedEnv tunnel("APP_TUNNEL_ID", "from-env");           // key unknown to the store
  ScopedEnv empty("APP_SERVER_ADDR", "");                  // empty counts as unset
  ScopedEnv level("APP_LOGGING_LEVEL", "warn");
  ScopedEnv cert("APP_METRICS_TLS_CERT_FILE", "c.pem");   // key unknown to the store
  ScopedEnv other("APP_NOT_A_KEY", "1");                   // names no field: not reported
  ScopedEnv list("APP_SERVICES", "x");                     // a list of records: not reported
  SetupFunc setup = [](Settings& s) { s.SetDefault("metrics.address", "localhost"); };
  LoadNotes notes;
  auto cfg = Parse<TestConfig>({tmp.Sub("")}, kFile, {setup}, &notes);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  // The expected order is that of the record's fields, not that of the variables above. The second
  // name shows that both "." and "_" of a key become "_" in the variable.
  EXPECT_EQ(notes.IgnoredEnv, (std::vector<IgnoredVariable>{{"APP_TUNNEL_ID", "tunnel_id"},
                                                             {"APP_METRICS_TLS_CERT_FILE", "metrics.tls.cert_file"}}));
  EXPECT_EQ(cfg->Mx.Address, "0.0.0.0");
  // Environment values arrive as text, so "0x2" goes through the base-0 parser and gives 2.
  EXPECT_EQ(cfg->HAConnections, 2);
  EXPECT_EQ(cfg->TunnelID, "");
  // With the empty variable counted as unset, the value from the file survives.
  EXPECT_EQ(cfg->ServerAddr, "file:1");
  EXPECT_EQ(cfg->Log.Level, "warn");
  EXPECT_EQ(cfg->Mx.Port, 5);
}

TEST(ConfigDecodeTest, FieldKeysListSingleValuedFieldsInOrder) {
  // "services" is missing because a list of records has no single value, whereas "tags" is listed
  // because a list of texts can be read from one comma-separated text.
  EXPECT_EQ(FieldKeys<TestConfig>(),
            (std::vector<std::string>{"logging.level", "logging.format", "server_addr", "tunnel_id", "insecure",
                                      "metrics.address", "metrics.port", "metrics.tls.enabled",
                                      "metrics.tls.cert_file", "metrics.stop_timeout", "ha_connections", "tags",
                                      "small", "tiny"}));
}

TEST(ConfigParseTest, MergeFailuresStopTheLoad) {
  TempDir tmp;
  tmp.Write("a/config.yaml", "server_addr: a:1\n");
  tmp.Write("b/config.yaml", "server_addr: [unclosed\n");
  // A directory with the name of the file: stat succeeds, so the path is not skipped, and the read
  // then fails.
  std::filesystem::create_directories(tmp.Sub("c/config.yaml"));

  // The valid file in "a" is merged first, yet the failure in "b" discards everything: the caller
  // gets an error, not partial settings.
  auto syntax = Parse<TestConfig>({tmp.Sub("a"), tmp.Sub("b")}, kFile, {});
  ASSERT_FALSE(syntax.has_value());
  // Only the start is compared, up to the "yaml" that opens the parser's own message.
  EXPECT_TRUE(syntax.error().Text().starts_with("error merging config file\n" + tmp.Sub("b/config.yaml") + ": yaml"))
      << syntax.error().Text();

  auto dir = Parse<TestConfig>({tmp.Sub("a"), tmp.Sub("c")}, kFile, {});
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Text(), "error merging config file\nread " + tmp.Sub("c/config.yaml") + ": Is a directory");

  // Well-formed YAML is not enough; the top level has to be a mapping.
  tmp.Write("d/config.yaml", "- a list\n");
  auto list = Parse<TestConfig>({tmp.Sub("d")}, kFile, {});
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Text(),
            "error merging config file\n" + tmp.Sub("d/config.yaml") + ": yaml: the document is a list, not a mapping");
}

TEST(ConfigParseTest, DurationForms) {
  TempDir tmp;
  // Quoting decides the path taken. "30s" and 1m30s are texts and need a unit, bare 30 and 0x10
  // are integers counted in nanoseconds, and "~" is null, which leaves the field at its initial 0.
  const std::pair<const char*, std::chrono::nanoseconds> good[] = {
      {"\"30s\"", 30s}, {"30", 30ns}, {"1m30s", 90s}, {"0x10", 16ns}, {"~", 0ns},
  };
  for (const auto& [text, want] : good) {
    // Each round overwrites the same file, so only the current form is loaded.
    tmp.Write("config.yaml", std::string("metrics: {stop_timeout: ") + text + "}\n");
    auto cfg = Parse<TestConfig>({tmp.Sub("")}, kFile, {});
    ASSERT_TRUE(cfg.has_value()) << text << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->Mx.StopTimeout, want) << text;
  }
  // The quotes turn 30 into a text, and a text without a unit is rejected instead of being read as
  // nanoseconds.
  tmp.Write("config.yaml", "metrics:\n  stop_timeout: \"30\"\n");
  auto bad = Parse<TestConfig>({tmp.Sub("")}, kFile, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "error unmarshalling config\nerror decoding 'metrics.stop_timeout': time: missing unit in duration \"30\"");
}

TEST(ConfigDecodeTest, LenientScalars) {
  // Expected values of the three fields checked for every document. A document sets at most one of
  // them, so the others must still hold their initial values.
  struct Case {
    const char* yaml;
    int ha;
    bool insecure;
    std::string server;
  };
  // Quoted numbers go through ParseInt with base 0: '017' is octal, 1 * 8 + 7 = 15, and '-1_000'
  // loses its sign before the digits are read. Unquoted 2.9 is a float and is truncated to 2.
  const Case cases[] = {
      {"ha_connections: '0x1F'", 31, false, ""},
      {"ha_connections: '0o17'", 15, false, ""},
      {"ha_connections: '017'", 15, false, ""},
      {"ha_connections: '0b101'", 5, false, ""},
      {"ha_connections: '-1_000'", -1000, false, ""},
      {"ha_connections: ''", 0, false, ""},
      {"ha_connections: 2.9", 2, false, ""},
      {"ha_connections: true", 1, false, ""},
      {"insecure: 'T'", 0, true, ""},
      {"insecure: 'False'", 0, false, ""},
      {"insecure: ''", 0, false, ""},
      {"insecure: 3", 0, true, ""},
      {"server_addr: 8443", 0, false, "8443"},
      {"server_addr: 0x10", 0, false, "0x10"},  // text fields get scalars as written
      {"server_addr: 1.50", 0, false, "1.50"},
      {"server_addr: true", 0, false, "true"},
      {"server_addr: '0x10'", 0, false, "0x10"},
      {"unknown_key: {deep: [1, 2]}", 0, false, ""},
  };
  for (const auto& c : cases) {
    auto cfg = FromYAML(c.yaml);
    ASSERT_TRUE(cfg.has_value()) << c.yaml << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->HAConnections, c.ha) << c.yaml;
    EXPECT_EQ(cfg->Insecure, c.insecure) << c.yaml;
    EXPECT_EQ(cfg->ServerAddr, c.server) << c.yaml;
  }
}

TEST(ConfigDecodeTest, ConversionErrorsNameTheKey) {
  // The wording tells which check failed. '70000' is a text and is refused by ParseUint, while -1
  // is already an integer and fails the range test of the decoder. In the last case two fields
  // fail and the valid stop_timeout between them adds nothing, so decoding goes on after an error
  // and joins the messages in field order.
  const std::pair<const char*, const char*> cases[] = {
      {"ha_connections: abc", R"(error decoding 'ha_connections': strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"ha_connections: '1__0'", R"(error decoding 'ha_connections': strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {"small: '70000'", R"(error decoding 'small': strconv.ParseUint: parsing "70000": value out of range)"},
      {"small: -1", "error decoding 'small': value -1 out of range"},
      {"tiny: 128", "error decoding 'tiny': value 128 out of range"},
      {"insecure: 'yes'", R"(error decoding 'insecure': strconv.ParseBool: parsing "yes": invalid syntax)"},
      {"server_addr: [a]", "error decoding 'server_addr': expected a text, got list"},
      {"metrics: 5", "error decoding 'metrics': expected a map, got int"},
      {"services: {name: a}", "error decoding 'services': expected a list, got map"},
      {"services: [{name: a}, {name: [x]}]", "error decoding 'services[1].name': expected a text, got list"},
      {"metrics: {port: x, stop_timeout: 1}\ntiny: y",
       "error decoding 'metrics.port': strconv.ParseInt: parsing \"x\": invalid syntax\n"
       "error decoding 'tiny': strconv.ParseInt: parsing \"y\": invalid syntax"},
  };
  for (const auto& [yaml, want] : cases) {
    auto cfg = FromYAML(yaml);
    ASSERT_FALSE(cfg.has_value()) << yaml;
    EXPECT_EQ(cfg.error().Text(), want) << yaml;
  }
}

TEST(ConfigDecodeTest, TextLists) {
  // Splitting keeps empty items, so "a,b,,c" has four, but an empty text gives no item rather than
  // one empty item. The items of a real list keep their spelling, hence "0x2".
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"tags: 'a,b,,c'", {"a", "b", "", "c"}},
      {"tags: ''", {}},
      {"tags: [x, 0x2, true]", {"x", "0x2", "true"}},
      {"tags: 7", {"7"}},
  };
  for (const auto& [yaml, want] : cases) {
    auto cfg = FromYAML(yaml);
    ASSERT_TRUE(cfg.has_value()) << yaml << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->Tags, want) << yaml;
  }
  ScopedEnv tags("APP_TAGS", "p,q");
  Settings s("APP");
  // Registers the key with no useful value of its own. Without it the store would not know "tags"
  // and the variable would be ignored.
  s.SetDefault("tags", Value());
  TestConfig cfg;
  // An Err converts to true on failure, so ASSERT_FALSE means that decoding worked.
  ASSERT_FALSE(Decode(s.AllSettings(), cfg));
  EXPECT_EQ(cfg.Tags, (std::vector<std::string>{"p", "q"}));
}

TEST(ConfigSettingsTest, KeysAreCaseInsensitiveAndDotted) {
  Settings s("APP");
  s.SetDefault("Logging.Level", "DEBUG");
  // Same key in another case: it replaces the first default instead of adding a second entry, as
  // AllKeys and Get confirm below.
  s.SetDefault("logging.level", "info");
  // Dots inside a YAML key act like nesting. "metrics.port" and the address under "Metrics"
  // therefore end up side by side, and "Private-Key.Path" adds two levels.
  ASSERT_FALSE(s.MergeConfig("IAM:\n  Service_Account: {Private-Key.Path: k}\nmetrics.port: 7\nMetrics: {address: h}\n"));
  EXPECT_EQ(s.AllKeys(), (std::vector<std::string>{"iam.service_account.private-key.path", "logging.level",
                                                   "metrics.address", "metrics.port"}));
  EXPECT_EQ(s.Get("LOGGING.level"), Value("info"));
  const auto port = s.Get("metrics.port");
  // The kind is checked before Int() is called on the value.
  ASSERT_TRUE(port && port->Kind() == ValueKind::kInt);
  EXPECT_EQ(port->Int(), 7);
  EXPECT_EQ(s.Get("metrics.nothing"), std::nullopt);
  // Dots and hyphens both turn into "_", so different keys can share one variable name.
  EXPECT_EQ(s.EnvName("iam.service_account.private-key.path"), "APP_IAM_SERVICE_ACCOUNT_PRIVATE_KEY_PATH");
  ScopedEnv env("APP_IAM_SERVICE_ACCOUNT_PRIVATE_KEY_PATH", "/env/key");
  EXPECT_EQ(s.Get("iam.service_account.private-key.path"), Value("/env/key"));

  // A repeated key within one document is an error, unlike a repeat across files, where the later
  // value wins.
  EXPECT_EQ(s.MergeConfig("a: 1\na: 2\n").Text(), R"(yaml: mapping key "a" already defined at line 2)");
}

TEST(ConfigSettingsTest, HostileDocumentsFailCleanly) {
  Settings s;
  // Each level doubles the tree; aliases would expand to 2^30 nodes.
  std::string bomb = "a0: &a0 [x, x]\n";
  // Each list holds the previous one twice, so the text grows by one short line per level while
  // the expanded tree doubles.
  for (int i = 1; i <= 30; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ", *a" +
            std::to_string(i - 1) + "]\n";
  }
  EXPECT_EQ(s.MergeConfig(bomb).Text(), "yaml: document too large");
  // Deep nesting is refused as well, here 300 lists inside one another with no alias involved.
  EXPECT_TRUE(s.MergeConfig(std::string(300, '[') + std::string(300, ']')));

  // Few nodes, much text: five levels of eight aliases over a 4 KiB string
  // (a file of about 4 KiB) would be 32768 copies, 128 MiB.
  std::string text_bomb = "s: &s " + std::string(4096, 'x') + "\n";
  for (int i = 1; i <= 5; ++i) {
    // The first level repeats the string itself, each later one the list before it.
    const std::string prev = i == 1 ? "*s" : "*l" + std::to_string(i - 1);
    text_bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + prev;
    for (int j = 1; j < 8; ++j) text_bomb += ", " + prev;
    text_bomb += "]\n";
  }
  // Guards the test itself: the input has to stay small, so that the rejection below comes from
  // the expansion and not from the file size.
  ASSERT_LT(text_bomb.size(), 4096u + 512u);
  EXPECT_EQ(s.MergeConfig(text_bomb).Text(),
            "yaml: document expands to more than 64 MiB of text (aliases count once per use)");
  // Four levels (16 MiB) stay within the bound.
  EXPECT_FALSE(s.MergeConfig(text_bomb.substr(0, text_bomb.find("l5:"))));
}

TEST(ConfigPathTest, JoinPathCleans) {
  // In the "/a" row the joined path is "/a//../../f": the first ".." removes "a", the second has
  // nothing left to remove below the root, and "/f" remains. The "~" row shows that the tilde is
  // an ordinary name here.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/etc/tovik/agent", "config.yaml", "/etc/tovik/agent/config.yaml"},
      {"~/.config/tovik/agent", "config.yaml", "~/.config/tovik/agent/config.yaml"},
      {"a//b/./c/..", "f", "a/b/f"},
      {"", "f", "f"},
      {"/", "f", "/f"},
      {"../x", "../f", "../f"},
      {"/a", "/../../f", "/f"},
      {"", "", ""},
  };
  for (const auto& [dir, file, want] : cases) EXPECT_EQ(JoinPath(dir, file), want) << dir << " + " << file;
}

}  // namespace
}  // namespace tovik::framework::config
