#pragma once

// The identity service as this deployment knows it, in one table: which
// address prefix each of its gRPC services lives under (the domain follows)
// and the audience its token service checks in a service account's JWT.
// The values are placeholders under tovik.example; a deployment replaces
// them here and nowhere else (the domains per routing code are in
// config/routing.cpp).
//
// Thread safety: constant data.

#include <span>
#include <string_view>

namespace tovik::sdk::auth {

// The token-exchange service and its call path.
inline constexpr std::string_view kTokenExchangeServiceID = "vantor.iam.v1.TokenExchangeService";
inline constexpr std::string_view kTokenExchangeMethod = "/vantor.iam.v1.TokenExchangeService/Exchange";

struct ServiceAddressPrefix {
  std::string_view service_id;
  std::string_view prefix;  // "<prefix>.<domain>"
};

inline constexpr ServiceAddressPrefix kServiceAddressPrefixes[] = {
    {kTokenExchangeServiceID, "tokens.iam"},
    {"vantor.iam.v1.TokenService", "tokens.iam"},
};

// The host of the token service in the production identity domain
// ("iam.tovik.example"): the "aud" of every service-account JWT.
inline constexpr std::string_view kTokenServiceAudience = "tokens.iam.iam.tovik.example";

}  // namespace tovik::sdk::auth
