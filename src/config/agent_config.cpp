/*
 * Turns the loaded agent settings into a usable record and reports what is wrong with them.
 * Loading registers defaults with the settings store, Normalize trims texts and fills gaps, and
 * Validate walks the nested records. Each level collects its errors instead of stopping at the
 * first, and the level above adds a prefix or a heading. Normalize has to run before Validate,
 * because a connection count still at 0 is out of range.
 */
#include "config/agent_config.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "config/routing.hpp"
#include "framework/config/config.hpp"
#include "framework/text/text.hpp"
#include "nid/nid.hpp"

namespace tovik::config {
namespace {

namespace errors = framework::errors;
namespace text = framework::text;

std::string Trim(std::string_view s) { return std::string(text::TrimSpace(s)); }

// An empty name passes this check, so the caller tests for emptiness first and gives it a message
// of its own. Only ASCII letters and digits count, whatever the locale.
bool ValidServiceName(std::string_view name) {
  if (name.size() > kMaxServiceNameLength) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The URL parser's verdict on a metadata URL, as the error to wrap.
Err ParseURLError(std::string_view url, std::string_view reason) {
  return errors::Plain(fmt::format("parse {}: {}", text::Quote(url), reason));
}

}  // namespace

bool ServiceAccountConfig::IsEmpty() const {
  return ServiceAccountID.empty() && PublicKeyID.empty() && PrivateKeyPath.empty();
}

Err ServiceAccountConfig::Validate() const {
  std::vector<Err> errs;
  if (ServiceAccountID.empty()) errs.push_back(errors::Plain("service_account_id is required"));
  if (PublicKeyID.empty()) errs.push_back(errors::Plain("public_key_id is required"));
  if (PrivateKeyPath.empty()) errs.push_back(errors::Plain("private_key_path is required"));
  return errors::Join(errs);
}

bool MetadataConfig::IsEmpty() const { return !Enabled; }

Err MetadataConfig::Validate() const {
  if (URL.empty()) return {};
  // A URI reference may lack a scheme, so "/v1/token" parses here and is turned down by the scheme
  // check below.
  auto parsed = boost::urls::parse_uri_reference(URL);
  Err parse_error;
  if (!parsed) {
    parse_error = ParseURLError(URL, "invalid URL (" + parsed.error().message() + ")");
  } else if (parsed->has_authority() && !parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/')) {
    // The parser stops the port at the first non-digit and takes the rest
    // as a path ("http://h:port"); such a text is no URL.
    parse_error = ParseURLError(URL, "invalid port after host");
  }
  if (parse_error) return errors::Annotated("invalid metadata url: " + parse_error.Text(), parse_error);
  const std::string scheme = text::ToLower(parsed->scheme());
  if (scheme != "http" && scheme != "https") {
    return errors::Plain("invalid metadata url: scheme must be http or https, got " + text::Quote(scheme));
  }
  if (parsed->encoded_host().empty()) return errors::Plain("invalid metadata url: host is required");
  return {};
}

Err IAMConfig::Validate() const {
  if (ServiceAccount.IsEmpty() && !Metadata.Enabled) {
    return errors::Plain("either service_account or metadata is required for authentication");
  }
  std::vector<Err> errs;
  // One filled text is enough to count as configured: with only the ID set, the key ID and the key
  // path are both reported, even when metadata is enabled as well.
  if (!ServiceAccount.IsEmpty()) {
    if (Err err = ServiceAccount.Validate()) errs.push_back(errors::Prefix("service_account: ", err));
  }
  if (Metadata.Enabled) {
    if (Err err = Metadata.Validate()) errs.push_back(errors::Prefix("metadata: ", err));
  }
  return errors::Join(errs);
}

ServiceConfig ServiceConfig::Normalize() const {
  // The values are matched by position, so their order must follow the field order of
  // ServiceConfig.
  return ServiceConfig{Trim(Name), Trim(Target), Trim(Type), Trim(Protocol), Trim(HostHeader)};
}

Err ServiceConfig::Validate() const {
  std::vector<Err> errs;
  if (Name.empty()) {
    errs.push_back(errors::Plain("name is required"));
  } else if (!ValidServiceName(Name)) {
    errs.push_back(errors::Plain("name must be 1-20 lowercase alphanumeric characters (no dashes)"));
  }
  if (Target.empty()) errs.push_back(errors::Plain("target is required"));
  if (Type.empty()) {
    errs.push_back(errors::Plain("type is required"));
  } else if (Type != "http" && Type != "tcp") {
    errs.push_back(errors::Plain("type must be 'http' or 'tcp'"));
  }
  return errors::Join(errs);
}

AgentConfig& AgentConfig::Normalize() {
  // Trimming comes first so that a blank address counts as empty and a padded tunnel ID can be
  // parsed. ServerName is left as written.
  ServerAddr = Trim(ServerAddr);
  TunnelID = Trim(TunnelID);
  for (ServiceConfig& s : Services) s = s.Normalize();
  if (!TunnelID.empty()) {
    // A tunnel ID that does not parse gives no routing code; Validate does
    // not check the ID's form either.
    std::string code;
    if (auto id = nid::Parse(TunnelID)) code = id->RoutingCode.String();
    // The code may still be empty here, or be one the routing table lacks; the address then stays
    // empty and Validate reports it as missing.
    if (ServerAddr.empty()) ServerAddr = std::string(DefaultEdgeAddr(code));
    if (IAM.Domain.empty()) IAM.Domain = std::string(DefaultIAMDomain(code));
  }
  // Zero stands for "not set". Other values, such as -1 connections, pass through for Validate to
  // judge.
  if (Metrics.Port == 0) Metrics.Port = kDefaultMetricsPort;
  if (HAConnections == 0) HAConnections = kDefaultHAConnections;
  return *this;
}

Err AgentConfig::Validate() {
  std::vector<Err> errs;
  if (ServerAddr.empty()) errs.push_back(errors::Plain("server_addr is required"));
  if (TunnelID.empty()) errs.push_back(errors::Plain("tunnel_id is required"));
  if (Err err = IAM.Validate()) errs.push_back(errors::Prefix("iam: ", err));
  // Called for the defaults it fills in; it adds nothing to the error list.
  Metrics.Validate();
  if (HAConnections < 1 || HAConnections > kMaxHAConnections) {
    errs.push_back(errors::Plain(
        fmt::format("ha_connections must be between 1 and {}, got {}", kMaxHAConnections, HAConnections)));
  }
  if (Services.empty()) errs.push_back(errors::Plain("at least one service is required"));
  for (std::size_t i = 0; i < Services.size(); ++i) {
    if (Err err = Services[i].Validate()) {
      // The heading and its cause become separate lines, for example "services[0] config is
      // invalid" followed by "name is required".
      errs.push_back(errors::Join({errors::Plain(fmt::format("services[{}] config is invalid", i)), err}));
    }
  }
  return errors::Join(errs);
}

std::vector<std::string> DefaultConfigDirs() {
  return {"/etc/tovik/agent", "~/.config/tovik/agent", "/etc/vantor-tunnel-agent", "~/.config/vantor-tunnel-agent"};
}

std::vector<std::string> DefaultConfigFiles() { return {"config.yaml"}; }

// A default also makes its key known to the store, so an APP_ variable can set it when no file
// names it.
void SetAgentDefaults(framework::config::Settings& settings) {
  settings.SetDefault("logging.level", "info");
  settings.SetDefault("logging.format", "color");
  settings.SetDefault("metrics.address", "localhost");
}

Result<AgentConfig> LoadAgentConfig(const std::vector<std::string>& dirs, const std::vector<std::string>& files,
                                    framework::config::LoadNotes* notes) {
  return framework::config::Parse<AgentConfig>(dirs, files, {SetAgentDefaults}, notes);
}

}  // namespace tovik::config
