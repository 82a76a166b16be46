#include "tunnel/agent/announcer/announcer.hpp"

#include <boost/asio/buffer.hpp>

#include <cstdint>

#include "framework/logging/logger.hpp"

namespace tovik::tunnel::agent::announcer {

namespace asio = boost::asio;
namespace logging = framework::logging;
namespace protocol = common::protocol;

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, std::uint32_t code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

// The length of the valid UTF-8 sequence at the start of `s` and its code
// point, or 0 when it is not one (overlong forms and surrogates included).
std::size_t DecodeUTF8(std::string_view s, std::uint32_t& code) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  std::uint32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, code = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, code = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, code = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return len;
}

class JSONAnnouncer final : public Announcer {
 public:
  asio::awaitable<Err> Announce(const framework::context::Context& ctx, net::h2::ResponseWriter& w,
                                const std::string& tunnel_id, const std::string& agent_id, const std::string& token,
                                const std::vector<protocol::Service>& services) override {
    const std::string message = EncodeRegistration(tunnel_id, agent_id, token, services, protocol::AgentVersion);
    logging::Debug(ctx, "sending registration inside control stream",
                   logging::Int("services_count", static_cast<std::int64_t>(services.size())));
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    if (Err err = co_await w.Write(asio::buffer(message))) {
      logging::Error(ctx, "failed to encode registration", logging::ErrAttr(err));
      co_return err;
    }
    (void)w.Flush();
    logging::Debug(ctx, "registration sent successfully");
    co_return Err{};
  }
};

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&': AppendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::uint32_t code = 0;
    const std::size_t len = DecodeUTF8(text.substr(i), code);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
    } else if (code == 0x2028 || code == 0x2029) {
      AppendUnicodeEscape(out, code);
      i += len;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  out += '"';
}

std::string EncodeRegistration(std::string_view tunnel_id, std::string_view agent_id, std::string_view token,
                               const std::vector<protocol::Service>& services, std::string_view version) {
  std::string out = "{\"tunnel_id\":";
  AppendJSONString(out, tunnel_id);
  out += ",\"agent_id\":";
  AppendJSONString(out, agent_id);
  out += ",\"auth_token\":";
  AppendJSONString(out, token);
  out += ",\"services\":[";
  for (std::size_t i = 0; i < services.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"name\":";
    AppendJSONString(out, services[i].Name);
    out += ",\"type\":";
    AppendJSONString(out, services[i].Type.value);
    if (!services[i].Protocol.value.empty()) {
      out += ",\"protocol\":";
      AppendJSONString(out, services[i].Protocol.value);
    }
    out += '}';
  }
  out += ']';
  if (!version.empty()) {
    out += ",\"agent_version\":";
    AppendJSONString(out, version);
  }
  out += "}\n";
  return out;
}

std::shared_ptr<Announcer> New() { return std::make_shared<JSONAnnouncer>(); }

}  // namespace tovik::tunnel::agent::announcer
