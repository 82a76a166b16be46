#include "cmd/agent/flags.hpp"

namespace tovik::cmd::agent {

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
    if (name == "config") {
      if (!has_value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -config");
        value = args[++i];
      }
      result.flags.config = std::string(value);
      continue;
    }
    if (name == "h" || name == "help") {
      result.outcome = FlagsResult::Outcome::kHelp;
      return result;
    }
    return fail("flag provided but not defined: -" + std::string(name));
  }
  return result;
}

std::string Usage(std::string_view program) {
  return "Usage of " + std::string(program) + ":\n  -config string\n    \tpath to config file\n";
}

}  // namespace tovik::cmd::agent
