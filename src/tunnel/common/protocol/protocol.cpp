#include "tunnel/common/protocol/protocol.hpp"

#include <nlohmann/json.hpp>

namespace tovik::tunnel::common::protocol {

std::string_view StreamIDFromPath(std::string_view path) {
  if (path.starts_with(kTCPPathPrefix)) path.remove_prefix(kTCPPathPrefix.size());
  return path;
}

bool IsInternalHeader(std::string_view name) {
  // "Zq-" in any case, as long as the name is valid: only then does its
  // canonical form begin with "Zq-" without being spelled so already.
  if (name.size() < 3 || name[2] != '-' || (name[0] | 0x20) != 'z' || (name[1] | 0x20) != 'q') return false;
  return name.starts_with("Zq-") || net::http::IsValidHeaderName(name);
}

bool IsAgentProtocol(std::string_view name) { return name == kProtocolTovik2 || name == kProtocolH2; }

void to_json(nlohmann::json& j, const Service& s) {
  j = nlohmann::json{{"name", s.Name}, {"type", s.Type.value}};
  if (!s.Protocol.value.empty()) j["protocol"] = s.Protocol.value;
}

void from_json(const nlohmann::json& j, Service& s) {
  j.at("name").get_to(s.Name);
  j.at("type").get_to(s.Type.value);
  s.Protocol.value = j.contains("protocol") ? j.at("protocol").get<std::string>() : std::string();
}

void to_json(nlohmann::json& j, const ServiceEndpoint& e) { j = nlohmann::json{{"name", e.Name}, {"endpoint", e.Endpoint}}; }

void from_json(const nlohmann::json& j, ServiceEndpoint& e) {
  j.at("name").get_to(e.Name);
  j.at("endpoint").get_to(e.Endpoint);
}

}  // namespace tovik::tunnel::common::protocol
