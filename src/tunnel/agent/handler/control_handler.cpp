/*
 * Registers the tunnel over one control stream and keeps that stream open while the registration
 * holds. Handle takes a token, announces the registry's services under a fresh agent id, then
 * gathers body chunks until ValueEnd finds one whole JSON value, which is decoded into the
 * verdict. The announcement has to go out before the verdict is read, since the verdict answers
 * it. A failing step ends the stream with its error, and only an accepted verdict gets as far as
 * NotifyRegistered and WaitHeld.
 */
#include "tunnel/agent/handler/control_handler.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cctype>
#include <cstdint>

#include "auth/token_provider.hpp"
#include "framework/async/context_await.hpp"
#include "framework/errors/err.hpp"
#include "framework/logging/logger.hpp"
#include "framework/text/text.hpp"
#include "net/h2/errors.hpp"
#include "net/stream/byte_stream.hpp"
#include "nid/nid.hpp"
#include "tunnel/agent/announcer/announcer.hpp"
#include "tunnel/agent/supervisor/supervisor.hpp"

namespace tovik::tunnel::agent::handler {

namespace asio = boost::asio;
namespace async = framework::async;
namespace context = framework::context;
namespace errors = framework::errors;
namespace logging = framework::logging;
namespace protocol = common::protocol;
using Json = nlohmann::ordered_json;

namespace {

using framework::text::EqualFold;

Err WrongType(const Json& value, std::string_view field) {
  return errors::Plain("cannot decode JSON " + std::string(value.type_name()) + " into " + std::string(field));
}

// A string field: null leaves it as it is.
Err DecodeString(const Json& value, std::string_view field, std::string& out) {
  if (value.is_null()) return {};
  if (!value.is_string()) return WrongType(value, field);
  out = value.get<std::string>();
  return {};
}

Err DecodeEndpoint(const Json& value, protocol::ServiceEndpoint& out) {
  if (value.is_null()) return {};
  if (!value.is_object()) return WrongType(value, "service endpoint");
  for (const auto& [key, v] : value.items()) {
    if (EqualFold(key, "name")) {
      if (Err err = DecodeString(v, "service endpoint name", out.Name)) return err;
    } else if (EqualFold(key, "endpoint")) {
      if (Err err = DecodeString(v, "service endpoint endpoint", out.Endpoint)) return err;
    }
  }
  return {};
}

// How much of `text` one JSON value takes, once it is complete; 0 while it
// is not. `at_end`: no more input will come.
std::size_t ValueEnd(std::string_view text, bool at_end) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i == text.size()) return 0;
  const char first = text[i];
  if (first == '{' || first == '[' || first == '"') {
    // Finds only where the value stops and leaves its validity to the parser: braces and brackets
    // share one depth count, so "[}" ends after 2 characters and is then refused by Json::parse.
    int depth = 0;
    bool in_string = false, escaped = false;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        // A quote after a backslash does not close the string, and brackets inside strings never
        // reach the depth count: in {"s":"}"} the brace at index 6 is skipped and the one at index
        // 8 gives 9.
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
          if (depth == 0) return i + 1;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth <= 0) return i + 1;
      }
    }
    return 0;
  }
  // A number or a literal ends at a delimiter or with the input.
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == '}' || c == ']') return i;
  }
  // Without a delimiter, 12 may still be the start of 123, so it counts as complete only once the
  // input has ended.
  return at_end ? text.size() : 0;
}

// Ends when `ctx` ends or the graceful-shutdown signal it carries fires.
asio::awaitable<void> WaitHeld(const context::Context& ctx) {
  // The derived context lets a single wait cover both ends: it ends with its parent, and the
  // graceful signal ends it through release.
  auto [held, release] = context::WithCancel(ctx);
  const context::Context* graceful = supervisor::GracefulShutdown(ctx);
  // Declared after release and so destroyed before it, because the callback holds release by
  // reference. It stays empty when ctx carries no signal.
  context::Registration on_graceful;
  if (graceful != nullptr) on_graceful = graceful->OnDone(co_await asio::this_coro::executor, [&release] { release(); });
  co_await async::Done(held);
  release();
}

}  // namespace

Result<RegistrationResponse> DecodeRegistrationResponse(std::string_view json) {
  Json value;
  try {
    value = Json::parse(json);
  } catch (const Json::exception& e) {
    return std::unexpected(errors::Plain(std::string("invalid JSON: ") + e.what()));
  }
  RegistrationResponse out;
  // A bare null leaves Status empty, which Handle treats as a rejection.
  if (value.is_null()) return out;
  if (!value.is_object()) return std::unexpected(WrongType(value, "registration response"));
  // ordered_json keeps document order, so of two keys that differ only in case the later wins:
  // {"status":"a","STATUS":"ok"} gives "ok", where a sorted map would visit STATUS first and end
  // with "a".
  for (const auto& [key, v] : value.items()) {
    if (EqualFold(key, "status")) {
      if (Err err = DecodeString(v, "status", out.Status)) return std::unexpected(err);
    } else if (EqualFold(key, "error")) {
      if (Err err = DecodeString(v, "error", out.Error)) return std::unexpected(err);
    } else if (EqualFold(key, "services")) {
      if (v.is_null()) continue;
      if (!v.is_array()) return std::unexpected(WrongType(v, "services"));
      out.Services.clear();
      for (const auto& item : v) {
        protocol::ServiceEndpoint endpoint;
        if (Err err = DecodeEndpoint(item, endpoint)) return std::unexpected(err);
        out.Services.push_back(std::move(endpoint));
      }
    }
  }
  return out;
}

