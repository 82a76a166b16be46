#pragma once

// Build information of the agent binary. The definitions are generated and
// compiled when the binary is linked (build_info.cmake), so that they are as
// new as the binary and a build with nothing to do recompiles nothing.

namespace tovik::cmd::agent {

// The git revision of the source tree (12 hex digits), or "unknown".
extern const char kBuildRevision[];
// When the binary was linked, UTC: "2024-05-01T13:04:05Z".
extern const char kBuildDate[];

}  // namespace tovik::cmd::agent
