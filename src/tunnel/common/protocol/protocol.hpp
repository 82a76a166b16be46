#pragma once

// The vocabulary the edge and the agent share on tunnel streams: the "Zq-"
// request and response headers and their values, the TCP stream path, the
// origin error codes and refusal messages, the ALPN protocol names, the
// hop-by-hop header set, and the service types reported at registration.
// Every handler uses these constants instead of its own literals.
//
//   if (r.Header().Get(protocol::kHeaderStreamType) == protocol::kStreamTypeTCP) ...
//   auto id = protocol::StreamIDFromPath(r.Path());        // "/tcp/abc" -> "abc"
//   if (protocol::IsInternalHeader(name)) continue;        // Zq-*
//
// Header names are compared in canonical form (net/http Headers does that);
// header values are compared exactly.
//
// The plain-text error replies are in protocol/reply.hpp.
//
// Thread safety: constants and pure functions.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "net/http/headers.hpp"

namespace tovik::tunnel::common::protocol {

// The version the agent reports at registration and in its start-up record.
inline constexpr std::string_view AgentVersion = "1.0.0";

// Request headers set by the edge.
inline constexpr net::http::HeaderName kHeaderStreamType{"Zq-t"};      // stream type
inline constexpr net::http::HeaderName kHeaderService{"Zq-s"};         // service name
inline constexpr net::http::HeaderName kHeaderClientProtocol{"Zq-p"};  // "h1", "h2" or absent
inline constexpr net::http::HeaderName kHeaderUpgrade{"Zq-u"};         // "ws" or absent; also a response header
// Response header set by the agent when it could not reach the local service.
inline constexpr net::http::HeaderName kHeaderOriginError{"Zq-e"};

// Values of Zq-t.
inline constexpr std::string_view kStreamTypeControl = "ctrl";
inline constexpr std::string_view kStreamTypeRPC = "rpc";
inline constexpr std::string_view kStreamTypeTCP = "tcp";
inline constexpr std::string_view kStreamTypeHTTP = "http";

// Values of Zq-p (absent means HTTP/1.1).
inline constexpr std::string_view kClientProtocolHTTP1 = "h1";
inline constexpr std::string_view kClientProtocolHTTP2 = "h2";

// Value of Zq-u, on the request and on the answer to a WebSocket request.
inline constexpr std::string_view kUpgradeWebSocket = "ws";

// Origin error codes (Zq-e) with their status and message.
inline constexpr std::string_view kOriginErrorServiceNotFound = "service_not_found";
inline constexpr std::string_view kOriginErrorOriginUnreachable = "origin_unreachable";
inline constexpr int kStatusServiceNotFound = 404;
inline constexpr int kStatusOriginUnreachable = 502;
// A stream the agent cannot serve yet (a stream type or protocol without its handler).
inline constexpr int kStatusNotImplemented = 501;

// Messages of the agent's plain-text refusals.
inline constexpr std::string_view kMsgUnknownStreamType = "unknown stream type";
inline constexpr std::string_view kMsgMissingStreamID = "missing stream ID";
inline constexpr std::string_view kMsgMissingServiceHeader = "missing service header";
inline constexpr std::string_view kMsgServiceNotFound = "service not found";
inline constexpr std::string_view kMsgServiceNotTCP = "service is not TCP type";
inline constexpr std::string_view kMsgServiceNotHTTP = "service is not HTTP type";
inline constexpr std::string_view kMsgUnknownClientProtocol = "unknown client protocol";
inline constexpr std::string_view kMsgOriginUnreachable = "failed to connect to local service";
inline constexpr std::string_view kMsgProxyRequestFailed = "failed to create proxy request";
inline constexpr std::string_view kMsgStreamingNotSupported = "streaming not supported";
inline constexpr std::string_view kMsgUnsupportedConnection = "internal error: unsupported connection type";

// The path of a TCP stream is this prefix followed by the stream ID.
inline constexpr std::string_view kTCPPathPrefix = "/tcp/";

// ALPN protocol names the agent offers, in order of preference.
inline constexpr std::string_view kProtocolTovik2 = "tovik2";
inline constexpr std::string_view kProtocolH2 = "h2";

// The stream ID of a TCP stream: the path without a leading "/tcp/"; a path
// without that prefix is taken whole. Empty means missing.
std::string_view StreamIDFromPath(std::string_view path);

// Canonical header names and the hop-by-hop set are the shared ones of
// net/http: CanonicalHeaderKey, HopByHopHeaders (Connection, Keep-Alive,
// Proxy-Authenticate, Proxy-Authorization, Te, Trailer, Transfer-Encoding,
// Upgrade), IsHopByHopHeader.
using net::http::CanonicalHeaderKey;
using net::http::HopByHopHeaders;
using net::http::IsHopByHopHeader;

// Whether the canonical form of `name` is at least three characters long
// and begins with "Zq-" (the edge's own headers).
bool IsInternalHeader(std::string_view name);
// Whether `name` is one of the ALPN protocols the agent speaks to the edge.
bool IsAgentProtocol(std::string_view name);

// How a local service is reached: "http" or "tcp".
struct ServiceType {
  std::string value;
  const std::string& String() const { return value; }
  friend bool operator==(const ServiceType&, const ServiceType&) = default;
};
inline const ServiceType kServiceTypeHTTP{"http"};
inline const ServiceType kServiceTypeTCP{"tcp"};

// How an HTTP service is spoken to, as configured; reported, not interpreted.
struct ServiceProtocol {
  std::string value;
  const std::string& String() const { return value; }
  friend bool operator==(const ServiceProtocol&, const ServiceProtocol&) = default;
};

// A local service as the edge sees it. JSON: {"name", "type", "protocol"},
// "protocol" left out when empty.
struct Service {
  std::string Name;
  ServiceType Type;
  ServiceProtocol Protocol;
  friend bool operator==(const Service&, const Service&) = default;
};

// A public endpoint the edge assigned to a service. JSON: {"name", "endpoint"}.
struct ServiceEndpoint {
  std::string Name;
  std::string Endpoint;
  friend bool operator==(const ServiceEndpoint&, const ServiceEndpoint&) = default;
};

// JSON forms (nlohmann ADL hooks). from_json throws nlohmann's exceptions
// on a wrong shape; callers catch them where they parse.
void to_json(nlohmann::json& j, const Service& s);
void from_json(const nlohmann::json& j, Service& s);
void to_json(nlohmann::json& j, const ServiceEndpoint& e);
void from_json(const nlohmann::json& j, ServiceEndpoint& e);

}  // namespace tovik::tunnel::common::protocol
