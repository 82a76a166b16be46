/*
 * Describes the agent's single option as a table that both the parser and the usage text are built
 * from, so the two cannot drift apart.
 */
#include "cmd/agent/flags.hpp"

#include <vector>

#include "framework/flags/flags.hpp"

namespace tovik::cmd::agent {
namespace {

namespace flags = framework::flags;

// The setter writes through `out`, which must outlive the parse; Usage passes null because it
// needs only the descriptions.
std::vector<flags::Flag> Table(Flags* out) {
  return {{"config", "string", "path to config file", [out](std::string_view v) {
             if (out != nullptr) out->config = std::string(v);
             return std::string();
           }}};
}

}  // namespace

FlagsResult ParseFlags(std::span<const std::string_view> args) {
  FlagsResult result;
  const flags::ParseResult parsed = flags::Parse(args, Table(&result.flags));
  result.outcome = parsed.outcome;
  result.error = parsed.error;
  return result;
}

std::string Usage(std::string_view program) { return flags::Usage(program, Table(nullptr)); }

}  // namespace tovik::cmd::agent
