/*
 * Keeps the services in a hash map that is filled in the constructor and only read afterwards,
 * which is why lookups need no lock. FromAgentConfig turns the parsed configuration into the
 * entries NewRegistry takes.
 */
#include "tunnel/agent/service/registry.hpp"

namespace tovik::tunnel::agent::service {
namespace {

class memoryRegistry final : public Registry {
 public:
  explicit memoryRegistry(const std::vector<Config>& entries) {
    // insert_or_assign overwrites an earlier entry of the same name; a plain insert would keep the
    // first one.
    for (const auto& e : entries) services_.insert_or_assign(e.Name, e);
  }

  std::vector<Config> List() const override {
    std::vector<Config> out;
    out.reserve(services_.size());
    for (const auto& [name, entry] : services_) out.push_back(entry);
    return out;
  }

  std::pair<Config, bool> Lookup(std::string_view name) const override {
    auto it = services_.find(name);
    if (it == services_.end()) return {Config{}, false};
    return {it->second, true};
  }

 private:
  // Together with equal_to<>, is_transparent lets find take a string_view without building a
  // std::string. Stored names and lookups go through the same string_view hash, so equal text
  // gives equal hashes.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Config, Hash, std::equal_to<>> services_;
};

}  // namespace

RegistryPtr NewRegistry(const std::vector<Config>& entries) { return std::make_shared<memoryRegistry>(entries); }

std::vector<Config> FromAgentConfig(const std::vector<config::ServiceConfig>& services) {
  std::vector<Config> out;
  out.reserve(services.size());
  for (const auto& s : services) {
    out.push_back(Config{.Name = s.Name,
                         .Target = s.Target,
                         .Type = common::protocol::ServiceType{s.Type},
                         .Protocol = common::protocol::ServiceProtocol{s.Protocol},
                         .RewriteHostHeader = s.HostHeader == "rewrite"});
  }
  return out;
}

}  // namespace tovik::tunnel::agent::service
