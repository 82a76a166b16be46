#pragma once

// The agent's whole configuration, its defaults and its checks.
//
//   auto cfg = config::LoadAgentConfig(config::DefaultConfigDirs(), config::DefaultConfigFiles());
//   if (!cfg) return errors::Wrap(cfg.error(), "failed to parse config");
//   config::Normalize(*cfg);                       // trims, derives defaults from the tunnel ID
//   if (Err err = config::Validate(*cfg)) return errors::Wrap(err, "config validation failed");
//
// Keys (YAML files and APP_* variables; nested records give dotted keys such
// as iam.metadata.url) are listed next to each record in its VisitFields.
// Defaults: logging.level "info", logging.format "color", metrics.address
// "localhost" (settings-store defaults); metrics.port 29147 and
// ha_connections 3 (Normalize, when 0); server_addr and iam.domain from the
// tunnel ID's routing code (Normalize, when empty, see routing.hpp);
// metrics.stop_timeout 5s and an empty metrics.address "localhost"
// (Validate, through the metrics section).
//
// Validate reports every problem at once, one per line, in a fixed order;
// the record is read-only after start.
//
// Thread safety: plain values; Normalize and Validate change the record and
// are called once, at start-up.

#include <string>
#include <string_view>
#include <vector>

#include "framework/config/settings.hpp"
#include "framework/errors/err.hpp"
#include "framework/http/config.hpp"

namespace tovik::framework::config {
struct LoadNotes;  // framework/config/config.hpp
}  // namespace tovik::framework::config

namespace tovik::config {

inline constexpr int kDefaultMetricsPort = 29147;
inline constexpr int kDefaultHAConnections = 3;
inline constexpr int kMaxHAConnections = 3;
inline constexpr std::size_t kMaxServiceNameLength = 20;

struct LoggingConfig {
  std::string Level;   // debug, info, warn, error with an optional offset; checked by the logger
  std::string Format;  // json, text, color; checked by the logger
};

template <class V>
void VisitFields(V& v, LoggingConfig& r) {
  v("level", r.Level);
  v("format", r.Format);
}

struct ServiceAccountConfig {
  std::string ServiceAccountID;
  std::string PublicKeyID;
  std::string PrivateKeyPath;  // PEM file of the account's private key; not opened here

  // True when all three texts are empty.
  bool IsEmpty() const;
  // "service_account_id is required", "public_key_id is required",
  // "private_key_path is required" for each empty text, joined.
  Err Validate() const;
};

template <class V>
void VisitFields(V& v, ServiceAccountConfig& r) {
  v("service_account_id", r.ServiceAccountID);
  v("public_key_id", r.PublicKeyID);
  v("private_key_path", r.PrivateKeyPath);
}

struct MetadataConfig {
  bool Enabled = false;
  std::string URL;  // empty: the metadata token provider's default endpoint

  // True when not enabled, whatever URL holds.
  bool IsEmpty() const;
  // URL checks (called only when enabled): empty is valid; otherwise
  // "invalid metadata url: <parse error>", "invalid metadata url: scheme
  // must be http or https, got \"<scheme>\"", "invalid metadata url: host is
  // required".
  Err Validate() const;
};

template <class V>
void VisitFields(V& v, MetadataConfig& r) {
  v("enabled", r.Enabled);
  v("url", r.URL);
}

struct IAMConfig {
  std::string Domain;  // identity service domain, for service-account tokens
  ServiceAccountConfig ServiceAccount;
  MetadataConfig Metadata;

  // "either service_account or metadata is required for authentication"
  // when neither is configured; otherwise the service account's errors
  // under "service_account: " (when any of its texts is set) and the
  // metadata errors under "metadata: " (when enabled), joined.
  Err Validate() const;
};

template <class V>
void VisitFields(V& v, IAMConfig& r) {
  v("domain", r.Domain);
  v("service_account", r.ServiceAccount);
  v("metadata", r.Metadata);
}

struct ServiceConfig {
  std::string Name;        // 1-20 of a-z0-9
  std::string Target;      // local host:port to dial
  std::string Type;        // "http" or "tcp", exactly
  std::string Protocol;    // carried to the registry and the edge, not interpreted
  std::string HostHeader;  // "rewrite" rewrites the Host header to the target

  // A copy with all five texts trimmed.
  ServiceConfig Normalize() const;
  // Name, target and type problems, joined.
  Err Validate() const;
};

template <class V>
void VisitFields(V& v, ServiceConfig& r) {
  v("name", r.Name);
  v("target", r.Target);
  v("type", r.Type);
  v("protocol", r.Protocol);
  v("host_header", r.HostHeader);
}

struct AgentConfig {
  LoggingConfig Logging;
  std::string ServerAddr;  // edge host:port
  std::string ServerName;  // TLS server name; empty: host part of ServerAddr
  std::string TunnelID;    // resource ID of the tunnel
  IAMConfig IAM;
  bool InsecureSkipVerify = false;
  bool LegacyControlPlane = false;
  std::vector<ServiceConfig> Services;
  framework::http::Config Metrics;
  int HAConnections = 0;

  // Trims ServerAddr, TunnelID and every service text; fills ServerAddr and
  // IAM.Domain from the tunnel ID's routing code when empty (a tunnel ID
  // that does not parse gives no default); Metrics.Port 29147 and
  // HAConnections 3 when 0. Never fails.
  AgentConfig& Normalize();
  // Every problem in order, joined: server_addr, tunnel_id, iam, the
  // ha_connections bound, services. Also fills Metrics.Address and
  // Metrics.StopTimeout defaults in place.
  Err Validate();
};

template <class V>
void VisitFields(V& v, AgentConfig& r) {
  v("logging", r.Logging);
  v("server_addr", r.ServerAddr);
  v("server_name", r.ServerName);
  v("tunnel_id", r.TunnelID);
  v("iam", r.IAM);
  v("insecure_skip_verify", r.InsecureSkipVerify);
  v("legacy_control_plane", r.LegacyControlPlane);
  v("services", r.Services);
  v("metrics", r.Metrics);
  v("ha_connections", r.HAConnections);
}

inline AgentConfig& Normalize(AgentConfig& cfg) { return cfg.Normalize(); }
inline Err Validate(AgentConfig& cfg) { return cfg.Validate(); }

// The default search list; entries are used as written ("~" is a directory
// literally named "~", not the home directory).
std::vector<std::string> DefaultConfigDirs();
std::vector<std::string> DefaultConfigFiles();

// The agent's setup function for the loader: logging.level "info",
// logging.format "color", metrics.address "localhost".
void SetAgentDefaults(framework::config::Settings& settings);

// Parse with the agent's setup function. Errors are the loader's
// ("error merging config file" / "error unmarshalling config" joined with
// the cause); the caller wraps them. `notes` receives the APP_ variables
// that named a key but were ignored (no file names it, no default).
Result<AgentConfig> LoadAgentConfig(const std::vector<std::string>& dirs, const std::vector<std::string>& files,
                                    framework::config::LoadNotes* notes = nullptr);

}  // namespace tovik::config
