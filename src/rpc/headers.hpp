#pragma once

// Per-call metadata in a context: the outgoing headers the next Invoke
// sends, and the incoming headers of the call being served. Every change
// makes a new map; a map stored in a context is never modified.
//
//   ctx = rpc::WithHeader(ctx, "request-id", id);
//   if (auto v = rpc::Header(ctx, "timeout")) ...
//
// Thread safety: contexts are immutable values.

#include <optional>
#include <string>
#include <string_view>

#include "framework/context/context.hpp"
#include "rpc/frame.hpp"

namespace tovik::rpc {

namespace context = framework::context;

context::Context WithHeader(const context::Context& ctx, std::string key, std::string value);
// The given headers merged over the current outgoing ones; none: ctx itself.
context::Context WithHeaders(const context::Context& ctx, const Headers& headers);
const Headers* OutgoingHeaders(const context::Context& ctx);

const Headers* IncomingHeaders(const context::Context& ctx);
std::optional<std::string_view> Header(const context::Context& ctx, std::string_view key);
context::Context WithIncomingHeader(const context::Context& ctx, std::string key, std::string value);
// The incoming headers replaced by `headers` (a call's decoded block).
context::Context WithIncomingHeaders(const context::Context& ctx, Headers headers);

}  // namespace tovik::rpc