asio::awaitable<Result<RegistrationResponse>> ReadRegistrationResponse(net::h2::BodyReader& body, std::size_t limit) {
  std::string text;
  std::string chunk(4096, '\0');
  for (;;) {
    // Tested before the limit, so an object that ends exactly at the limit is still accepted.
    // Bytes after the value are dropped.
    if (const std::size_t end = ValueEnd(text, false); end > 0) co_return DecodeRegistrationResponse(text.substr(0, end));
    if (text.size() >= limit) co_return std::unexpected(net::stream::UnexpectedEOFError());
    // Keeps text from growing past the limit: with 65,000 of 65,536 bytes held, at most 536 more
    // are asked for.
    const std::size_t want = std::min(chunk.size(), limit - text.size());
    auto n = co_await body.Read(asio::buffer(chunk.data(), want));
    if (!n) {
      if (!errors::Is(n.error(), net::h2::ErrEOF())) co_return std::unexpected(n.error());
      if (const std::size_t end = ValueEnd(text, true); end > 0) co_return DecodeRegistrationResponse(text.substr(0, end));
      const bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
      // The plain end of input is kept for a blank body, so callers can tell an edge that closed
      // without answering from a verdict cut short.
      co_return std::unexpected(blank ? n.error() : net::stream::UnexpectedEOFError());
    }
    text.append(chunk.data(), *n);
  }
}

Result<std::string> NewAgentID() {
  auto uuid = nid::NewRandomUUID();
  if (!uuid) return std::unexpected(uuid.error());
  return "agent-" + *uuid;
}

ControlHandler::ControlHandler(const Config& config)
    : announcer_(config.Announcer),
      registry_(config.ServiceRegistry),
      tunnelID_(config.TunnelID),
      tokenProvider_(config.TokenProvider) {}

// The context and the body are used by reference across suspensions, so w and r must outlive this
// coroutine.
asio::awaitable<Err> ControlHandler::Handle(net::h2::ResponseWriter& w, net::h2::Request& r) {
  const context::Context& ctx = r.Context();
  logging::Debug(ctx, "received control stream request from server");
  auto token = co_await tokenProvider_->GetToken(ctx);
  if (!token) {
    logging::Error(ctx, "failed to get IAM token", logging::ErrAttr(token.error()));
    co_return token.error();
  }
  std::vector<protocol::Service> services;
  for (const auto& entry : registry_->List()) services.push_back({entry.Name, entry.Type, entry.Protocol});
  // Made anew for each control stream, so registering again on the same connection announces a
  // different id.
  auto agent_id = NewAgentID();
  if (!agent_id) co_return agent_id.error();
  if (Err err = co_await announcer_->Announce(ctx, w, tunnelID_, *agent_id, *token, services)) co_return err;

  auto verdict = co_await ReadRegistrationResponse(r.Body());
  if (!verdict) {
    logging::Error(ctx, "failed to read registration response", logging::ErrAttr(verdict.error()));
    co_return errors::Prefix("failed to read registration response: ", verdict.error());
  }
  // Unlike the keys, the value is compared with its case, so "OK" is a rejection.
  if (verdict->Status != "ok") {
    logging::Error(ctx, "registration rejected by edge", logging::String("status", verdict->Status),
                   logging::String("error", verdict->Error));
    // The provider is handed the very token that was announced, so it can tell which one was
    // refused. Its own result is dropped, as the stream ends with the rejection either way.
    Err rejected = errors::Plain("registration rejected: " + verdict->Error);
    (void)co_await tokenProvider_->HandleTokenError(ctx, *token, rejected);
    co_return rejected;
  }
  supervisor::NotifyRegistered(ctx);
  logging::Info(ctx, "registration accepted by edge",
                logging::Int("services_count", static_cast<std::int64_t>(verdict->Services.size())));
  for (const auto& endpoint : verdict->Services) {
    logging::Info(ctx, "service endpoint", logging::String("name", endpoint.Name),
                  logging::String("endpoint", endpoint.Endpoint));
  }
  co_await WaitHeld(ctx);
  logging::Debug(ctx, "control stream closed");
  co_return Err{};
}

std::shared_ptr<ControlHandler> NewControlHandler(const Config& config) {
  return std::make_shared<ControlHandler>(config);
}

}  // namespace tovik::tunnel::agent::handler
