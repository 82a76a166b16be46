#pragma once

// Default edge address and identity domain per routing code (the
// three-character part of a resource ID). The table itself is in
// routing.cpp; its hosts are illustrative values under one placeholder
// domain, and a deployment replaces them there and nowhere else.
//
//   std::string_view edge = DefaultEdgeAddr("e01");   // "" for an unknown code
//
// Thread safety: constant data.

#include <span>
#include <string_view>

namespace tovik::config {

struct RoutingDefaults {
  std::string_view code;
  std::string_view edge_addr;  // host:8443
  std::string_view iam_domain;
};

// Every known routing code with its defaults.
std::span<const RoutingDefaults> RoutingTable();

// The default edge address of a routing code; empty when there is none.
std::string_view DefaultEdgeAddr(std::string_view code);

// The default identity domain of a routing code; empty when there is none.
std::string_view DefaultIAMDomain(std::string_view code);

}  // namespace tovik::config
