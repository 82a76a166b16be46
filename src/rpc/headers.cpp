/*
 * Stores header maps in contexts under two keys, so that what came in with a call and what the
 * next call will send stay apart. Each change copies the current map, edits the copy and puts it
 * in a derived context; contexts made earlier keep their map. Lookups return pointers or views
 * into the stored map and copy nothing.
 */
#include "rpc/headers.hpp"

namespace tovik::rpc {
namespace {

const context::Key<Headers> kOutgoing;
const context::Key<Headers> kIncoming;

context::Context With(const context::Context& ctx, const context::Key<Headers>& key, std::string k, std::string v) {
  // Null when the context has no map yet; the change then starts from an empty one.
  const Headers* current = ctx.Value(key);
  Headers next = current ? *current : Headers{};
  next.insert_or_assign(std::move(k), std::move(v));
  return context::WithValue(ctx, key, std::move(next));
}

}  // namespace

context::Context WithHeader(const context::Context& ctx, std::string key, std::string value) {
  return With(ctx, kOutgoing, std::move(key), std::move(value));
}

context::Context WithHeaders(const context::Context& ctx, const Headers& headers) {
  if (headers.empty()) return ctx;
  const Headers* current = ctx.Value(kOutgoing);
  Headers next = current ? *current : Headers{};
  for (const auto& [k, v] : headers) next.insert_or_assign(k, v);
  return context::WithValue(ctx, kOutgoing, std::move(next));
}

const Headers* OutgoingHeaders(const context::Context& ctx) { return ctx.Value(kOutgoing); }
const Headers* IncomingHeaders(const context::Context& ctx) { return ctx.Value(kIncoming); }

std::optional<std::string_view> Header(const context::Context& ctx, std::string_view key) {
  const Headers* headers = ctx.Value(kIncoming);
  if (!headers) return std::nullopt;
  auto it = headers->find(key);
  if (it == headers->end()) return std::nullopt;
  // Points into the map held by the context, so it must not outlive that map.
  return std::string_view(it->second);
}

context::Context WithIncomingHeader(const context::Context& ctx, std::string key, std::string value) {
  return With(ctx, kIncoming, std::move(key), std::move(value));
}

context::Context WithIncomingHeaders(const context::Context& ctx, Headers headers) {
  return context::WithValue(ctx, kIncoming, std::move(headers));
}

}  // namespace tovik::rpc
