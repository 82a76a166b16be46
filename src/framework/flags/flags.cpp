/*
 * Reads a command line word by word, looks each option up in a table and hands its value to that
 * entry's setter. The outcome then goes to Finish, which prints what the user needs and picks the
 * exit status.
 */
#include "framework/flags/flags.hpp"

#include <algorithm>
#include <cstdio>

namespace tovik::framework::flags {

// Setters run as their options are met, so the ones before a bad word or a help request have
// already taken effect.
ParseResult Parse(std::span<const std::string_view> args, std::span<const Flag> table) {
  ParseResult result;
  auto fail = [&result](std::string message) {
    result.outcome = Outcome::kError;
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
    // Splits at the first equals sign: "-a=b=c" gives "b=c", and "-a=" gives an empty value
    // without taking the next word.
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // Tested before the table, so an entry named "h" or "help" would never be reached.
    if (name == "h" || name == "help") {
      result.outcome = Outcome::kHelp;
      return result;
    }
    const auto it = std::find_if(table.begin(), table.end(), [&](const Flag& f) { return f.name == name; });
    if (it == table.end()) return fail("flag provided but not defined: -" + std::string(name));
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      // The next word is taken as it stands, even with a leading dash.
      value = args[++i];
    }
    if (std::string err = it->set(value); !err.empty()) return fail(std::move(err));
  }
  return result;
}

std::string Usage(std::string_view program, std::span<const Flag> table) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const Flag& f : table) {
    out += "  -" + std::string(f.name) + " " + std::string(f.value_name) + "\n    \t" + std::string(f.help) + "\n";
  }
  return out;
}

std::optional<int> Finish(Outcome outcome, const std::string& error, const std::string& usage) {
  switch (outcome) {
    case Outcome::kHelp:
      std::fputs(usage.c_str(), stderr);
      return 0;
    case Outcome::kError:
      std::fprintf(stderr, "%s\n%s", error.c_str(), usage.c_str());
      return 2;
    case Outcome::kOk:
      break;
  }
  return std::nullopt;
}

}  // namespace tovik::framework::flags
