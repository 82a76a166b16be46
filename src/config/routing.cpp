/*
 * Looks up a routing code in a fixed table compiled into the program and hands back its edge
 * address or identity domain. Both lookups go through one search, and the views they return point
 * at string literals, so they stay valid for the whole run.
 */
#include "config/routing.hpp"

#include <array>

namespace tovik::config {
namespace {

constexpr std::string_view kProductionIAMDomain = "iam.tovik.example";
constexpr std::string_view kTestingIAMDomain = "iam.testing.tovik.example";

// Six production regions share one identity domain, the two test
// environments another.
constexpr std::array<RoutingDefaults, 8> kRoutingTable = {{
    {"e00", "edge-e00.tovik.example:8443", kProductionIAMDomain},
    {"e01", "edge-e01.tovik.example:8443", kProductionIAMDomain},
    {"e02", "edge-e02.tovik.example:8443", kProductionIAMDomain},
    {"e03", "edge-e03.tovik.example:8443", kProductionIAMDomain},
    {"u00", "edge-u00.tovik.example:8443", kProductionIAMDomain},
    {"i00", "edge-i00.tovik.example:8443", kProductionIAMDomain},
    {"e0t", "edge-e0t.testing.tovik.example:8443", kTestingIAMDomain},
    {"e1t", "edge-e1t.testing.tovik.example:8443", kTestingIAMDomain},
}};

// Compares codes exactly, case included, and the first match wins. "e0t" yields the testing row,
// while "E0T" or an empty code yields nullptr, which the callers turn into an empty view.
const RoutingDefaults* Find(std::string_view code) {
  for (const RoutingDefaults& r : kRoutingTable) {
    if (r.code == code) return &r;
  }
  return nullptr;
}

}  // namespace

std::span<const RoutingDefaults> RoutingTable() { return kRoutingTable; }

std::string_view DefaultEdgeAddr(std::string_view code) {
  const RoutingDefaults* r = Find(code);
  return r != nullptr ? r->edge_addr : std::string_view();
}

std::string_view DefaultIAMDomain(std::string_view code) {
  const RoutingDefaults* r = Find(code);
  return r != nullptr ? r->iam_domain : std::string_view();
}

}  // namespace tovik::config
