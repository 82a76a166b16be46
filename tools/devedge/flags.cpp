#include "tools/devedge/flags.hpp"

#include <algorithm>
#include <charconv>
#include <functional>

namespace tovik::devedge {
namespace {

// One option: its name, the text of its value for the usage, its help, and
// how its value is taken (an error text, empty when taken).
struct Option {
  std::string_view name;
  std::string_view value_name;
  std::string_view help;
  std::function<std::string(Flags&, std::string_view)> set;
};

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    if (std::string_view item = text.substr(0, comma); !item.empty()) out.emplace_back(item);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return out;
}

std::string Text(std::string& field, std::string_view value) {
  field = std::string(value);
  return {};
}

const std::vector<Option>& Options() {
  static const std::vector<Option> options = {
      {"listen", "string", "host:port agents connect to (port 0: a free one) (default \"127.0.0.1:18443\")",
       [](Flags& f, std::string_view v) { return Text(f.listen, v); }},
      {"alpn", "string", "TLS protocols accepted from agents, by preference (default \"h2,tovik2\")",
       [](Flags& f, std::string_view v) {
         f.alpn = SplitList(v);
         return f.alpn.empty() ? std::string("-alpn needs at least one protocol") : std::string();
       }},
      {"cert", "string", "PEM certificate chain (default: a certificate made at start)",
       [](Flags& f, std::string_view v) { return Text(f.cert_file, v); }},
      {"key", "string", "PEM private key of -cert", [](Flags& f, std::string_view v) { return Text(f.key_file, v); }},
      {"cert-out", "string",
       "where the certificate made at start is written, for the agent's SSL_CERT_FILE, with its key in <file>.key; "
       "both are reused when they exist (default \"tovik-devedge.crt\")",
       [](Flags& f, std::string_view v) { return Text(f.cert_out, v); }},
      {"public-address", "string", "address the public ports listen on (default \"127.0.0.1\")",
       [](Flags& f, std::string_view v) { return Text(f.public_address, v); }},
      {"service", "value",
       "NAME=TYPE[:PORT], TYPE http or tcp: a public port for a service (repeatable); published for agents "
       "without a control plane",
       [](Flags& f, std::string_view v) {
         auto spec = ParseServiceSpec(v);
         if (!spec) return spec.error().Text();
         f.services.push_back(*spec);
         return std::string();
       }},
      {"token-file", "string", "file holding the bearer token agents must present (default: any token accepted)",
       [](Flags& f, std::string_view v) { return Text(f.token_file, v); }},
      {"metadata-port", "int",
       "serve a fake metadata token endpoint on this port of 127.0.0.1 (0: a free one), handing out the -token-file "
       "token or one made at start",
       [](Flags& f, std::string_view v) {
         f.metadata_port = ParsePort(v);
         return f.metadata_port ? std::string() : "invalid value \"" + std::string(v) + "\" for -metadata-port";
       }},
      {"state-file", "string", "JSON file rewritten with the listen address, agents and public endpoints",
       [](Flags& f, std::string_view v) { return Text(f.state_file, v); }},
      {"log-level", "string", "debug, info, warn or error (default \"info\")",
       [](Flags& f, std::string_view v) { return Text(f.log_level, v); }},
      {"log-format", "string", "color, text or json (default \"color\")",
       [](Flags& f, std::string_view v) { return Text(f.log_format, v); }},
  };
  return options;
}

}  // namespace

FlagsResult ParseFlags(std::span<const std::string_view> args) {
  FlagsResult result;
  auto fail = [&result](std::string message) {
    result.outcome = FlagsResult::Outcome::kError;
    result.error = std::move(message);
    return result;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view word = args[i];
    if (word.size() < 2 || word[0] != '-') break;
    std::size_t dashes = 1;
    if (word[1] == '-') {
      if (word.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string_view name = word.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(word));
    std::string_view value;
    bool has_value = false;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      result.outcome = FlagsResult::Outcome::kHelp;
      return result;
    }
    const auto& options = Options();
    const auto it = std::find_if(options.begin(), options.end(), [&](const Option& o) { return o.name == name; });
    if (it == options.end()) return fail("flag provided but not defined: -" + std::string(name));
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    if (std::string err = it->set(result.flags, value); !err.empty()) return fail(err);
  }
  if (result.flags.cert_file.empty() != result.flags.key_file.empty()) return fail("-cert and -key go together");
  return result;
}

std::string Usage(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const Option& o : Options()) {
    out += "  -" + std::string(o.name) + " " + std::string(o.value_name) + "\n    \t" + std::string(o.help) + "\n";
  }
  return out;
}

}  // namespace tovik::devedge
