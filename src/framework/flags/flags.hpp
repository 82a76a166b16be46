#pragma once

// Single-dash command lines, the way the programs of this project read them
// (Go's flag package syntax): -name value, -name=value, --name; parsing
// stops at the first word that is not an option or after "--", and words
// after the options are ignored; -h, -help and --help ask for the usage.
//
//   const std::vector<flags::Flag> table = {
//       {"config", "string", "path to config file", [&](std::string_view v) { cfg = v; return std::string(); }}};
//   auto r = flags::Parse(args, table);                 // r.outcome, r.error
//   if (auto status = flags::Finish(r, program, flags::Usage(program, table))) return *status;
//
// Thread safety: pure functions (the setters are the caller's).

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovik::framework::flags {

// One option: its name, the name of its value and its help for the usage,
// and its setter, which returns an error text (empty when the value was taken).
struct Flag {
  std::string_view name;
  std::string_view value_name;
  std::string_view help;
  std::function<std::string(std::string_view)> set;
};

enum class Outcome { kOk, kHelp, kError };

struct ParseResult {
  Outcome outcome = Outcome::kOk;
  std::string error;  // for kError: the line printed before the usage
};

// A program's parsed command line: the outcome and the values of type F.
template <class F>
struct Parsed {
  using Outcome = flags::Outcome;
  Outcome outcome = Outcome::kOk;
  F flags;
  std::string error;  // for kError: the line printed before the usage
};

// Parses the words after the program name.
ParseResult Parse(std::span<const std::string_view> args, std::span<const Flag> table);

// "Usage of <program>:" followed by the option list.
std::string Usage(std::string_view program, std::span<const Flag> table);

// For kHelp prints the usage and gives 0; for kError the error and the usage
// and gives 2 (both on standard error); nothing for kOk.
std::optional<int> Finish(Outcome outcome, const std::string& error, const std::string& usage);

}  // namespace tovik::framework::flags
